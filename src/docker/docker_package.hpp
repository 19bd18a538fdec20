#pragma once
// `docker package`: an application package (or, with "layers", a layers package and its layer
// packages) in a project directory, from an image the daemon knows, a saved image archive, an
// export archive ("docker-export") or an existing application package of a Docker application.
// The user's input archive is never changed: one outside the project is worked on as a copy in
// it; one in the project is processed in place and gets its own name back. The run's working
// files go on every way out, a fatal exit and an ending signal included.
#include <string>
#include <vector>

#include "dispatch/context.hpp"
#include "docker/docker_descriptor.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::docker {

// Handler of "docker-package". Arguments: the image or archive, and the project directory.
util::Error DockerPackage(dispatch::CommandContext& ctx, config::ConfigManager& cfg);

// The same run with the caller's descriptor: one already loaded (the application install loads
// it first) is used as it is and no other is loaded or generated; d keeps what the run made of it.
util::Error RunDockerPackage(dispatch::CommandContext& ctx, config::ConfigManager& cfg,
                             const std::vector<std::string>& args, CommandDescriptor& d);

}  // namespace zarn::docker
