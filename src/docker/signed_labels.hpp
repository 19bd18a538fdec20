#pragma once
// The labels of a signed Docker image: a signed layers package carried in the labels of an image
// derived from the one that was signed, so that it can be deployed later without the signer's
// key. The signer writes them (in this order); IsSignedDockerImage reads them back.
#include <array>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarn::docker {

class DockerClient;

inline constexpr std::string_view SIGNED_LABEL_PREFIX = "com.quarnet.zarn.";

struct SignedImageLabel {
  std::string_view key;
  std::string_view file;  // the carried file ("layer_list.json": only its checksum is carried)
  bool base64;            // the value is the file's bytes in standard base64 (else the checksum itself)
  bool required;          // an image is signed only when every required label is present
};

// The last one carries the signed package's inner archive, whose "docker_metadata" a rebuild
// needs to make the package that was signed: the image's own configuration holds these labels.
// Readers that do not know it pass over it (a label of the prefix is only base64), and an image
// without it is still signed.
inline constexpr std::array<SignedImageLabel, 6> SIGNED_IMAGE_LABELS = {{
    {"com.quarnet.zarn.pkg_descriptor_file", "package.yaml", true, true},
    {"com.quarnet.zarn.pkg_config_ini_file", "package_config.ini", true, false},
    {"com.quarnet.zarn.pkg_layer_list", "layer_list.json", false, true},
    {"com.quarnet.zarn.pkg_certificate", "package.cert", true, true},
    {"com.quarnet.zarn.pkg_metadata", ".package.metadata", true, true},
    {"com.quarnet.zarn.pkg_artifacts", "artifacts.tar.gz", true, false},
}};

struct SignedImageCheck {
  bool isSigned = false;
  std::string layerListChecksum;  // the label's 64 hexadecimal digits; empty when it is absent
};

// Reads the image's labels (imageName may be a saved-image archive) and writes the carried files
// into dir. Signed when the descriptor, metadata, certificate and layer-list labels are all
// there; the files are written either way. Failures are reported as structured errors and
// returned; files written before a failure stay in dir.
util::Result<SignedImageCheck> IsSignedDockerImage(const DockerClient* dkcli, const std::string& imageName,
                                                   const std::string& dir);

}  // namespace zarn::docker
