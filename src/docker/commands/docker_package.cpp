#include "docker/commands/docker_package.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "config/config_manager.hpp"
#include "docker/descriptors/descriptor_gen.hpp"
#include "docker/descriptors/fstype.hpp"
#include "docker/descriptors/rootfs_name.hpp"
#include "docker/docker_client.hpp"
#include "docker/flat/flat_rootfs.hpp"
#include "docker/layered/layered_packaging.hpp"
#include "docker/passes/image_passes.hpp"
#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/descriptor.hpp"
#include "packaging/manifest.hpp"
#include "packaging/package.hpp"
#include "packaging/package_command.hpp"
#include "util/archive.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/format.hpp"

namespace zarn::docker {
namespace {

using util::Error;

constexpr const char* ENVELOPE = "envelope_package.tar.gz";

// What a run changed in the project for its own use, undone on every way out (the clean-up
// registry runs it on a fatal exit or an ending signal too). Paths are absolute, so the undo
// does not depend on the working directory it runs in.
struct Undo {
  std::string envelope;     // a built or re-used envelope package
  std::string rootfs;       // a root-file-system file this run made
  std::string renamedFrom;  // the archive's working file, renamed to renamedTo
  std::string renamedTo;
  std::string workingCopy;  // the copy of an archive from outside the project

  void run() {
    if (!envelope.empty()) (void)::unlink(envelope.c_str());
    if (!rootfs.empty()) (void)::unlink(rootfs.c_str());
    if (!renamedFrom.empty()) (void)util::MoveFile(renamedTo, renamedFrom);
    if (!workingCopy.empty()) (void)::unlink(workingCopy.c_str());
    *this = Undo{};
  }
};

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string realDir(const std::string& dir) {
  char buf[PATH_MAX];
  return ::realpath(dir.c_str(), buf) ? std::string(buf) : std::string();
}

// The archive lies in the project itself (a link there is no archive of the project).
bool inProject(const std::string& archive, const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  std::string a = realDir(util::DirName(archive)), b = realDir(util::DirName(target));
  return !a.empty() && a == b && util::BaseName(archive) == util::BaseName(target);
}

// The working-copy rule: an archive outside the project is copied into it; nothing there is
// replaced and the user's archive is only read.
Error bringIntoProject(const std::shared_ptr<logging::Element>& el, const std::string& arg, const std::string& image,
                       const std::string& project, Undo& undo) {
  std::string target = util::JoinPath(project, util::BaseName(image));
  if (inProject(image, target)) return {};
  std::string message = "Unable to copy input tar file  " + arg;
  if (lexists(target)) {
    logging::printError(el, "FileCopyError", message, "");
    return Error::New(message);
  }
  undo.workingCopy = target;
  if (Error err = util::CopyFile(image, target)) {
    undo.workingCopy.clear();
    logging::printError(el, "FileCopyError", message, "");
    return err;
  }
  return {};
}

// One run of `docker package`: the steps share what the earlier ones found out.
class DockerPackageRun {
 public:
  DockerPackageRun(const DockerPackageOptions& opts, config::ConfigManager& cfg, CommandDescriptor& d)
      : o_(opts), cfg_(cfg), d_(d), log_(logging::Log()) {}

  Error run() {
    log_.Debugln("Timestamp at DockerPackage start:", util::NowMillis());
    el_ = log_.withFields({{"source directory", o_.projectDir}, {"Docker image", o_.input}});
    if (Error err = _checkOptions()) return err;
    auto cwd = util::WorkingDir::Save();
    if (!cwd.ok()) {
      logging::printError(el_, "OSFileSysOperError", "Failed to get current working directory", cwd.error().Text());
      return cwd.error();
    }
    project_ = util::AbsPath(o_.projectDir);
    logging::ScopedCleanup undoOnReturn([undo = undo_] { undo->run(); });
    userYaml_ = lexists(inProjectDir("package.yaml"));
    // What the run adds to the project for the package (the generated descriptor files, or
    // those and the .metadata folder that a package as input brings) stays once the run has
    // ended; an ending signal on the way takes it back. Armed before any of them exists.
    std::vector<std::string> added;
    for (const char* name : {"package.yaml", "package_config.ini", ".package.metadata", ".metadata"}) {
      if (!lexists(inProjectDir(name))) added.push_back(inProjectDir(name));
    }
    struct OnlyIfEnded {
      logging::CleanupId id;
      ~OnlyIfEnded() { logging::RemoveCleanup(id); }
    } takeBack{logging::AddCleanup([added] {
      for (const auto& path : added) (void)util::RemoveAll(path);  // the process is ending
    })};
    if (Error err = _takeInput()) return err;
    if (Error err = cwd->Change(o_.projectDir)) return err;
    if (o_.layers) return _packageLayers();
    if (Error err = _loadDescriptor()) return err;
    if (LayeredFstypes().contains(type_)) {
      if (Error err = _layeredRootfs()) return err;
    }
    if (FlatFstypes().contains(type_)) {
      if (Error err = _flatRootfs()) return err;
    }
    if (created_ || isZarnPkg_) undo_->rootfs = inProjectDir(rootfsFile_);
    return _buildPackage();
  }

 private:
  std::string inProjectDir(const std::string& file) const { return util::JoinPath(project_, file); }

  Error _checkOptions() {
    if (!util::Exists(o_.projectDir)) {
      logging::printError(el_, "FileNotFoundError", "Invalid source directory", "");
      return Error::New("Invalid source directory, " + o_.projectDir);
    }
    if (!o_.packageType.empty()) {
      auto t = GetFstype(o_.packageType);
      if (!t.ok()) {
        log_.Errorln(t.error());
        return Error::New("Please enter a valid package type (" + AllFstypesText() + ")");
      }
      packType_ = *t;
    }
    if (Error err = packaging::CheckPackageName(o_.name)) return err;
    key_ = o_.rsaKey;
    cert_ = o_.certificate;
    if (!o_.skipSigning) {
      key_ = util::AbsPath(key_);
      cert_ = util::AbsPath(cert_);
    }
    return {};
  }

  // An archive as input: a package is unpacked into the project, an image archive from outside
  // is copied in. The package is refused first when it would replace the archive.
  Error _takeInput() {
    const std::string& arg = o_.input;
    skipDockerExport_ = IsImageArchiveName(arg);
    image_ = imageName_ = arg;
    if (!skipDockerExport_) return {};
    if (!util::Exists(arg)) {
      logging::printError(el_, "FileNotFoundError", "Tarball " + arg + " not found", "");
      return Error::New("File " + arg + " not found");
    }
    image_ = util::AbsPath(arg);
    imageName_ = util::BaseName(image_);
    auto zarn = packaging::IsZarnPackage(arg);
    if (!zarn.ok()) {
      log_.Errorln("Unable to determine if input tar file is an Zarn package");
      return zarn.error();
    }
    isZarnPkg_ = *zarn;
    if (isZarnPkg_) return _unpackPackage();
    if (Error err = _checkOutputIsNotInput()) return err;
    if (Error err = bringIntoProject(el_, arg, image_, project_, *undo_)) return err;
    if (o_.dockerExport && !util::Exists(inProjectDir("package.yaml"))) {
      el_->Context["file"] = "package.yaml";
      logging::printError(el_, "FileNotFoundError", "Failed to find package.yaml in source directory", "");
      log_.Errorln("Please provide package.yaml when docker-export option is used");
      return Error::New("Failed to find package.yaml in source directory");
    }
    return {};
  }

  // The archive the run works on is the user's file in the project, or its copy there; the
  // package may not take its place.
  Error _checkOutputIsNotInput() {
    const std::string copy = inProjectDir(imageName_);
    const bool inPlace = inProject(image_, copy);
    if (!inPlace && lexists(copy)) return {};  // the copy is refused as it always was
    const std::string out = packaging::PackageFileName(o_.name, o_.targz);
    if (!packaging::PackageWouldReplace(project_, out, inPlace ? image_ : copy)) return {};
    return Error::New("The package " + out + " made in " + o_.projectDir + " would replace the input archive " +
                      o_.input + "; give another \"name\" or project directory");
  }

  Error _unpackPackage() {
    for (const std::string& out :
         {packaging::PackageFileName(o_.name, o_.targz), packaging::PackageFileName("", o_.targz)}) {
      if (packaging::PackageWouldReplace(project_, out, image_)) {
        return Error::New("The package " + out + " made in " + o_.projectDir + " would replace the input package " +
                          o_.input + "; give another \"name\" or project directory");
      }
    }
    log_.Debugln("Extracting input Zarn package");
    if (Error err = ExtractFilesFromZarnPackage(d_, o_.input, o_.projectDir)) {
      if (logging::EndsCommand(err)) return err;
      log_.Errorln("Error: Unable to generate Zarn layers from provided Zarn package");
      return err;
    }
    // The extracted root file system is the run's own, whatever way the run ends.
    if (d_.desc) {
      auto rootfs = ReadRootfsName(*d_.desc, project_);
      if (rootfs.ok() && !rootfs->empty()) undo_->rootfs = inProjectDir(*rootfs);
    }
    excludeFiles_.push_back(imageName_);
    return {};
  }

  // `--layers`: the layered packaging with this command's values; a package as input brings
  // its envelope package, which becomes the default-named package when nothing is signed.
  Error _packageLayers() {
    packaging::SigningVars sv = packaging::GetPackageSigningVars(cfg_, o_.skipSigning, key_, cert_);
    bool reused = false;
    if (sv.key.empty() && sv.cert.empty() && isZarnPkg_) {
      auto found = util::ContainsFile(image_, ENVELOPE);
      if (found.ok() && *found) {
        undo_->envelope = inProjectDir(ENVELOPE);
        if (util::ExtractFileFromTarball(image_, ENVELOPE)) {
          log_.Debugln("Unable to extract envelope package from input Zarn package");
          (void)::unlink(undo_->envelope.c_str());
          undo_->envelope.clear();
        } else {
          reused = true;
        }
      }
    }
    LayersOptions layered;
    layered.targz = o_.targz;
    layered.merge = o_.merge;
    layered.skipValidation = o_.skipValidation;
    layered.rsaKey = key_;
    layered.certificate = cert_;
    layered.skipSigning = o_.skipSigning;
    layered.name = o_.name;
    layered.labels = o_.labels;
    auto layersDir = PackageDockerLayers(layered, cfg_, d_, imageName_, skipDockerExport_, isZarnPkg_);
    if (!layersDir.ok()) {
      if (logging::EndsCommand(layersDir.error())) return layersDir.error();
      log_.Errorln("Error while packaging docker layers");
      return layersDir.error();
    }
    if (reused) {
      if (o_.targz) return util::MoveFile(ENVELOPE, packaging::PackageFileName("", true));
      return util::CopyTarball(ENVELOPE, packaging::PackageFileName("", false));
    }
    return {};
  }

  Error _loadDescriptor() {
    client_ = SetupDockerClient(cfg_);
    if (!client_.ok() && !skipDockerExport_) {
      log_.Errorln("Unable to setup docker client");
      return client_.error();
    }
    dkcli_ = client_.ok() ? client_->get() : nullptr;
    if (Error err = LoadCommandDescriptor(d_, o_.labels, dkcli_, imageName_, o_.skipValidation, o_.merge)) {
      if (logging::EndsCommand(err)) return err;
      log_.Errorln("Unable to import or generate package descriptor info");
      return err;
    }
    auto typed = GetPackageFstype(packType_, cfg_, d_);
    if (!typed.ok()) return typed.error();
    type_ = *typed;
    auto named = ReadRootfsName(*d_.desc);
    if (!named.ok()) return named.error();
    rootfsFile_ = *named;
    return CheckPackageIsNotRootfs(".", packaging::PackageFileName(o_.name, o_.targz), rootfsFile_);
  }

  Error _nameRootfs(const std::string& file) {
    if (Error err = CheckRootfsName(file)) return err;
    if (Error err = CheckPackageIsNotRootfs(".", packaging::PackageFileName(o_.name, o_.targz), file)) return err;
    rootfsChosen_ = true;
    rootfsFile_ = file;
    d_.desc->SetAppText({"startup", "rootfs"}, rootfsFile_);
    return {};
  }

  // A tar root file system: the package's own, the archive under the rootfs name, or the image
  // saved from the daemon; then cleaned of linked and emulation layers.
  Error _layeredRootfs() {
    if (isZarnPkg_) {
      // The file the package brought; nothing to save or move.
    } else if (skipDockerExport_) {
      if (rootfsFile_.empty()) {
        if (Error err = _nameRootfs(imageName_)) return err;
      }
      if (!o_.dockerExport && rootfsFile_ != imageName_) {
        log_.Debugln("renaming " + imageName_ + " to " + rootfsFile_);
        undo_->renamedFrom = inProjectDir(imageName_);
        undo_->renamedTo = inProjectDir(rootfsFile_);
        if (Error err = util::MoveFile(imageName_, rootfsFile_)) {
          undo_->renamedFrom.clear();
          el_->Context["target file"] = rootfsFile_;
          el_->Context["source file"] = imageName_;
          logging::printError(el_, "FileCopyError", "Failed to move files", "");
          return err;
        }
      }
    } else {
      if (rootfsFile_.empty()) {
        if (Error err = _nameRootfs("rootfs.tar")) return err;
      }
      // The saved image goes with the run from the moment it is in place; a file of that name
      // that the user had stays until then.
      if (!lexists(inProjectDir(rootfsFile_))) undo_->rootfs = inProjectDir(rootfsFile_);
      if (Error err = GetDockerImage(dkcli_, imageName_, rootfsFile_)) {
        logging::printError(el_, "DockerClientError", "Unable to retrieve docker image", "");
        return err;
      }
      undo_->rootfs = inProjectDir(rootfsFile_);
      created_ = true;
    }
    return RunSavedImagePasses(rootfsFile_, log_);
  }

  Error _flatRootfs() {
    if (skipDockerExport_ && !o_.dockerExport) {
      logging::printError(el_, "DockerClientError", "Not a valid docker image", "");
      return Error::New("A valid docker image is required to generate an Zarn package with rootfs file format " +
                        type_.String());
    }
    if (rootfsFile_.empty()) {
      if (Error err = _nameRootfs("rootfs." + type_.String())) return err;
    }
    if (Error err = GetFlatRootfs(dkcli_, imageName_, type_.String(), rootfsFile_, o_.headroom, skipDockerExport_)) {
      log_.Errorln("Error while exporting docker image and creating rootfs image");
      return err;
    }
    created_ = true;
    return {};
  }

  Error _buildPackage() {
    if (Error err = GeneratePackageMetadata(d_, rootfsFile_, image_, o_.merge)) {
      if (logging::EndsCommand(err)) return err;
      log_.Errorln("Error generating package meta data");
      if (!userYaml_) (void)::unlink(inProjectDir("package.yaml").c_str());
      return err;
    }
    packaging::SigningVars sv = packaging::GetPackageSigningVars(cfg_, o_.skipSigning, key_, cert_);
    if (type_ == FstypeTar() && !o_.skipEnvelope) {
      undo_->envelope = inProjectDir(ENVELOPE);
      if (Error err = GenerateEnvelopePackage(o_.skipSigning, cfg_, d_, ".", rootfsFile_, sv.key, sv.cert)) {
        if (logging::EndsCommand(err)) return err;
        log_.Errorln("Unable to generate envelope package");
        return err;
      }
    }
    packaging::GenerateArgs g;
    g.sourceFolder = ".";
    g.includeFileList = {rootfsFile_};
    g.excludeFileList = excludeFiles_;
    g.excludeDirList = packaging::DefaultExcludeDirs();
    g.targz = o_.targz;
    g.skipValidation = true;
    g.rsakey = sv.key;
    g.cert = sv.cert;
    g.pkgName = o_.name;
    g.skipArtifactsCompression = o_.skipCompression;
    g.noCopy = o_.noCopy;
    g.descriptor = d_.desc;
    // The project's own descriptor is rewritten only when merging; the package's must still name
    // the root file system that the run chose for it.
    if (rootfsChosen_ && !o_.merge && userYaml_) {
      auto text = packaging::WriteDescriptorYaml(*d_.desc);
      if (!text.ok()) return text.error();
      g.descriptorText = *text;
    }
    auto built = packaging::GenerateZarnPackage(g);
    if (!built.ok()) return built.error();
    log_.Debug("Package docker image %s at %s\n", image_, *built);
    return {};
  }

  const DockerPackageOptions& o_;
  config::ConfigManager& cfg_;
  CommandDescriptor& d_;
  logging::Logger& log_;
  std::shared_ptr<logging::Element> el_;
  Fstype packType_;
  std::string key_, cert_;
  std::string project_;  // absolute
  std::shared_ptr<Undo> undo_ = std::make_shared<Undo>();
  bool userYaml_ = false;
  std::vector<std::string> excludeFiles_ = packaging::DefaultExcludeFiles();
  bool skipDockerExport_ = false;  // the input is an archive
  bool isZarnPkg_ = false;
  std::string image_, imageName_;  // the absolute archive path and its base name, or the image name
  util::Result<std::shared_ptr<DockerClient>> client_ = std::shared_ptr<DockerClient>();
  const DockerClient* dkcli_ = nullptr;
  Fstype type_;
  std::string rootfsFile_;
  bool rootfsChosen_ = false;  // the run named the root file system in the descriptor
  bool created_ = false;       // the run made the root-file-system file
};

}  // namespace

Error DockerPackage(const DockerPackageOptions& opts, config::ConfigManager& cfg) {
  CommandDescriptor d;
  return DockerPackageRun(opts, cfg, d).run();
}

Error RunDockerPackage(const DockerPackageOptions& opts, config::ConfigManager& cfg, CommandDescriptor& d) {
  return DockerPackageRun(opts, cfg, d).run();
}

}  // namespace zarn::docker
