/*
 * Signs a Docker image by building a new one from it whose labels carry the signature material.
 * SignDockerImage checks the inputs, enters the project to copy its descriptor files into a
 * temporary folder, then enters that folder and has PackageDockerLayers make a signed layers
 * package there. GenerateSignedDockerImage turns the results into LABEL lines of a Dockerfile
 * through the Encode helpers and builds it. The current directory is the state these steps share:
 * package.yaml, package_config.ini and the Dockerfile are opened by bare name, so the order of the
 * directory changes matters.
 */
#include "docker/commands/docker_sign.hpp"

#include <sys/stat.h>

#include "config/config_manager.hpp"
#include "docker/docker_client.hpp"
#include "docker/layered/layered_packaging.hpp"
#include "docker/layers/zarn_layers.hpp"
#include "docker/signed_labels.hpp"
#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/descriptor.hpp"
#include "packaging/manifest.hpp"
#include "packaging/package.hpp"
#include "packaging/package_meta.hpp"
#include "packaging/yaml_read.hpp"
#include "util/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/checksum.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"

namespace zarn::docker {
namespace {

using util::Error;

constexpr const char* HYPHENS = "-------------------------------------------------------------------------";

// The logging level found on entry comes back on every way out.
class LevelGuard {
 public:
  // The initializer reads the old level before the body sets the new one; the other way round the
  // old level would be lost.
  explicit LevelGuard(logging::Level level) : saved_(logging::Log().GetLevel()) { logging::Log().SetLevel(level); }
  ~LevelGuard() { logging::Log().SetLevel(saved_); }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;

 private:
  logging::Level saved_;
};

// On an error out stays as it was, since the text is moved in after a successful read.
Error readFile(const std::string& file, std::string& out) {
  auto text = util::ReadRegularFile(file, 0, "", "", false);
  if (!text.ok()) return text.error();
  out = std::move(*text);
  return {};
}

// The project directory, the image name, and the key and certificate (options or configuration),
// checked before the daemon is contacted.
util::Result<packaging::SigningVars> checkSignInputs(const DockerSignOptions& opts, config::ConfigManager& cfg,
                                                     const std::shared_ptr<logging::Element>& el) {
  const std::string& imageName = opts.image;
  const std::string& projectDir = opts.projectDir;
  if (!util::Exists(projectDir)) {
    Error err = Error::New("Invalid project directory, " + projectDir);
    logging::printError(el, "FileNotFoundError", "Invalid project directory", err.Text());
    return err;
  }
  if (imageName.empty()) {
    Error err = Error::New("Invalid or empty docker image name [" + imageName + "] provided");
    logging::printError(el, "FileNotFoundError", "Invalid or empty docker image name provided", err.Text());
    return err;
  }
  // One missing value is enough to refuse: a key without its certificate, or the reverse, gives no
  // signature that others can check.
  packaging::SigningVars sv = packaging::GetPackageSigningVars(cfg, false, opts.rsaKey, opts.certificate);
  if (sv.key.empty() || sv.cert.empty()) {
    el->Context["RSA key"] = sv.key;
    el->Context["cert"] = sv.cert;
    Error err = Error::New("Private key and certificate are mandatory to sign a docker image");
    logging::printError(el, "FileNotFoundError", "Valid key and cert are required to generate signature", err.Text());
    return err;
  }
  return sv;
}

// The project's descriptor and package_config.ini, where there, copied into the signer's folder as
// the package root takes them: a link that leads to no regular file inside the project is refused
// before what it leads to is read.
Error copyProjectDescriptor(const std::string& tmpDir, const std::shared_ptr<logging::Element>& el) {
  // The source is ".", so the project must be the current directory when this runs. A refused link
  // is turned into a refusal of the command; other copy errors are handed up as they came.
  auto copy = [&](const std::string& name, const std::string& contextKey, const std::string& message) -> Error {
    Error err = packaging::CopyRootEntryFromProject(".", name, util::JoinPath(tmpDir, name));
    if (!err) return {};
    el->Context[contextKey] = name;
    logging::printError(el, "FileCopyError", message, err.Text());
    if (err.Is<packaging::LinkedFileRefused>())
      return logging::Refuse(util::Sprintln(err), logging::ShownAs::ElementMade);
    return err;
  };
  // When no descriptor name is found the copy is skipped without an error.
  if (auto descriptor = packaging::GetDescriptorFileName("."); descriptor.ok()) {
    if (Error err = copy(*descriptor, "package descriptor file", "Failed to copy package descriptor file")) return err;
  }
  struct stat st {};
  // lstat looks at the entry itself, so a link whose target is missing still counts as present and
  // reaches the copy to be judged there, where stat would report it as absent.
  if (::lstat("package_config.ini", &st) == 0) {
    if (Error err = copy("package_config.ini", "package config file", "Failed to copy package config file")) return err;
  }
  return {};
}

}  // namespace

std::string SignedImageName(const std::string& imageName) {
  // A tag is put back when the reference held more than the name: for "app:1.0" the split name
  // "app" differs from the input, so ":1.0" follows the suffix, while plain "app" equals its own
  // name and stays untagged.
  nlohmann::json ref = packaging::DockerInfo(imageName);
  std::string name = ref["name"].get<std::string>() + "_zarn_signed";
  bool tagged = ref["name"].get<std::string>() != imageName;
  return tagged ? name + ":" + ref["tag"].get<std::string>() : name;
}

// The value enters the Dockerfile line without quotes or escapes, so str must hold no whitespace
// or line break; the call below passes a checksum.
Error EncodeString(const std::string& str, const std::string& label, std::string& buf) {
  buf += "LABEL " + label + "=" + str + "\n";
  return {};
}

// Base64 turns arbitrary bytes, such as YAML with line breaks or a gzip archive, into characters
// that fit an unquoted LABEL value.
Error EncodeData(const std::string& data, const std::string& label, std::string& buf) {
  buf += "LABEL " + label + "=" + util::Base64Encode(data) + "\n";
  return {};
}

// A relative name is opened in the current directory. A failed read adds nothing to buf, so no
// half-written label is left in it.
Error EncodeFile(const std::string& file, const std::string& label, std::string& buf) {
  std::string data;
  if (Error err = readFile(file, data)) {
    logging::Log().Errorln("Error: Unable to read file ", file);
    return err;
  }
  if (Error err = EncodeData(data, label, buf)) {
    logging::Log().Errorln("Error: Unable to encode file ", file);
    return err;
  }
  return {};
}

util::Result<std::string> GenerateSignedDockerImage(const DockerClient* dkcli, const std::string& imageName,
                                                    const std::string& newImageName, const std::string& layersDir,
                                                    const std::string& packageName) {
  // The labels are collected in memory and the Dockerfile is written after the last one, so a
  // failure while gathering leaves no partial Dockerfile. The indexes 0 to 5 tie each piece to its
  // key, so they must change together with the order of SIGNED_IMAGE_LABELS.
  auto& log = logging::Log();
  auto el = log.withFields({{"Package Name", packageName}, {"Docker image", imageName}, {"layersDir", layersDir}});
  auto internal = [&](const std::string& message, const Error& err) {
    logging::printError(el, "InternalError", message, err.Text());
    return err;
  };
  std::string buf = "From " + imageName + "\n";
  if (Error err = EncodeFile("package.yaml", std::string(SIGNED_IMAGE_LABELS[0].key), buf))
    return internal("Failed to write package.yaml file label", err);
  // The configuration file is optional; without it label 1 is left out and the others keep their
  // indexes.
  if (util::Exists("package_config.ini")) {
    if (Error err = EncodeFile("package_config.ini", std::string(SIGNED_IMAGE_LABELS[1].key), buf))
      return internal("Failed to write package_config.ini file label", err);
  }
  std::string listPath = util::JoinPath(layersDir, LAYER_LIST_FILE);
  std::string list;
  if (Error err = readFile(listPath, list)) {
    logging::printError(el, "FileReadError", "Failed to read " + listPath + " file", err.Text());
    return err;
  }
  // The label holds the checksum of the layer list and not the list. It covers the exact bytes of
  // the file, so reformatting the JSON would change it.
  if (Error err = EncodeString(util::ComputeSHA256Checksum(list), std::string(SIGNED_IMAGE_LABELS[2].key), buf))
    return internal("Failed to write layer_list.json label", err);
  // Certificate, metadata and artifacts are read back out of the finished package, so the labels
  // hold the bytes that were packaged.
  auto cert = util::ReadFileFromTarball(packageName, "package.cert");
  if (!cert.ok()) return internal("Failed to read package.cert file from package", cert.error());
  if (Error err = EncodeData(*cert, std::string(SIGNED_IMAGE_LABELS[3].key), buf))
    return internal("Failed to write package.cert file label", err);
  auto meta = util::ReadFileFromTarball(packageName, ".package.metadata");
  if (!meta.ok()) return internal("Failed to read .package.metadata file from package", meta.error());
  if (Error err = EncodeData(*meta, std::string(SIGNED_IMAGE_LABELS[4].key), buf))
    return internal("Failed to write com.quarnet.zarn.pkg_metadata file label", err);
  auto artifacts = util::ReadFileFromTarball(packageName, "artifacts.tar.gz");
  if (!artifacts.ok()) return internal("Failed to read artifacts.tar.gz file from package", artifacts.error());
  if (Error err = EncodeData(*artifacts, std::string(SIGNED_IMAGE_LABELS[5].key), buf))
    return internal("Failed to write com.quarnet.zarn.pkg_artifacts file label", err);
  if (Error err = util::WriteFileAtomic("Dockerfile", buf, 0755)) {
    logging::printError(el, "FileCreateError", "Failed to write Dockerfile", err.Text());
    return err;
  }
  std::string newName = newImageName.empty() ? SignedImageName(imageName) : newImageName;
  if (Error err = BuildDockerImage(dkcli, ".", newName, true)) {
    el->Context["docker context"] = util::AbsPath(".");
    logging::printError(el, "DockerClientError", "Failed to create new docker package", err.Text());
    return err;
  }
  return newName;
}

Error SignDockerImage(const DockerSignOptions& opts, config::ConfigManager& cfg) {
  auto& log = logging::Log();
  const std::string& imageName = opts.image;
  const std::string& projectDir = opts.projectDir;
  const std::string& newName = opts.newImageName;
  auto el =
      log.withFields({{"project directory", projectDir}, {"Docker image", imageName}, {"New image name", newName}});
  auto sv = checkSignInputs(opts, cfg, el);
  if (!sv.ok()) return sv.error();
  // Made absolute while the starting directory is still current: after the directory changes
  // below, a relative "keys/a.pem" would be looked up in the project or the temporary folder.
  std::string key = util::AbsPath(sv->key);
  std::string cert = util::AbsPath(sv->cert);

  auto client = SetupDockerClient(cfg);
  if (!client.ok()) {
    logging::printError(el, "DockerClientError", "Unable to setup docker client", client.error().Text());
    return client.error();
  }
  auto cwd = util::WorkingDir::Save();
  if (!cwd.ok()) {
    logging::printError(el, "OSFileSysOperError", "Failed to get current working directory", cwd.error().Text());
    return cwd.error();
  }
  // A relative projectDir is meant from the starting directory, so this has to be the first
  // change.
  if (Error err = cwd->Change(projectDir)) return err;
  auto tmp = util::MakeTempDir("zarn-sign-");
  if (!tmp.ok()) {
    logging::printError(el, "FileCreateError", "Failed to create temporary directory", tmp.error().Text());
    return tmp.error();
  }
  const std::string tmpDir = tmp->path();
  // Locals are destroyed in reverse order, so this runs after inTmp is gone and before cwd. The
  // path is captured by value and does not depend on tmp.
  logging::ScopedCleanup removeTmp([tmpDir] { (void)util::RemoveAll(tmpDir); });

  // Has to run between the two directory changes, while "." is still the project.
  if (Error err = copyProjectDescriptor(tmpDir, el)) return err;
  // Back to the starting folder before the temporary one goes.
  auto inTmp = util::WorkingDir::Save();
  if (!inTmp.ok()) return inTmp.error();
  if (Error err = inTmp->Change(tmpDir)) return err;

  LayersOptions layers;
  layers.merge = opts.merge;
  layers.skipValidation = opts.skipValidation;
  layers.rsaKey = key;
  layers.certificate = cert;
  layers.signedIntoImage = true;

  log.Debugln(HYPHENS);
  log.Debugln("Generating signature of the docker image");
  CommandDescriptor d;
  // Declared outside the block so that the result outlasts the level guard.
  util::Result<std::string> layersDir = std::string();
  {
    // The guard ends with this block, so the messages about the outcome are logged at the level
    // found on entry.
    LevelGuard quiet(3);
    layersDir = PackageDockerLayers(layers, cfg, d, imageName, false, true);
  }
  if (!layersDir.ok()) {
    // An error that ends the command is handed up without a further report; others are reported
    // here.
    if (logging::EndsCommand(layersDir.error())) return layersDir.error();
    logging::printError(el, "InternalError", "Error while generating signature of the docker image",
                        layersDir.error().Text());
    return layersDir.error();
  }
  log.Debugln("Successfully generated signature of the docker image");
  log.Debugln(HYPHENS);
  log.Debugln("Creating a signed docker image");
  auto signedName =
      GenerateSignedDockerImage(client->get(), imageName, newName, *layersDir, packaging::PackageFileName("", false));
  if (!signedName.ok()) return signedName.error();
  log.Debugln("Successfully created signed docker image, ", *signedName);
  return {};
}

}  // namespace zarn::docker
