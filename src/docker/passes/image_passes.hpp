#pragma once
// The passes that a saved image archive takes before it is packaged, in their order.
#include <optional>
#include <string>

#include "logging/logger.hpp"
#include "util/error.hpp"

namespace zarn::docker {

// Replaces symbolically linked layers (DockerImageWithNoSymLinkedLayers), then removes the
// emulation layers (RemoveEmulationLayers), each step announced at debug level. A failure is
// logged as an error line and returned; the second pass's line ends with imageName where one is
// given, otherwise with the error.
util::Error RunSavedImagePasses(const std::string& archive, logging::Logger& log,
                                const std::optional<std::string>& imageName = std::nullopt);

}  // namespace zarn::docker
