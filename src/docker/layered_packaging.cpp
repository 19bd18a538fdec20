/*
 * Turns a docker image, exported here or already present as a rootfs archive, into a Zarn package
 * plus a directory of layer packages, and returns the name of that directory. packageDockerLayers
 * first finds out whether the image is signed, then settles descriptor and rootfs name, rewrites
 * the rootfs, generates layers and docker metadata, and builds the package last. A signed image is
 * handled inside a scratch directory that becomes the working directory, so relative paths change
 * their meaning from then on. Cleanup objects undo the side effects, and their order of
 * declaration matters.
 */
#include "docker/layered_packaging.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "config/config_manager.hpp"
#include "docker/descriptor_gen.hpp"
#include "docker/docker_client.hpp"
#include "docker/emulation.hpp"
#include "docker/fstype.hpp"
#include "docker/layered_work.hpp"
#include "docker/linked_layers.hpp"
#include "docker/rootfs_name.hpp"
#include "docker/signed_labels.hpp"
#include "docker/zarn_layers.hpp"
#include "logging/logger.hpp"
#include "packaging/layers_package.hpp"
#include "packaging/manifest.hpp"
#include "packaging/package.hpp"
#include "util/checksum.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"

namespace zarn::docker {
using util::Error;
using util::Result;

namespace {

// 16 << 20 is 16777216 bytes. The text "16 MiB" handed to ReadRegularFile below states the same
// limit and has to change with it.
constexpr int64_t LAYER_LIST_LIMIT = 16 << 20;

// Clean-ups hold absolute paths: the signal path runs them from wherever the process is.
std::string absOr(const std::string& path) {
  // The path is resolved when a cleanup is registered, so it belongs to the working directory of
  // that moment. An empty answer from absPath falls back to the path as given.
  std::string abs = util::absPath(path);
  return abs.empty() ? path : abs;
}

}  // namespace

Result<std::string> packageDockerLayers(const LayersOptions& opts, config::ConfigManager& cm, CommandDescriptor& d,
                                        const std::string& imageName, bool skipDockerExport,
                                        bool skipImageSignatureCheck) {
  auto& log = logging::Log();
  const bool targz = opts.targz;
  const bool merge = opts.merge;
  const bool skipValidation = opts.skipValidation;
  std::string rsaKey = opts.rsaKey;
  std::string cert = opts.certificate;
  const bool skipSigning = opts.skipSigning;
  const std::string name = opts.name;
  auto el = log.withFields({{"Docker image", imageName},
                            {"Skip docker export", skipDockerExport},
                            {"Skip Image signature check", skipImageSignatureCheck}});
  if (!skipSigning) {
    // Made absolute before the working directory can change: a relative key path would otherwise
    // be looked up inside the scratch directory once wd.Change has run.
    rsaKey = util::absPath(rsaKey);
    cert = util::absPath(cert);
  }

  std::shared_ptr<DockerClient> client;
  auto setup = setupDockerClient(cm);
  // With skipDockerExport a failed setup is tolerated: client stays null, and the calls below that
  // take client.get() receive a null pointer.
  if (setup.ok()) {
    client = *setup;
  } else if (!skipDockerExport) {
    logging::printError(el, "DockerClientError", "Unable to setup docker client", setup.error().Text());
    return setup.error();
  }

  // Undo steps, run in reverse order of declaration on every return and on a fatal exit.
  std::optional<logging::ScopedCleanup> removeTmpDir;
  // Declared after removeTmpDir and before the other cleanups, so on return it is destroyed after
  // those but before the scratch directory is deleted.
  util::WorkingDir wd;
  std::optional<logging::ScopedCleanup> renameBack;
  std::optional<logging::ScopedCleanup> removeRootfs;
  std::optional<logging::ScopedCleanup> removeTmpRootfsDir;
  std::optional<logging::ScopedCleanup> removeDockerMetadata;
  std::optional<logging::ScopedCleanup> removeNewLayers;

  bool isSigned = false;
  std::string layerlistChecksum;
  if (!skipImageSignatureCheck) {
    auto tmp = MakeStampedDir(".");
    if (!tmp.ok()) {
      logging::printError(el, "FileCreateError",
                          "Failed to create temporary directory to check if docker image is signed",
                          tmp.error().Text());
      return tmp.error();
    }
    const std::string tmpDir = *tmp;
    // A leftover scratch folder does not change the result.
    removeTmpDir.emplace([abs = absOr(tmpDir)] { (void)util::RemoveAll(abs); });
    auto check = isSignedDockerImage(client.get(), imageName, tmpDir);
    if (check.err) {
      logging::printError(el, "InternalError", "Error while checking if docker image is signed", check.err.Text());
      return check.err;
    }
    isSigned = check.isSigned;
    layerlistChecksum = check.layerListChecksum;
    if (isSigned) {
      log.Debugln("Input docker image is signed. Retrieved package signature and other files from docker image");
      auto saved = util::WorkingDir::Save();
      if (!saved.ok()) {
        removeTmpDir.reset();
        logging::printError(el, "OSFileSysOperError", "Failed to get current working directory", saved.error().Text());
        return saved.error();
      }
      wd = std::move(*saved);
      // A copy is taken, not a move, so the user's file stays where it is. With a relative
      // imageName the renaming further down then acts on the copy, because the scratch directory
      // is current by that time.
      if (skipDockerExport) {
        std::string copy = util::JoinPath(tmpDir, imageName);
        if (Error err = util::CopyFile(imageName, copy)) {
          el->Context["file"] = imageName;
          el->Context["target file"] = copy;
          logging::printError(el, "FileCopyError", "Failed to move rootfs file", err.Text());
          return err;
        }
      }
      if (Error err = wd.Change(tmpDir)) {
        logging::printError(el, "OSFileSysOperError", "Failed to change into the temporary directory", err.Text());
        return err;
      }
    } else {
      log.Debugln("Input docker image is not signed");
    }
  }

  // Looked up before the import runs. When generating the metadata fails, package.yaml is deleted
  // only if it was absent here, so a descriptor the user supplied survives.
  const bool descriptorAbsent = !util::Exists("package.yaml");
  if (Error err = importPackageDescriptorInfo(d, opts.labels, client.get(), imageName, skipValidation, merge)) {
    log.Errorln("Unable to import or generate package descriptor info");
    return err;
  }
  if (!d.desc) return Error::New("No package descriptor");
  auto named = ReadRootfsName(*d.desc);
  if (!named.ok()) {
    log.Errorln("Error: invalid rootfs in package descriptor, ", named.error());
    return named.error();
  }
  std::string rootfsFile = *named;
  // Without a name in the descriptor the rootfs is called rootfs.tar. The name is written back
  // only when App and its startup entry are both maps; otherwise just the local variable has it.
  if (rootfsFile.empty()) {
    rootfsFile = "rootfs.tar";
    if (d.desc->App.IsMap() && d.desc->AppNode({"startup"}).IsMap()) {
      d.desc->SetAppText({"startup", "rootfs"}, rootfsFile);
    }
  }

  // With both flags set the rootfs is expected under the descriptor's name already: nothing is
  // renamed, and the file is deleted on the way out.
  const bool fromPackage = skipDockerExport && skipImageSignatureCheck;
  // Here imageName is the archive itself. With imageName app.tar and a descriptor naming
  // rootfs.tar, app.tar becomes rootfs.tar for the run and gets its old name back when renameBack
  // runs.
  if (skipDockerExport && !skipImageSignatureCheck && rootfsFile != imageName) {
    log.Debugln("Renaming " + imageName + " to " + rootfsFile);
    if (Error err = util::moveFile(imageName, rootfsFile)) {
      el->Context["source file"] = imageName;
      el->Context["target file"] = rootfsFile;
      logging::printError(el, "FileCopyError", "Failed to move rootfs file", err.Text());
      return err;
    }
    // Undone as far as it goes: the run has failed already.
    renameBack.emplace([from = absOr(rootfsFile), to = absOr(imageName)] { (void)util::moveFile(from, to); });
  }
  // A file of the name that the user had is left alone until the saved image replaces it.
  if (fromPackage || (!skipDockerExport && !isSigned && !util::Exists(rootfsFile))) {
    // A signed image needs no entry of its own, since its rootfs lies in the scratch directory. An
    // unsigned archive given by the user with the signature check on is not registered either, so
    // it is kept.
    removeRootfs.emplace([abs = absOr(rootfsFile)] { ::unlink(abs.c_str()); });
  }
  el->Context["rootfs"] = rootfsFile;

  if (skipDockerExport) {
    if (isSquashedRootfs(rootfsFile)) {
      logging::printError(
          el, "SquashedDockerRootfsError", "Found squashed Docker rootfs inside the package.",
          "Docker app rootfs consists of a single file created by collapsing all the  layers in the docker image");
      return Error::New("Found squashed Docker rootfs inside the package.");
    }
  } else {
    log.Debugln("Retrieving docker image ");
    if (Error err = GetDockerImage(client.get(), imageName, rootfsFile)) {
      logging::printError(el, "DockerClientError", "Unable to retrieve docker image", err.Text());
      return err;
    }
    // Still unset here when a file of that name existed before the export; the saved image has now
    // replaced it, so it may be deleted.
    if (!isSigned && !removeRootfs) removeRootfs.emplace([abs = absOr(rootfsFile)] { ::unlink(abs.c_str()); });
  }

  log.Debugln("Replacing symbolically linked layers in docker rootfs, if any");
  if (Error err = dockerImageWithNoSymLinkedLayers(rootfsFile)) {
    log.Errorln("Error encountered while rewriting symbolically linked layers in the  docker image, ", err);
    return err;
  }
  log.Debugln("Removing emulation layers in docker rootfs, if any");
  if (Error err = RemoveEmulationLayers(rootfsFile)) {
    log.Errorln("Error processing docker image, ", imageName);
    return err;
  }

  auto tmpRootfs = MakeStampedDir(".");
  if (!tmpRootfs.ok()) {
    logging::printError(el, "FileCreateError", "Failed to create temporary directory to extract rootfs into",
                        tmpRootfs.error().Text());
    return tmpRootfs.error();
  }
  const std::string tmpRootfsDir = *tmpRootfs;
  // A leftover scratch folder does not change the result.
  removeTmpRootfsDir.emplace([abs = absOr(tmpRootfsDir)] { (void)util::RemoveAll(abs); });

  log.Debugln("Generating Zarn Layers");
  // Must be read before GenerateZarnLayers, because afterwards the directory may exist through
  // this run and could not be told from an older one.
  const bool layersExisted = util::Exists(LAYERS_DIR);
  auto layers = GenerateZarnLayers(rootfsFile, tmpRootfsDir, *d.desc);
  if (!layers.ok()) {
    log.Errorln("Unable to generate Zarn layers from docker image");
    return layers.error();
  }
  const std::string layersDir = *layers;
  // A layers directory that this run wrote goes again when the run fails; a re-used one stays.
  if (!(layersExisted && layersDir == LAYERS_DIR)) {
    removeNewLayers.emplace([abs = absOr(layersDir)] { (void)util::RemoveAll(abs); });  // the run has failed already
  }

  if (util::Exists(DOCKER_METADATA_DIR)) {
    if (Error err = util::RemoveAll(DOCKER_METADATA_DIR)) {
      log.Errorln("Unable to delete already existing docker_metadata directory");
      return err;
    }
  }
  if (::mkdir(DOCKER_METADATA_DIR, 0777) != 0) {
    Error err =
        Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to create folder " + DOCKER_METADATA_DIR);
    logging::printError(el, "FileCreateError", "Failed to create temporary directory to extract rootfs into",
                        err.Text());
    return err;
  }
  // A leftover scratch folder does not change the result.
  removeDockerMetadata.emplace([abs = absOr(DOCKER_METADATA_DIR)] { (void)util::RemoveAll(abs); });
  if (Error err = createLayersMetadata(tmpRootfsDir, DOCKER_METADATA_DIR)) {
    log.Errorln("Unable to package docker layers metadata from docker rootfs");
    return err;
  }

  YAML::Node type = d.desc->AppNode({"type"});
  // A missing or null type is accepted and set to docker below; any value other than the plain
  // text docker, such as a list or "java", ends the run.
  if (type.IsDefined() && !type.IsNull()) {
    if (!type.IsScalar()) {
      log.Errorln("Error: app type in package descriptor is not a text");
      return Error::New("Incompatible app type in package descriptor yaml file");
    }
    if (type.Scalar() != "docker") {
      log.Errorln("WARNING: App type is set incorrectly to ", type.Scalar());
      return Error::New("Incompatible app type in package descriptor yaml file");
    }
  }
  if (d.desc->App.IsMap()) d.desc->SetAppText({"type"}, "docker");

  if (isSigned) {
    std::string listPath = util::JoinPath(layersDir, LAYER_LIST_FILE);
    auto list =
        util::ReadRegularFile(listPath, LAYER_LIST_LIMIT, "16 MiB", "a layer list must be a regular file", true);
    if (!list.ok()) {
      logging::printError(el, "FileReadError", "Failed to read layer_list.json file", list.error().Text());
      return list.error();
    }
    // The metadata of a signed image is not generated anew, so the layer list built here has to
    // match the signed one byte for byte; one differing character gives another SHA-256 and stops
    // the run.
    std::string computed = util::computeSHA256Checksum(*list);
    if (computed != layerlistChecksum) {
      el->Context["Layer list checksum from signed docker image"] = layerlistChecksum;
      el->Context["Layer list checksum from generated zarn package"] = computed;
      logging::printError(el, "InternalError",
                          "Layer list checksum from docker image and from generated Zarn package don't match", "");
      return Error::New("Unable to generate Zarn package from signed docker image");
    }
  } else {
    log.Debugln("Generating package metadata");
    if (Error err = GeneratePackageMetadata(d, rootfsFile, imageName, merge)) {
      log.Errorln("Error generating package meta data");
      if (descriptorAbsent) ::unlink("package.yaml");
      return err;
    }
    auto sv = packaging::getPackageSigningVars(cm, skipSigning, rsaKey, cert);
    rsaKey = sv.key;
    cert = sv.cert;
  }

  packaging::GenerateArgs a;
  a.sourceFolder = ".";
  a.excludeFileList = packaging::DefaultExcludeFiles();
  // The source folder is the current directory, where the rootfs archive lies too; without this
  // entry it would be a candidate for the package although its layers are delivered separately.
  a.excludeFileList.push_back(rootfsFile);
  a.excludeDirList = packaging::DefaultExcludeDirs();
  a.targz = targz;
  // Set regardless of opts.skipValidation, which here governs only the descriptor import.
  a.skipValidation = true;
  a.rsakey = rsaKey;
  a.cert = cert;
  a.pkgName = name;
  a.defFileInfoHeader = isSigned;
  a.skipMetadata = isSigned;
  a.includeCertFile = isSigned;
  a.descriptor = d.desc;
  log.Debugln("Generating Zarn app package");
  auto built = packaging::GenerateZarnLayersPackage(a, layersDir);
  if (!built.ok()) return built.error();
  std::string pkg = *built;

  // The scratch directory is still current and is deleted on return, so both results have to leave
  // it first. rename fails if the target layers directory exists and is not empty.
  if (isSigned) {
    std::string layersTarget = util::JoinPath(wd.saved(), layersDir);
    if (::rename(layersDir.c_str(), layersTarget.c_str()) != 0) {
      Error err = Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to rename " + layersDir);
      el->Context["source layers dir"] = layersDir;
      el->Context["destination layers dir"] = layersTarget;
      logging::printError(el, "FileRenameError", "Unable to rename layers dir", err.Text());
      return err;
    }
    // emplace destroys the previous cleanup first, which runs against the old path; the rename has
    // vacated that path, so the moved layers are untouched. From here a failure deletes them at
    // the new place.
    removeNewLayers.emplace([layersTarget] { (void)util::RemoveAll(layersTarget); });  // the run has failed already
    std::string pkgTarget = util::JoinPath(wd.saved(), util::BaseName(pkg));
    if (::rename(pkg.c_str(), pkgTarget.c_str()) != 0) {
      Error err = Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to rename " + pkg);
      el->Context["source package file"] = pkg;
      el->Context["destination package file"] = pkgTarget;
      logging::printError(el, "FileRenameError", "Unable to rename file package", err.Text());
      return err;
    }
    pkg = pkgTarget;
  }

  // The steps that can fail are over, so the layers are kept. The other cleanups are not dismissed
  // and run on success as well.
  if (removeNewLayers) removeNewLayers->dismiss();
  log.Debug("Package docker image %s at %s, zarn layers dir: %s\n", imageName, pkg, layersDir);
  return layersDir;
}

}  // namespace zarn::docker
