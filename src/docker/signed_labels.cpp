/*
 * Reads an image's labels, writes the files they carry into a directory and tells whether the
 * image counts as signed. It starts with the set of files that the required labels stand for and
 * strikes one out as each label is dealt with; the image is signed when none is left. The file
 * names here must therefore equal those in SIGNED_IMAGE_LABELS.
 */
#include "docker/signed_labels.hpp"

#include <cctype>
#include <set>

#include "config/base64.hpp"
#include "docker/docker_client.hpp"
#include "logging/logger.hpp"
#include "util/files.hpp"

namespace zarn::docker {
namespace {

std::string withoutWhiteSpace(const std::string& s) {
  std::string out;
  // Unsigned, because isspace() is undefined for negative values, which a plain char can hold.
  for (unsigned char c : s) {
    if (!std::isspace(c)) out += static_cast<char>(c);
  }
  return out;
}

struct CarriedFile {
  std::string_view rest;  // the key after the prefix
  const char* file;
  const char* createError;
};

// "pkg_layer_list" has no row, as it carries a checksum and no file; the loop below handles it by
// itself.
constexpr CarriedFile CARRIED_FILES[] = {
    {"pkg_descriptor_file", "package.yaml", "Unable to create package descriptor file"},
    {"pkg_config_ini_file", "package_config.ini", "Unable to create package config file"},
    {"pkg_certificate", "package.cert", "Unable to create package certificate file"},
    {"pkg_metadata", ".package.metadata", "Unable to create package metadata file"},
    {"pkg_artifacts", "artifacts.tar.gz", "Unable to create package artifacts file"},
};

}  // namespace

util::Result<SignedImageCheck> IsSignedDockerImage(const DockerClient* dkcli, const std::string& imageName,
                                                   const std::string& dir) {
  auto el = logging::Log().withFields({{"project directory", dir}, {"Docker image", imageName}});
  auto info = GetDockerInspectInfo(dkcli, imageName);
  if (!info.ok()) {
    // dkcli may be null, and the report then shows null as the client.
    el->Context["docker client"] = dkcli ? nlohmann::json(dkcli->Host()) : nlohmann::json(nullptr);
    logging::printError(el, "DockerClientError", "Unable to inspect docker image", info.error().Text());
    return info.error();
  }

  std::set<std::string> missing;
  for (const auto& label : SIGNED_IMAGE_LABELS) {
    if (label.required) missing.insert(std::string(label.file));
  }
  SignedImageCheck out;
  // An image without a configuration is simply not signed; this is no error.
  if (!info->Config) return out;
  for (const auto& [key, value] : info->Config->Labels) {
    // rfind() from position 0 can only match at the start, so this is a prefix test.
    if (withoutWhiteSpace(key).rfind(SIGNED_LABEL_PREFIX, 0) != 0) continue;
    el->Context["Docker image label"] = key;
    // Every carried value is base64, the checksum included (64 hexadecimal digits decode too).
    auto decoded = config::Base64Decode(value);
    if (!decoded.ok()) {
      logging::printError(el, "DockerImageLabelDecodeError", "Unable to decode image label", "");
      return decoded.error();
    }
    std::string rest = key.rfind(SIGNED_LABEL_PREFIX, 0) == 0 ? key.substr(SIGNED_LABEL_PREFIX.size()) : key;
    if (rest == "pkg_layer_list") {
      // Keeps the label's own text, not the decoded bytes; the decoding above only had to succeed.
      out.layerListChecksum = value;
      missing.erase("layer_list.json");
      continue;
    }
    const CarriedFile* carried = nullptr;
    for (const auto& c : CARRIED_FILES) {
      if (rest == c.rest) carried = &c;
    }
    if (!carried) {
      logging::Log().Debugln("Ignoring unknown label: ", key);
      continue;
    }
    if (auto err = util::CreateAndWrite(util::JoinPath(dir, carried->file), *decoded)) {
      el->Context["file "] = carried->file;
      logging::printError(el, "FileCreateError", carried->createError, "");
      return err;
    }
    // Reached only after the file was written. Erasing an optional file, which was not in the set,
    // does nothing.
    missing.erase(carried->file);
  }
  out.isSigned = missing.empty();
  return out;
}

}  // namespace zarn::docker
