#include "docker/layered_packaging.hpp"

namespace zarn::docker {

util::Result<std::string> packageDockerLayers(const dispatch::CommandContext&, config::ConfigManager&,
                                              CommandDescriptor&, const std::string&, bool, bool) {
  return util::Error::New("not available");
}

util::Error extractFilesFromZarnPackage(CommandDescriptor&, const std::string&, const std::string&) {
  return util::Error::New("not available");
}

util::Error GenerateEnvelopePackage(const dispatch::CommandContext&, config::ConfigManager&, CommandDescriptor&,
                                    const std::string&, const std::string&, const std::string&, const std::string&) {
  return util::Error::New("not available");
}

}  // namespace zarn::docker
