#pragma once
// The handler table of the Docker packaging commands.
#include "dispatch/command_map.hpp"

namespace zarn::docker {

// "docker-package" and "docker-sign": they work on local files and the Docker daemon; a device
// is only asked for its capabilities, and a device that cannot be asked is no failure.
const dispatch::HandlerTable& Handlers();

}  // namespace zarn::docker
