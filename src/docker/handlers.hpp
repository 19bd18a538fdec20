#pragma once
// The handler table of the Docker packaging commands, and the reading of their flags into their
// options: the only code of the subsystem that sees the command context.
#include "dispatch/command_map.hpp"
#include "docker/commands/docker_package.hpp"
#include "docker/commands/docker_sign.hpp"

namespace zarn::docker {

// "docker-package" and "docker-sign": they work on local files and the Docker daemon; a device
// is only asked for its capabilities, and a device that cannot be asked is no failure.
const dispatch::HandlerTable& Handlers();

// The command's arguments and flags as its options.
DockerPackageOptions ReadDockerPackageOptions(const dispatch::CommandContext& ctx);
DockerSignOptions ReadDockerSignOptions(const dispatch::CommandContext& ctx);

}  // namespace zarn::docker
