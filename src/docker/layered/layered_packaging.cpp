/*
 * Turns a docker image, or an archive of one, into layer packages, a layer list and a layers
 * package in the current directory. One LayeredRun object does it in fixed steps: look for a
 * signature, load the descriptor, place the root file system, generate the layers, check or create
 * the metadata, build the package. A signed image moves the whole run into a temporary folder, so
 * relative paths in later steps resolve there and the results are moved back at the end. The steps
 * pass their findings on through member fields, and the clean-up members undo the run's traces in
 * an order set by their declaration.
 */
#include "docker/layered/layered_packaging.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "config/config_manager.hpp"
#include "docker/descriptors/descriptor_gen.hpp"
#include "docker/descriptors/fstype.hpp"
#include "docker/descriptors/rootfs_name.hpp"
#include "docker/docker_client.hpp"
#include "docker/layered/layered_work.hpp"
#include "docker/layers/zarn_layers.hpp"
#include "docker/passes/image_passes.hpp"
#include "docker/signed_labels.hpp"
#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/layers_package.hpp"
#include "packaging/manifest.hpp"
#include "packaging/package.hpp"
#include "util/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/checksum.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"

namespace zarn::docker {
using util::Error;
using util::Result;

namespace {

// In bytes, 16 MiB. The text "16 MiB" passed to ReadRegularFile in _checkOrSignLayers states the
// same limit and has to change with it.
constexpr int64_t LAYER_LIST_LIMIT = 16 << 20;
// The inner archive that a signed image carries holds a few KB of metadata.
constexpr int64_t SIGNED_ARTIFACTS_LIMIT = int64_t{64} << 20;

// Refuses, before anything is unpacked, an archive whose members claim more than the limit.
Error checkUnpackedSize(const std::string& archive) {
  // This pass reads the headers alone and adds up the sizes they claim. A negative size counts as
  // 0, so it cannot lower the total. Exactly 64 MiB still passes; members of 40 MiB and 30 MiB
  // fail at the second header, with a total of 70 MiB.
  auto reader = util::TarReader::Open(archive);
  if (!reader.ok()) return reader.error();
  int64_t total = 0;
  util::TarHeader h;
  for (;;) {
    auto more = (*reader)->Next(h);
    if (!more.ok()) return more.error();
    if (!*more) return {};
    total += std::max<int64_t>(h.size, 0);
    if (total > SIGNED_ARTIFACTS_LIMIT) {
      return Error::New("Error: the inner archive carried by the signed docker image unpacks to more than 64 MiB");
    }
  }
}

// Clean-ups hold absolute paths: the signal path runs them from wherever the process is.
std::string absOr(const std::string& path) {
  // An empty result from AbsPath means it found no absolute form; the path is then used as given.
  std::string abs = util::AbsPath(path);
  return abs.empty() ? path : abs;
}

// One run of the layered packaging: the steps share what the earlier ones found out, and the
// undo steps are members, run in reverse order of declaration when the run ends (or by the
// clean-up registry on a fatal exit).
class LayeredRun {
 public:
  // The options, the config manager and the descriptor are kept as references and must outlive the
  // run; the image name is copied.
  LayeredRun(const LayersOptions& opts, config::ConfigManager& cm, CommandDescriptor& d, const std::string& imageName,
             bool skipDockerExport, bool skipSignatureCheck)
      : o_(opts),
        cm_(cm),
        d_(d),
        log_(logging::Log()),
        imageName_(imageName),
        skipDockerExport_(skipDockerExport),
        skipSignatureCheck_(skipSignatureCheck) {}

  // The steps depend on this order: each one reads fields that earlier ones filled, and the first
  // error ends the run. An Error tests as true when it holds a failure.
  Result<std::string> run() {
    el_ = log_.withFields({{"Docker image", imageName_},
                           {"Skip docker export", skipDockerExport_},
                           {"Skip Image signature check", skipSignatureCheck_}});
    rsaKey_ = o_.rsaKey;
    cert_ = o_.certificate;
    // _checkSignature may change the working directory, after which a relative key or certificate
    // path would point elsewhere. With skipSigning the two values stay as given.
    if (!o_.skipSigning) {
      rsaKey_ = util::AbsPath(rsaKey_);
      cert_ = util::AbsPath(cert_);
    }
    // A missing docker client ends the run only when the image has to be exported. With an archive
    // as input, client_ stays null and the later steps are called with that null pointer.
    auto setup = SetupDockerClient(cm_);
    if (setup.ok()) {
      client_ = *setup;
    } else if (!skipDockerExport_) {
      logging::printError(el_, "DockerClientError", "Unable to setup docker client", setup.error().Text());
      return setup.error();
    }
    // The signature comes first because its outcome decides the directory in which all the later
    // steps read and write.
    if (Error err = _checkSignature()) return err;
    if (Error err = _loadDescriptor()) return err;
    if (Error err = _placeRootfs()) return err;
    if (Error err = _generateLayers()) return err;
    if (Error err = _checkAppType()) return err;
    if (Error err = _checkOrSignLayers()) return err;
    if (Error err = _buildPackage()) return err;
    if (Error err = _moveSignedOutputs()) return err;
    // Success keeps the layers directory and nothing else: the other clean-ups are not dismissed,
    // so scratch folders, the root-file-system file and the renaming are undone on this path too.
    if (removeNewLayers_) removeNewLayers_->dismiss();
    log_.Debug("Package docker image %s at %s, zarn layers dir: %s\n", imageName_, pkg_, layersDir_);
    return layersDir_;
  }

 private:
  // A signed image brings its signature and files; the run then works in a temporary folder.
  Error _checkSignature() {
    // isSigned_ stays false here, so every later step treats the image as unsigned.
    if (skipSignatureCheck_) return {};
    auto tmp = MakeStampedDir(".");
    if (!tmp.ok()) {
      logging::printError(el_, "FileCreateError",
                          "Failed to create temporary directory to check if docker image is signed",
                          tmp.error().Text());
      return tmp.error();
    }
    // tmp keeps the folder in the clean-up registry until this method returns. The run's own
    // removal is registered while tmp still exists, which leaves no moment without a registered
    // removal.
    const std::string tmpDir = tmp->path();
    // A leftover scratch folder does not change the result.
    removeTmpDir_.emplace([abs = absOr(tmpDir)] { (void)util::RemoveAll(abs); });
    auto check = IsSignedDockerImage(client_.get(), imageName_, tmpDir);
    if (!check) {
      logging::printError(el_, "InternalError", "Error while checking if docker image is signed", check.error().Text());
      return check.error();
    }
    // Both values are kept for later: isSigned_ selects the branch in most following steps, and
    // the checksum is compared with the generated layer list in _checkOrSignLayers.
    isSigned_ = check->isSigned;
    layerlistChecksum_ = check->layerListChecksum;
    if (isSigned_) {
      log_.Debugln("Input docker image is signed. Retrieved package signature and other files from docker image");
      auto saved = util::WorkingDir::Save();
      if (!saved.ok()) {
        // Ends the clean-up now, which removes the folder before the failure is logged. The
        // working directory has not been changed yet.
        removeTmpDir_.reset();
        logging::printError(el_, "OSFileSysOperError", "Failed to get current working directory", saved.error().Text());
        return saved.error();
      }
      wd_ = std::move(*saved);
      if (Error err = _takeSignedMetadata(tmpDir)) return err;
      // The archive is named relative to the starting directory. A copy under the same name in the
      // temporary folder lets imageName_ resolve after the change below, and the renaming in
      // _placeRootfs then touches the copy and not the user's file.
      if (skipDockerExport_) {
        std::string copy = util::JoinPath(tmpDir, imageName_);
        if (Error err = util::CopyFile(imageName_, copy)) {
          el_->Context["file"] = imageName_;
          el_->Context["target file"] = copy;
          logging::printError(el_, "FileCopyError", "Failed to move rootfs file", err.Text());
          return err;
        }
      }
      // From here on a relative path means one inside the temporary folder. Paths taken before
      // this point and used after it therefore have to be absolute, as signedMetadata_ and the
      // clean-up paths are.
      if (Error err = wd_.Change(tmpDir)) {
        logging::printError(el_, "OSFileSysOperError", "Failed to change into the temporary directory", err.Text());
        return err;
      }
    } else {
      log_.Debugln("Input docker image is not signed");
    }
    return {};
  }

  // The docker_metadata that was signed, from the inner archive that the labels carry, unpacked
  // before an archive given as input is copied beside it. An image signed without that label
  // is packaged with its own metadata, which its signature then does not cover.
  Error _takeSignedMetadata(const std::string& tmpDir) {
    const std::string carried = util::JoinPath(tmpDir, std::string(SIGNED_IMAGE_LABELS[5].file));
    // Without the carried archive signedMetadata_ stays empty, which tells the layer generation to
    // use the image's own metadata.
    if (!util::Exists(carried)) return {};
    // A folder of its own keeps the unpacked members apart from the signature files in tmpDir. It
    // lies inside tmpDir and is removed along with it.
    auto dir = MakeStampedDir(tmpDir);
    // The first error sticks: extraction starts only when the folder exists and the size check has
    // passed, and the archive is deleted in either case before the error is reported.
    Error err = dir.ok() ? checkUnpackedSize(carried) : dir.error();
    if (!err) err = util::ExtractTarball(carried, dir->path());
    ::unlink(carried.c_str());  // it would go with the work folder anyway
    if (err) {
      logging::printError(el_, "FileOpenError",
                          "Unable to extract the docker metadata carried by the signed docker image", err.Text());
      return err;
    }
    const std::string metadata = util::JoinPath(dir->path(), DOCKER_METADATA_DIR);
    struct stat st {};
    // lstat does not follow links, so a link by this name is not taken for the directory. When no
    // real directory is there the field stays empty and no error is raised.
    if (::lstat(metadata.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) signedMetadata_ = absOr(metadata);
    return {};
  }

  // Fills d_.desc and settles rootfsFile_, the name under which the later steps find the root file
  // system.
  Error _loadDescriptor() {
    // Has to be noted before loading, which may generate a descriptor. _checkOrSignLayers deletes
    // package.yaml after a failure only if it was absent here, so a file the user had is kept.
    descriptorAbsent_ = !util::Exists("package.yaml");
    if (Error err = LoadCommandDescriptor(d_, o_.labels, client_.get(), imageName_, o_.skipValidation, o_.merge)) {
      // An error that ends the command is passed on as it is, without the general message below.
      if (logging::EndsCommand(err)) return err;
      log_.Errorln("Unable to import or generate package descriptor info");
      return err;
    }
    if (!d_.desc) return Error::New("No package descriptor");
    auto named = ReadRootfsName(*d_.desc);
    if (!named.ok()) {
      log_.Errorln("Error: invalid rootfs in package descriptor, ", named.error());
      return named.error();
    }
    rootfsFile_ = *named;
    // A descriptor that names no file gets "rootfs.tar". The name is written back only where "app"
    // and "startup" are both maps; otherwise it lives in rootfsFile_ alone.
    if (rootfsFile_.empty()) {
      rootfsFile_ = "rootfs.tar";
      if (d_.desc->App.IsMap() && d_.desc->AppNode({"startup"}).IsMap()) {
        d_.desc->SetAppText({"startup", "rootfs"}, rootfsFile_);
      }
    }
    // Checked before _placeRootfs renames or writes anything. The package name is derived from the
    // same name and targz options that _buildPackage hands on.
    if (Error err = CheckPackageIsNotRootfs(".", packaging::PackageFileName(o_.name, o_.targz), rootfsFile_)) {
      return err;
    }
    return {};
  }

  // The root file system under its descriptor name: the archive renamed, or the image saved;
  // then cleaned of linked and emulation layers.
  Error _placeRootfs() {
    // Three inputs are told apart. With both skips set, the archive came out of a package and is
    // removed at the end. With only the export skipped, it is the user's archive and is renamed,
    // then renamed back. Otherwise the image is saved to rootfsFile_. For example, the archive
    // "app.tar" with the descriptor name "rootfs.tar" becomes "rootfs.tar" for the run and
    // "app.tar" again afterwards.
    const bool fromPackage = skipDockerExport_ && skipSignatureCheck_;
    if (skipDockerExport_ && !skipSignatureCheck_ && rootfsFile_ != imageName_) {
      log_.Debugln("Renaming " + imageName_ + " to " + rootfsFile_);
      if (Error err = util::MoveFile(imageName_, rootfsFile_)) {
        el_->Context["source file"] = imageName_;
        el_->Context["target file"] = rootfsFile_;
        logging::printError(el_, "FileCopyError", "Failed to move rootfs file", err.Text());
        return err;
      }
      // Undone as far as it goes: the run has failed already.
      renameBack_.emplace([from = absOr(rootfsFile_), to = absOr(imageName_)] { (void)util::MoveFile(from, to); });
    }
    // A file of the name that the user had is left alone until the saved image replaces it.
    if (fromPackage || (!skipDockerExport_ && !isSigned_ && !util::Exists(rootfsFile_))) {
      removeRootfs_.emplace([abs = absOr(rootfsFile_)] { ::unlink(abs.c_str()); });
    }
    // Added to the shared log context, so every later failure report names the file.
    el_->Context["rootfs"] = rootfsFile_;

    // A given archive is checked for being squashed, since one collapsed layer cannot be packaged
    // as the image's layers. An image saved from docker skips this check.
    if (skipDockerExport_) {
      if (IsSquashedRootfs(rootfsFile_)) {
        logging::printError(
            el_, "SquashedDockerRootfsError", "Found squashed Docker rootfs inside the package.",
            "Docker app rootfs consists of a single file created by collapsing all the  layers in the docker image");
        return Error::New("Found squashed Docker rootfs inside the package.");
      }
    } else {
      log_.Debugln("Retrieving docker image ");
      // When no file of that name existed, its removal is registered already, so a partly written
      // one goes too. When one existed, removal is registered after the save has succeeded. A
      // signed image needs neither, as its file lies in the temporary folder.
      if (Error err = GetDockerImage(client_.get(), imageName_, rootfsFile_)) {
        logging::printError(el_, "DockerClientError", "Unable to retrieve docker image", err.Text());
        return err;
      }
      if (!isSigned_ && !removeRootfs_) removeRootfs_.emplace([abs = absOr(rootfsFile_)] { ::unlink(abs.c_str()); });
    }

    return RunSavedImagePasses(rootfsFile_, log_, imageName_);
  }

  // The layer packages and the layers metadata.
  Error _generateLayers() {
    auto tmpRootfs = MakeStampedDir(".");
    if (!tmpRootfs.ok()) {
      logging::printError(el_, "FileCreateError", "Failed to create temporary directory to extract rootfs into",
                          tmpRootfs.error().Text());
      return tmpRootfs.error();
    }
    tmpRootfsDir_ = tmpRootfs->path();
    // A leftover scratch folder does not change the result.
    removeTmpRootfsDir_.emplace([abs = absOr(tmpRootfsDir_)] { (void)util::RemoveAll(abs); });

    log_.Debugln("Generating Zarn Layers");
    // Has to be read before GenerateZarnLayers, which may create the directory. If LAYERS_DIR
    // existed and is also the result, it counts as re-used and survives a failure; a result with
    // another name counts as new.
    const bool layersExisted = util::Exists(LAYERS_DIR);
    auto layers = GenerateZarnLayers(rootfsFile_, tmpRootfsDir_, *d_.desc, signedMetadata_);
    if (!layers.ok()) {
      log_.Errorln("Unable to generate Zarn layers from docker image");
      return layers.error();
    }
    layersDir_ = *layers;
    // A layers directory that this run wrote goes again when the run fails; a re-used one stays.
    if (!(layersExisted && layersDir_ == LAYERS_DIR)) {
      // The run has failed already.
      removeNewLayers_.emplace([abs = absOr(layersDir_)] { (void)util::RemoveAll(abs); });
    }

    // A folder left from before would make mkdir fail and could mix old metadata with new.
    if (util::Exists(DOCKER_METADATA_DIR)) {
      if (Error err = util::RemoveAll(DOCKER_METADATA_DIR)) {
        log_.Errorln("Unable to delete already existing docker_metadata directory");
        return err;
      }
    }
    if (::mkdir(DOCKER_METADATA_DIR, 0777) != 0) {
      // The message is built before logging, which could overwrite errno.
      Error err = Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to create folder " +
                             DOCKER_METADATA_DIR);
      logging::printError(el_, "FileCreateError", "Failed to create temporary directory to extract rootfs into",
                          err.Text());
      return err;
    }
    // A leftover scratch folder does not change the result.
    removeDockerMetadata_.emplace([abs = absOr(DOCKER_METADATA_DIR)] { (void)util::RemoveAll(abs); });
    // Reads the folder that GenerateZarnLayers worked in, so it has to come after that call. The
    // result stays in the current directory until the run ends and is thus present while
    // _buildPackage packages that directory.
    if (Error err = CreateLayersMetadata(tmpRootfsDir_, DOCKER_METADATA_DIR)) {
      log_.Errorln("Unable to package docker layers metadata from docker rootfs");
      return err;
    }
    return {};
  }

  // A missing or null type is accepted and becomes "docker". Any other text, compared exactly, and
  // any value that is not a text end the run: "Docker" is refused just like a list.
  Error _checkAppType() {
    YAML::Node type = d_.desc->AppNode({"type"});
    if (type.IsDefined() && !type.IsNull()) {
      if (!type.IsScalar()) {
        log_.Errorln("Error: app type in package descriptor is not a text");
        return Error::New("Incompatible app type in package descriptor yaml file");
      }
      if (type.Scalar() != "docker") {
        log_.Errorln("WARNING: App type is set incorrectly to ", type.Scalar());
        return Error::New("Incompatible app type in package descriptor yaml file");
      }
    }
    // Setting a key needs a map; a descriptor whose "app" is something else is left unchanged.
    if (d_.desc->App.IsMap()) d_.desc->SetAppText({"type"}, "docker");
    return {};
  }

  // A signed image: the generated layer list must be the one signed. Otherwise: the metadata,
  // and the signing values.
  Error _checkOrSignLayers() {
    if (isSigned_) {
      std::string listPath = util::JoinPath(layersDir_, LAYER_LIST_FILE);
      auto list =
          util::ReadRegularFile(listPath, LAYER_LIST_LIMIT, "16 MiB", "a layer list must be a regular file", true);
      if (!list.ok()) {
        logging::printError(el_, "FileReadError", "Failed to read layer_list.json file", list.error().Text());
        return list.error();
      }
      // The checksum covers the bytes of the file, so a different order or spacing in the JSON
      // fails just as a different layer does.
      std::string computed = util::ComputeSHA256Checksum(*list);
      if (computed != layerlistChecksum_) {
        el_->Context["Layer list checksum from signed docker image"] = layerlistChecksum_;
        el_->Context["Layer list checksum from generated zarn package"] = computed;
        logging::printError(el_, "InternalError",
                            "Layer list checksum from docker image and from generated Zarn package don't match", "");
        return Error::New("Unable to generate Zarn package from signed docker image");
      }
    } else {
      log_.Debugln("Generating package metadata");
      if (Error err = GeneratePackageMetadata(d_, rootfsFile_, imageName_, o_.merge)) {
        if (logging::EndsCommand(err)) return err;
        log_.Errorln("Error generating package meta data");
        // The descriptor was not there when the run began, so one found now was made by this run.
        if (descriptorAbsent_) ::unlink("package.yaml");
        return err;
      }
      // Replaces the paths from run() with the values to sign with. The signed branch does not
      // come here and keeps what run() set.
      auto sv = packaging::GetPackageSigningVars(cm_, o_.skipSigning, rsaKey_, cert_);
      rsaKey_ = sv.key;
      cert_ = sv.cert;
    }
    return {};
  }

  // Collects the settings for the layers package and builds it from the current directory, which
  // for a signed image is the temporary folder.
  Error _buildPackage() {
    packaging::GenerateArgs a;
    a.sourceFolder = ".";
    a.excludeFileList = packaging::DefaultExcludeFiles();
    // The root file system is already contained in the layer packages; without this entry the
    // archive in the source folder would be a candidate for packaging as well.
    a.excludeFileList.push_back(rootfsFile_);
    a.excludeDirList = packaging::DefaultExcludeDirs();
    a.targz = o_.targz;
    // Validation was already decided by the skipValidation option when _loadDescriptor loaded the
    // descriptor.
    a.skipValidation = true;
    a.rsakey = rsaKey_;
    a.cert = cert_;
    a.pkgName = o_.name;
    // Set both when signing into an image and when rebuilding from a signed one, because the two
    // packages have to come out the same.
    a.defFileInfoHeader = isSigned_ || o_.signedIntoImage;
    a.skipMetadata = isSigned_;
    a.includeCertFile = isSigned_;
    a.descriptor = d_.desc;
    log_.Debugln("Generating Zarn app package");
    auto built = packaging::GenerateZarnLayersPackage(a, layersDir_);
    if (!built.ok()) return built.error();
    pkg_ = *built;
    return {};
  }

  // A signed image was packaged in the temporary folder: its results go to the starting one.
  Error _moveSignedOutputs() {
    // An unsigned image was packaged in the starting directory, so pkg_ and layersDir_ are in
    // place already.
    if (isSigned_) {
      std::string layersTarget = util::JoinPath(wd_.saved(), layersDir_);
      // The temporary folder was made inside the starting directory, so a plain rename normally
      // suffices. A non-empty directory at the target makes it fail, and the package is then not
      // moved either. After success the removal is registered again for the new place, since the
      // old path no longer exists.
      if (::rename(layersDir_.c_str(), layersTarget.c_str()) != 0) {
        Error err = Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to rename " + layersDir_);
        el_->Context["source layers dir"] = layersDir_;
        el_->Context["destination layers dir"] = layersTarget;
        logging::printError(el_, "FileRenameError", "Unable to rename layers dir", err.Text());
        return err;
      }
      // The run has failed already.
      removeNewLayers_.emplace([layersTarget] { (void)util::RemoveAll(layersTarget); });
      std::string pkgTarget = util::JoinPath(wd_.saved(), util::BaseName(pkg_));
      // The layers directory has been moved by now; if this fails, its clean-up removes it from
      // the starting directory. A failed rename step is reworded to match the message used for the
      // layers directory, and other errors pass unchanged.
      if (Error replaced = util::ReplaceKeepingMode(pkg_, pkgTarget)) {
        const auto* failed = replaced.As<util::ReplaceError>();
        Error err =
            failed && failed->step() == util::ReplaceError::Step::Rename
                ? Error::New("Error: " + std::string(std::strerror(failed->code())) + ". Unable to rename " + pkg_)
                : replaced;
        el_->Context["source package file"] = pkg_;
        el_->Context["destination package file"] = pkgTarget;
        logging::printError(el_, "FileRenameError", "Unable to rename file package", err.Text());
        return err;
      }
      pkg_ = pkgTarget;
    }
    return {};
  }

  const LayersOptions& o_;
  config::ConfigManager& cm_;
  CommandDescriptor& d_;
  logging::Logger& log_;
  const std::string imageName_;
  const bool skipDockerExport_;
  const bool skipSignatureCheck_;
  // Log context shared by the steps. They add fields to it before reporting, and it is null until
  // run() sets it.
  std::shared_ptr<logging::Element> el_;
  std::string rsaKey_, cert_;
  // Null when no client could be set up and the input is an archive.
  std::shared_ptr<DockerClient> client_;
  // Undo steps, run in reverse order of declaration.
  std::optional<logging::ScopedCleanup> removeTmpDir_;
  // Declared after removeTmpDir_ so that it is destroyed first: the process returns to the
  // starting directory before the temporary folder is removed.
  util::WorkingDir wd_;
  // Set when an input archive was renamed; it takes effect after success as well as after failure.
  std::optional<logging::ScopedCleanup> renameBack_;
  std::optional<logging::ScopedCleanup> removeRootfs_;
  std::optional<logging::ScopedCleanup> removeTmpRootfsDir_;
  std::optional<logging::ScopedCleanup> removeDockerMetadata_;
  // The one clean-up that success dismisses. Being declared last, it runs first.
  std::optional<logging::ScopedCleanup> removeNewLayers_;
  bool isSigned_ = false;
  std::string layerlistChecksum_;
  std::string signedMetadata_;  // absolute; empty: the image's own
  bool descriptorAbsent_ = false;
  std::string rootfsFile_;
  std::string tmpRootfsDir_;
  // Relative to the directory in which the run works, which lets the same name serve in the
  // temporary folder and in the starting one.
  std::string layersDir_;
  std::string pkg_;
};

}  // namespace

// The run is a temporary object that ends with this return statement, so its undo steps have
// finished and the working directory is restored before the caller continues.
Result<std::string> PackageDockerLayers(const LayersOptions& opts, config::ConfigManager& cm, CommandDescriptor& d,
                                        const std::string& imageName, bool skipDockerExport,
                                        bool skipImageSignatureCheck) {
  return LayeredRun(opts, cm, d, imageName, skipDockerExport, skipImageSignatureCheck).run();
}

}  // namespace zarn::docker
