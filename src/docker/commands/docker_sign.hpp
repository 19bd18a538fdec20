#pragma once
// `docker sign`: a signed layers package of an image, made in a private temporary folder, carried
// in the labels of a new image built FROM the given one. The project directory is only read.
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::docker {

class DockerClient;

// The options of `docker sign`, read from its flags beside its handler row (docker/handlers.cpp).
struct DockerSignOptions {
  std::string image;            // argument 1
  std::string projectDir;       // argument 2
  std::string newImageName;     // "o"; empty: SignedImageName(image)
  std::string rsaKey;           // "rsa-key"
  std::string certificate;      // "certificate"
  bool skipValidation = false;  // "skip-schema-validation"
  bool merge = false;           // "descriptor-merge"
};

// `docker sign`. The project, the image name, the key and the certificate are checked before
// the daemon is contacted.
util::Error SignDockerImage(const DockerSignOptions& opts, config::ConfigManager& cfg);

// Writes "Dockerfile" (FROM imageName, then one LABEL line per carried file) in the current
// directory and builds it, with everything there as context, into newImageName (empty: the
// default of SignedImageName). layersDir holds "layer_list.json"; packageName is the signed
// layers package. Returns the new image's name.
util::Result<std::string> GenerateSignedDockerImage(const DockerClient* dkcli, const std::string& imageName,
                                                    const std::string& newImageName, const std::string& layersDir,
                                                    const std::string& packageName);

// The name and tag split of the descriptor generation: "app:1.0" -> "app_zarn_signed:1.0",
// "registry:5000/app:1.0" -> "registry:5000/app_zarn_signed:1.0", "app" -> "app_zarn_signed".
std::string SignedImageName(const std::string& imageName);

// One "LABEL <label>=<value>" line appended to buf: the text as it is, or the bytes in base64.
util::Error EncodeString(const std::string& str, const std::string& label, std::string& buf);
util::Error EncodeData(const std::string& data, const std::string& label, std::string& buf);
util::Error EncodeFile(const std::string& file, const std::string& label, std::string& buf);

}  // namespace zarn::docker
