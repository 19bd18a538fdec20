#include "packaging/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/archive_writers.hpp"
#include "packaging/manifest.hpp"
#include "packaging/package_internal.hpp"
#include "packaging/package_meta.hpp"
#include "packaging/package_validation.hpp"
#include "packaging/yaml_read.hpp"
#include "util/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"

namespace zarn::packaging {
namespace {

using util::Error;
using ElementPtr = std::shared_ptr<logging::Element>;

// A failed step: the report element, then the refusal's line.
Error failWithDetails(const ElementPtr& el, const std::string& code, const std::string& message, const Error& err,
                      bool fatalWithError, const std::string& details) {
  logging::printError(el, code, message, details);
  // The cause is on the screen too, not only in the report.
  if (fatalWithError || err) return logging::Refuse(util::Sprintln(err), logging::ShownAs::ElementMade);
  return logging::Refuse("\n", logging::ShownAs::ElementMade);
}

Error fail(const ElementPtr& el, const std::string& code, const std::string& message, const Error& err,
           bool fatalWithError) {
  return failWithDetails(el, code, message, err, fatalWithError, err.Text());
}

// Attaches an element with a message but logs another error line (the descriptor checks).
void attachElement(const ElementPtr& el, const std::string& code, const std::string& message,
                   const std::string& details) {
  el->Code = logging::ErrorDescToCode(code);
  el->Messages.push_back(nlohmann::json{{"error", message}, {"details", details}});
  if (logging::Log().LoggingLevel > 0) logging::Log().NewEntry()->Details.push_back(el);
}

// Removes a folder on a thread of its own; the error comes back from wait().
class BackgroundRemoval {
 public:
  explicit BackgroundRemoval(std::string dir)
      : dir_(std::move(dir)), thread_([this] { err_ = util::RemoveAll(dir_); }) {}
  ~BackgroundRemoval() { (void)wait(); }  // a caller that wants the error waits itself
  BackgroundRemoval(const BackgroundRemoval&) = delete;
  BackgroundRemoval& operator=(const BackgroundRemoval&) = delete;
  Error wait() {
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  std::string dir_;
  Error err_;
  std::thread thread_;
};

// Not blocking on a FIFO, and refusing a folder, which reads as empty and no error.
util::Result<std::string> readDescriptorFile(const std::string& path) { return ReadDescriptorFile(path); }

}  // namespace

const std::vector<std::string>& ZarnFiles() {
  static const std::vector<std::string> names = {
      "package_config.ini", "package.mf",     ".package.metadata",       "package.yaml", "package.cert", "artifacts.mf",
      "artifacts.sig",      "cartridge.yaml", "envelope_package.tar.gz", ".metadata"};
  return names;
}

std::string PackageFileName(const std::string& pkgName, bool targz) {
  std::string name = pkgName.empty() ? std::string(DEFAULT_PACKAGE_NAME) : pkgName;
  if (targz && !name.ends_with(".tar.gz")) name += ".tar.gz";
  if (!targz && !name.ends_with(".tar")) name += ".tar";
  return name;
}

util::Error CheckPackageName(const std::string& pkgName) {
  if (pkgName.find('/') != std::string::npos || pkgName == "." || pkgName == "..") {
    return Error::New("Invalid package name \"" + pkgName +
                      "\": the name must be a plain file name, without \"/\" and not \".\" or \"..\"");
  }
  return {};
}

bool PackageWouldReplace(const std::string& projectDir, const std::string& outName, const std::string& input) {
  const std::string out = util::JoinPath(projectDir, outName);
  struct stat a {};
  struct stat b {};
  if (::stat(out.c_str(), &a) == 0 && ::stat(input.c_str(), &b) == 0) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  return util::CleanPath(util::AbsPath(out)) == util::CleanPath(util::AbsPath(input));
}

std::vector<std::string> DefaultExcludeFiles() {
  return {"app.zip", ".DS_Store", "con.zip", ".app_marker", "package.tar.gz", "app.tar.gz", "package.tar"};
}

std::vector<std::string> DefaultExcludeDirs() { return {".git", "pyenv", ".CC", ".idea", ".ropeproject", "venv"}; }

util::Error ValidateDirectory(const std::string& sourceFolder, bool skipValidation) {
  auto& log = logging::Log();
  log.Debugln("Checking if package descriptor file is present..");
  auto el = log.withFields({{"sourceFolder", sourceFolder}, {"skipValidation", skipValidation}});
  auto name = GetDescriptorFileName(sourceFolder);
  if (!name.ok()) {
    attachElement(el, "MissingPackageDescripError", "Failed to find package descriptor file", name.error().Text());
    log.Errorln("Error: Failed to find package descriptor file");
    return logging::Refuse(util::Sprintln(name.error()), logging::ShownAs::ElementMade);
  }
  std::string path = util::JoinPath(sourceFolder, *name);
  if (!util::Exists(path)) {
    Error err = Error::New("stat " + path + ": no such file or directory");
    attachElement(el, "MissingPackageDescripError", "Missing package descritpor file", err.Text());
    log.Errorln("Error: Missing package descriptor file");
    return logging::Refuse(util::Sprintln(err), logging::ShownAs::ElementMade);
  }
  if (*name == "package.yaml") {
    if (!skipValidation) return ValidatePackageDescriptor(path);
    log.Debugln("Skipping descriptor schema validation..");
  }
  return {};
}

util::Result<std::optional<ParsedDescriptor>> GetPackageDescriptor(const std::string& src) {
  auto name = GetDescriptorFileName(src);
  if (!name.ok()) {
    // A link that leads nowhere is named: the user sees a file there.
    if (name.error().Is<DanglingDescriptorLink>())
      return Error::New("Failed to find package descriptor file: " + name.error().Text());
    return Error::New("Failed to find package descriptor file");
  }
  if (*name == "cartridge.yaml") return std::optional<ParsedDescriptor>();
  std::string path = util::JoinPath(src, "package.yaml");
  auto data = readDescriptorFile(path);
  // A link that the package root would refuse is the user's to mend, not an unreadable file.
  if (!data.ok() && data.error().Is<LinkedFileRefused>()) return logging::Refuse(util::Sprintln(data.error()));
  if (!data.ok()) return logging::FailUnexpected(data.error());
  return std::optional<ParsedDescriptor>(ParseYaml(*data));
}

void HandleAppTypes(const std::string& sourceFolder) {
  auto& log = logging::Log();
  if (!util::Exists(util::JoinPath(sourceFolder, "requirements.txt"))) return;
  log.Debugln("Detected Python application. Attempting to install dependencies present in requirements.txt ..");
  util::ProcessOptions o;
  o.cwd = sourceFolder;
  auto r = util::RunProcess({"pip", "install", "--target", "./modules", "-r", "requirements.txt"}, o);
  if (r.ok() && r->ok()) {
    log.Debugln(r->out);
    log.Debugln("Successfully installed dependencies..");
    return;
  }
  log.Debugln("Error installing app dependencies. Is 'pip' not installed? ");
}

namespace {

// One run of the builder as named steps, in the order Run takes them. The members are declared
// in the order the run creates them, so that they go in reverse: the background removal is
// waited for, the in-place file goes, the working directory comes back, then the staging folder.
class PackageRun {
 public:
  explicit PackageRun(GenerateArgs args) : a_(std::move(args)) {}
  util::Result<std::string> Run();

 private:
  Error _validate();
  Error _stage();
  Error _copyProject();
  Error _stageTheRest();
  Error _moveZarnFiles();
  Error _writeDescriptorText();
  Error _moveArtifacts();
  Error _writeArtifactsArchive();
  Error _placeArtifacts(const std::string& inner);
  Error _enterStagingRoot();
  void _removeArtifactsAside();
  Error _writeMetadata();
  Error _writeManifestAndSignature();
  Error _writePackage();

  GenerateArgs a_;
  logging::Logger& log_ = logging::Log();
  std::string source_;
  ElementPtr el_;
  std::string stagingRoot_, artifactsDir_;
  CopyStamps stamps_;
  // The application files read where they lie in the project (see Staging::LiftedOnly); empty
  // when the staged tree holds them.
  std::vector<FileInfo> listed_;
  bool readInPlace_ = false;
  std::optional<logging::ScopedCleanup> removeStaging_;
  std::optional<util::WorkingDir> cwd_;
  // The staged tree mirrors the project's, so links are resolved in the project; a caller-filled
  // staging folder has its own.
  std::string linkRoot_;
  bool skipArtifacts_ = false;
  int64_t uncompressed_ = 0, compressed_ = 0;
  std::unique_ptr<InPlaceArtifacts> inPlace_;
  bool signing_ = false;
  PackageManifestOptions mfOpts_;
  std::optional<logging::ScopedCleanup> removeTrash_;
  std::optional<BackgroundRemoval> removal_;
  std::string out_;
};

util::Result<std::string> PackageRun::Run() {
  source_ = util::AbsPath(a_.sourceFolder);
  if (source_.empty()) source_ = a_.sourceFolder;
  if (a_.tmpDir.empty()) {
    if (Error err = _validate()) return err;
  }
  el_ = log_.withFields({{"project directory", source_},
                         {"Include file list", a_.includeFileList},
                         {"Exclude file list", a_.excludeFileList},
                         {"skipValidation", a_.skipValidation}});
  if (a_.tmpDir.empty() && !a_.skipMetadata) {
    // Refused before the project is staged, by the name the user knows.
    if (Error err = CheckPackageMetaFile(source_)) {
      return fail(el_, "FileReadError", "Failed to read package metadata file", err, false);
    }
  }
  if (!a_.tmpDir.empty()) {
    stagingRoot_ = util::AbsPath(a_.tmpDir);
    artifactsDir_ = util::JoinPath(stagingRoot_, "artifacts");
  } else if (Error err = _stage()) {
    return err;
  }

  linkRoot_ = a_.tmpDir.empty() ? source_ : std::string();
  skipArtifacts_ = a_.skipArtifactsCompression;
  std::shared_ptr<PackageDescriptor> descriptor = a_.descriptor;
  if (!descriptor) {
    // Only an unreadable descriptor stops the run here; the others are found by later steps. One
    // that does not parse still tells its type as far as it was decoded.
    auto loaded = GetPackageDescriptor(artifactsDir_);
    if (!loaded && logging::EndsCommand(loaded.error())) return loaded.error();
    if (loaded && *loaded) descriptor = (*loaded)->descriptor;
  }
  if (descriptor && descriptor->AppType() == "vm") skipArtifacts_ = true;
  if (skipArtifacts_ && readInPlace_) {
    if (Error err = _stageTheRest()) return err;
  }

  if (Error err = _moveZarnFiles()) return err;
  if (Error err = _writeDescriptorText()) return err;
  HandleAppTypes(artifactsDir_);

  signing_ = !a_.rsakey.empty() && !a_.cert.empty();
  mfOpts_.linkRoot = linkRoot_;
  mfOpts_.sync = false;  // in the staging folder; the package itself reaches the disk
  if (Error err = skipArtifacts_ ? _moveArtifacts() : _writeArtifactsArchive()) return err;
  if (Error err = _enterStagingRoot()) return err;
  _removeArtifactsAside();
  if (!a_.skipMetadata) {
    if (Error err = _writeMetadata()) return err;
  }
  if (Error err = _writeManifestAndSignature()) return err;
  if (Error err = _writePackage()) return err;
  if (removal_) {
    if (Error e = removal_->wait()) log_.Warnln("Failed to cleanup temp artifacts directory, ", artifactsDir_, e);
  }
  return out_;
}

Error PackageRun::_validate() {
  Error err = ValidateDirectory(source_, a_.skipValidation);
  if (!err || logging::EndsCommand(err)) return err;
  log_.Errorln("Error: Error in validating the project directory");
  return logging::Refuse(util::Sprintln(err), logging::ShownAs::ElementMade);
}

// A staging folder of this run's own, the project copied into its "artifacts", and the working
// directory changed into that.
Error PackageRun::_stage() {
  auto staging = util::MakeTempDir("zarn-package-");
  if (!staging.ok()) {
    logging::printError(el_, "FileCreateError", "Failed to create temporary directory", staging.error().Text());
    return staging.error();
  }
  stagingRoot_ = staging->path();
  // A leftover scratch folder does not change the result.
  removeStaging_.emplace([root = stagingRoot_] { (void)util::RemoveAll(root); });
  auto desc = GetDescriptorFileName(source_);
  if (!desc.ok()) return fail(el_, "FileNotFoundError", "Failed to find package descriptor file", desc.error(), true);
  artifactsDir_ = util::JoinPath(stagingRoot_, "artifacts");
  log_.Debugln("Created Staging directory at : ", stagingRoot_);
  log_.Debugln("Copying contents to staging directory");
  if (Error err = _copyProject()) return err;
  auto saved = util::WorkingDir::Save();
  if (!saved.ok()) {
    logging::printError(el_, "OSFileSysOperError", "Failed to get current working directory", saved.error().Text());
    return saved.error();
  }
  cwd_.emplace(std::move(*saved));
  if (Error err = cwd_->Change(artifactsDir_)) {
    el_->Context["dir"] = artifactsDir_;
    logging::printError(el_, "OSFileSysOperError", "Failed to change directory", err.Text());
    return err;
  }
  return {};
}

Error PackageRun::_copyProject() {
  if (!a_.noCopy) {
    log_.Debugln("Timestamp before copying to staging:", util::NowMillis());
    // The dependency installer writes into the staged tree, which must then hold copies.
    bool linkable = !util::Exists(util::JoinPath(source_, "requirements.txt"));
    // The inner archive reads the application files where they lie; files left loose must be
    // staged.
    bool loose = a_.skipArtifactsCompression || (a_.descriptor && a_.descriptor->AppType() == "vm");
    readInPlace_ = linkable && !loose;
    StageOptions o{.stamps = linkable ? &stamps_ : nullptr};
    if (readInPlace_) {
      o.what = Staging::LiftedOnly;
      o.listed = &listed_;
    }
    Error err = stageTree(source_, artifactsDir_, stagingRoot_, o);
    log_.Debugln("Timestamp after copying to staging:", util::NowMillis());
    if (err) return fail(el_, "FileCopyError", "Failed to copy files from project dir", err, true);
    return {};
  }
  struct stat st {};
  if (::stat(source_.c_str(), &st) != 0) {
    Error err = Error::New("stat " + source_ + ": " + std::strerror(errno));
    return fail(el_, "FileReadError", "Failed to read file info of source directory", err, true);
  }
  log_.Debugln("Timestamp before moveFiles to staging:", util::NowMillis());
  Error err = stageTree(source_, artifactsDir_, stagingRoot_, {.links = true});
  log_.Debugln("Timestamp after moveFiles to staging:", util::NowMillis());
  if (err) return fail(el_, "FileCopyError", "Failed to copy files from project dir", err, true);
  return {};
}

// The descriptor asked for the application files left loose: they join the staged tree.
Error PackageRun::_stageTheRest() {
  readInPlace_ = false;
  listed_.clear();
  Error err = stageTree(source_, artifactsDir_, stagingRoot_, {.stamps = &stamps_, .what = Staging::AllButLifted});
  if (err) return fail(el_, "FileCopyError", "Failed to copy files from project dir", err, true);
  return {};
}

Error PackageRun::_moveZarnFiles() {
  for (const auto& name : ZarnFiles()) {
    std::string from = util::JoinPath(artifactsDir_, name);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (::rename(from.c_str(), util::JoinPath(stagingRoot_, name).c_str()) != 0) {
      Error err = Error::New("rename " + from + ": " + std::strerror(errno));
      el_->Context["file"] = name;
      return failWithDetails(el_, "FileRenameError", "Failed to rename file, " + name, err, true, "");
    }
  }
  return {};
}

Error PackageRun::_writeDescriptorText() {
  if (a_.descriptorText.empty()) return {};
  // Renamed over the staged entry, which may be a hard link to the project's file.
  std::string staged = util::JoinPath(stagingRoot_, "package.yaml");
  struct stat st {};
  mode_t mode = ::stat(staged.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (Error err = util::WriteFileAtomic(staged, a_.descriptorText, mode)) {
    return fail(el_, "FileCreateError", "Failed to write package description to a file", err, true);
  }
  return {};
}

Error PackageRun::_moveArtifacts() {
  log_.Debugln("Timestamp before moveFiles (skipArtifactsCompression) :", util::NowMillis());
  Error err = util::MoveFiles(artifactsDir_, stagingRoot_, nullptr);
  log_.Debugln("Timestamp after moveFiles (skipArtifactsCompression):", util::NowMillis());
  if (err) return fail(el_, "FileRenameError", "Failed to move application files to the package root", err, true);
  // The outer archive then carries subfolders too; the manifest lists exactly what it holds.
  mfOpts_.filter = !a_.noCopy;
  mfOpts_.excludeFiles = a_.excludeFileList;
  mfOpts_.excludeDirs = a_.excludeDirList;
  return {};
}

Error PackageRun::_writeArtifactsArchive() {
  log_.Debugln("Creating artifacts manifest file");
  log_.Debugln("Creating an inner envelope for application artifacts");
  std::optional<int64_t> signatureSize;
  if (signing_) signatureSize = SignatureFileSize("package.mf", a_.cert);
  const bool inPlace = !a_.noCopy && !a_.targz && (!signing_ || signatureSize);
  WalkFunc walk = RecursiveWalk;
  if (readInPlace_) {
    walk = [this](const std::string&, const EntryCallback& fn) -> Error {
      for (const auto& fi : listed_) {
        if (Error err = fn(fi)) return err;
      }
      return {};
    };
  }
  // Where the archive may be written in place, the walk for its names gives the size too.
  int64_t walkedSize = 0;
  auto sizing = [&walkedSize, &walk](const std::string& root, const EntryCallback& fn) {
    return walk(root, [&](const FileInfo& fi) {
      if (!S_ISDIR(fi.info.st_mode)) walkedSize += fi.info.st_size;
      return fn(fi);
    });
  };
  util::Result<std::vector<std::string>> names = Error::New("not listed");
  if (inPlace) names = ArchivedNames(artifactsDir_, a_.includeFileList, a_.excludeFileList, a_.excludeDirList, sizing);
  if (names.ok()) {
    uncompressed_ = walkedSize;
  } else if (readInPlace_) {
    uncompressed_ = 0;
    for (const auto& fi : listed_) {
      if (!S_ISDIR(fi.info.st_mode)) uncompressed_ += fi.info.st_size;
    }
  } else {
    auto size = util::DirSize(artifactsDir_);
    if (!size) {
      el_->Context["dir"] = artifactsDir_;
      return fail(el_, "OSFileSysOperError", "Failed to calculate size of package dir", size.error(), false);
    }
    uncompressed_ = *size;
  }
  const std::string inner = util::JoinPath(stagingRoot_, "artifacts.tar.gz");
  TarGzOptions innerOpts;
  innerOpts.stamps = &stamps_;
  innerOpts.sync = false;  // a scratch file, gone with the staging folder
  innerOpts.removeRead = a_.tmpDir.empty() && !readInPlace_;
  if (names.ok()) {
    std::optional<int64_t> at = foreseeArtifactsOffset({stagingRoot_, std::move(*names), source_, uncompressed_,
                                                        a_.skipMetadata, a_.includeCertFile || signing_, signatureSize,
                                                        a_.excludeFileList, a_.excludeDirList, &stamps_});
    if (at) inPlace_ = startInPlace(util::JoinPath(source_, PackageFileName(a_.pkgName, a_.targz)), *at);
  }
  if (inPlace_) {
    innerOpts.sink = [this, &inner]() -> util::Result<std::unique_ptr<util::ByteSink>> {
      int fd = ::dup(inPlace_->fd.get());
      if (fd < 0) return Error::New("Error: " + std::string(std::strerror(errno)) + ". Writing file " + inner);
      return util::CreateGzipSinkOnFd(fd, inner, true);
    };
  }
  auto tar = CreateTarGz(artifactsDir_, inner, a_.includeFileList, a_.excludeFileList, a_.excludeDirList, true,
                         a_.defFileInfoHeader, walk, linkRoot_, innerOpts);
  if (!tar.ok()) {
    el_->Context["artifacts file"] = inner;
    return fail(el_, "FileCreateError", "Failed to create inner artifacts file", tar.error(), false);
  }
  if (inPlace_) {
    if (Error err = _placeArtifacts(inner)) return err;
  }
  log_.Debugln("Generated ", inner);
  // Each file was hashed while it was archived; the manifest lists the same entries.
  if (Error err = WriteManifestFile(util::JoinPath(stagingRoot_, "artifacts.mf"), tar->digests, false)) {
    return fail(el_, "FileCreateError", "Failed to generate artifacts manifest file", err, false);
  }
  auto csize = util::FileSize(inner);
  if (!csize) {
    el_->Context["artifacts file"] = inner;
    return fail(el_, "OSFileSysOperError", "Failed to calculate artifacts file size", csize.error(), false);
  }
  compressed_ = *csize;
  mfOpts_.known["artifacts.tar.gz"] = tar->archiveSha256;
  return {};
}

// A file of the archive's size and no blocks stands for it in the staging folder, for the sizes,
// the manifest walk and the outer archive's header.
Error PackageRun::_placeArtifacts(const std::string& inner) {
  struct stat st {};
  util::UniqueFd fd;
  Error placed;
  if (::fstat(inPlace_->fd.get(), &st) == 0) {
    fd.Reset(::open(inner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  }
  if (!fd.valid() || ::ftruncate(fd.get(), st.st_size - inPlace_->at) != 0) {
    placed = Error::New("Error: " + std::string(std::strerror(errno)) + ". Writing file " + inner);
  }
  fd.Reset();
  if (placed) {
    el_->Context["artifacts file"] = inner;
    return fail(el_, "FileCreateError", "Failed to create inner artifacts file", placed, false);
  }
  inPlace_->size = st.st_size - inPlace_->at;
  return {};
}

Error PackageRun::_enterStagingRoot() {
  if (!cwd_) {
    // The caller changed into the artifacts folder and keeps the working directory's care.
    auto saved = util::WorkingDir::Save();
    if (!saved.ok()) {
      logging::printError(el_, "OSFileSysOperError", "Failed to get current working directory", saved.error().Text());
      return saved.error();
    }
    cwd_.emplace(std::move(*saved));
    cwd_->Release();
  }
  if (Error err = cwd_->Change(stagingRoot_)) {
    el_->Context["dir"] = stagingRoot_;
    logging::printError(el_, "OSFileSysOperError", "Failed to change directory", err.Text());
    return err;
  }
  return {};
}

// The staged tree is moved out of the staging folder at once and removed while the rest is
// built; a fatal exit removes what is left of it.
void PackageRun::_removeArtifactsAside() {
  if (auto trash = util::MakeTempDir("zarn-package-"); trash.ok()) {
    const std::string dir = trash->path();
    if (::rename(artifactsDir_.c_str(), util::JoinPath(dir, "artifacts").c_str()) == 0) {
      // A leftover scratch folder does not change the result.
      removeTrash_.emplace([dir] { (void)util::RemoveAll(dir); });
      removal_.emplace(dir);
    } else {
      ::rmdir(dir.c_str());
    }
  }
  if (!removal_) {
    if (Error err = util::RemoveAll(artifactsDir_)) {
      log_.Warnln("Failed to cleanup temp artifacts directory, ", artifactsDir_, err);
    }
  }
}

Error PackageRun::_writeMetadata() {
  auto pm = ParsePackageMetaFile(".");
  if (!pm.ok()) return fail(el_, "FileUnmarshalError", "Failed to parse package metadata file", pm.error(), false);
  (*pm)["packageInfo"] = MakePackageInfo({source_, uncompressed_, compressed_});
  // In the staging folder, as the manifests: the package itself reaches the disk.
  if (Error err = WritePackageMetaFile(".", *pm, false)) {
    return fail(el_, "FileCreateError", "Failed to write package metadata file", err, false);
  }
  return {};
}

Error PackageRun::_writeManifestAndSignature() {
  log_.Debugln("Calculating SHA256 checksum for package contents..");
  if (Error err = GeneratePackageManifest(".", "package.mf", a_.includeCertFile || signing_, mfOpts_)) {
    return fail(el_, "FileCreateError", "Failed to generate package manifest file contents", err, false);
  }
  log_.Debugln("Generated package manifest at ", "package.mf");

  // A carried signature was made over another build's manifest: it must match this one, or the
  // package would be rejected wherever it is installed.
  if (a_.includeCertFile && !signing_ && util::Exists("package.cert")) {
    auto mf = util::ReadRegularFile("package.mf", 0, "", "", false);
    auto cert = util::ReadRegularFile("package.cert", int64_t{16} << 20, "16 MiB", "", false);
    Error err = !mf.ok() ? mf.error() : !cert.ok() ? cert.error() : VerifyPackageSignature(*mf, *cert);
    if (err) {
      return fail(el_, "PkgSigningFailure", "Carried package signature does not verify against the rebuilt package",
                  err, false);
    }
  }

  if (signing_) {
    if (Error err = GeneratePackageSignature("package.mf", "package.cert", a_.rsakey, a_.cert)) {
      return fail(el_, "PkgSigningFailure", "Failed to sign package", err, false);
    }
  }
  return {};
}

Error PackageRun::_writePackage() {
  log_.Debugln("Generating Zarn Package..");
  out_ = util::JoinPath(source_, PackageFileName(a_.pkgName, a_.targz));

  Error err;
  if (a_.noCopy) {
    err = CreateTarGzLinux(".", out_, a_.targz);
  } else {
    std::vector<std::string> none;
    TarGzOptions outerOpts;
    outerOpts.stamps = &stamps_;
    outerOpts.digests = false;
    outerOpts.archiveDigest = false;
    if (inPlace_) {
      outerOpts.sink = [this]() -> util::Result<std::unique_ptr<util::ByteSink>> {
        inPlace_->fd.Reset();
        // Handed on tracked: the sink owns the file from here.
        return util::CreatePrefilledFileSink(out_, std::move(inPlace_->tmp), inPlace_->at, inPlace_->size,
                                             {.digest = false, .sync = true});
      };
      outerOpts.adopted = "artifacts.tar.gz";
    }
    auto tar = CreateTarGz(".", out_, none, a_.excludeFileList, a_.excludeDirList, a_.targz, false,
                           skipArtifacts_ ? WalkSortedFilesAll : WalkSortedFiles, linkRoot_, outerOpts);
    if (!tar.ok()) err = tar.error();
  }
  if (err) return fail(el_, "FileCreateError", "Failed to create package tar file", err, false);
  if (inPlace_) {
    struct stat st {};
    bool kept = ::stat(out_.c_str(), &st) == 0 && st.st_ino == inPlace_->ino;
    log_.Debugln(kept ? "Artifacts archive written in place" : "Artifacts archive copied into the package");
  }
  return {};
}

}  // namespace

util::Result<std::string> GenerateZarnPackage(GenerateArgs a) { return PackageRun(std::move(a)).Run(); }

}  // namespace zarn::packaging
