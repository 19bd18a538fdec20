/*
 * Runs two rewrites over the same archive path, one after the other, and stops at the first
 * failure, so the emulation pass starts only once the link pass has succeeded.
 */
#include "docker/passes/image_passes.hpp"

#include "docker/passes/emulation.hpp"
#include "docker/passes/linked_layers.hpp"

namespace zarn::docker {

util::Error RunSavedImagePasses(const std::string& archive, logging::Logger& log,
                                const std::optional<std::string>& imageName) {
  log.Debugln("Replacing symbolically linked layers in docker rootfs, if any");
  if (util::Error err = DockerImageWithNoSymLinkedLayers(archive)) {
    log.Errorln("Error encountered while rewriting symbolically linked layers in the  docker image, ", err);
    return err;
  }
  log.Debugln("Removing emulation layers in docker rootfs, if any");
  if (util::Error err = RemoveEmulationLayers(archive)) {
    // With a name given, err is left out of this line and reaches the caller only through the
    // return value.
    if (imageName) {
      log.Errorln("Error processing docker image, ", *imageName);
    } else {
      log.Errorln("Error processing docker image, ", err);
    }
    return err;
  }
  return {};
}

}  // namespace zarn::docker
