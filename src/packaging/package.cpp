#include "packaging/package.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/archive_writers.hpp"
#include "packaging/manifest.hpp"
#include "packaging/package_meta.hpp"
#include "packaging/package_validation.hpp"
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

// A failed step: the report element, then the refusal's line. Below the level that prints it the
// step's own error is handed back instead.
Error failWithDetails(const ElementPtr& el, const std::string& code, const std::string& message, const Error& err,
                      bool fatalWithError, const std::string& details) {
  logging::printError(el, code, message, details);
  Error own = err ? err : Error::New(message);
  // The cause is on the screen too, not only in the report.
  if (fatalWithError || err) return logging::Refuse(own, err);
  return logging::Refuse(own);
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

Error copyRegular(const std::string& from, const std::string& to, mode_t mode) {
  util::UniqueFd inFd(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!inFd.valid()) return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to read " + from);
  util::UniqueFd outFd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777));
  if (!outFd.valid()) return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to write " + to);
  const int in = inFd.get(), out = outFd.get();
  Error err;
  // In-kernel copy first; the buffered loop serves file systems that cannot do it.
  bool copied = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) {
      copied = true;
      break;
    }
    if (errno == EINTR) continue;
    if (copied || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)) {
      err = Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to write " + to);
      copied = true;
    }
    break;
  }
  std::vector<char> buf(copied ? 0 : 1 << 20);
  while (!copied) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to read " + from);
      break;
    }
    if (n == 0) break;
    const char* p = buf.data();
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to write " + to);
        break;
      }
      p += w;
      n -= w;
    }
    if (err) break;
  }
  inFd.Reset();
  if (::fchmod(out, mode & 07777) != 0 && !err) err = Error::New("Unable to set mode of " + to);
  if (Error closed = outFd.Close(); closed && !err)
    err = Error::New("Error: " + closed.Text() + ". Unable to write " + to);
  return err;
}

// Fills dst (which must not exist) from the project tree: folders and files keep their modes,
// links are recreated with the same text. With links, files are hard-linked (copied across file
// systems), which never touches the project's own entries. The staging folder is skipped when
// it lies inside the project.
bool isAlnum6(const std::string& s, size_t from) {
  if (s.size() != from + 6) return false;
  for (size_t i = from; i < s.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// A staging folder of another run of the tool, left in the temporary directory by a kill.
bool isOwnStagingFolder(const std::string& path, const std::string& tmpReal) {
  std::string base = util::BaseName(path);
  bool named = false;
  for (const char* prefix : {"zarn-package-", "zarn-layers-", "zarn-envelope-", "zarn-vm-", "zarn-ovf-"}) {
    std::string p = prefix;
    if (base.compare(0, p.size(), p) == 0 && isAlnum6(base, p.size())) named = true;
  }
  if (!named || tmpReal.empty()) return false;
  char* parent = ::realpath(util::DirName(path).c_str(), nullptr);
  if (!parent) return false;
  bool inTmp = tmpReal == parent;
  std::free(parent);
  return inTmp;
}

// One regular file to stage, in walk order, and what staging it gave.
struct StagedFile {
  std::string from, to;
  std::pair<dev_t, ino_t> id;  // the project's file, which a link shares
  mode_t mode = 0;
  gid_t group = 0;  // of a copy made in its folder
  Error err;
  std::optional<CopyStamp> stamp;
};

void stageFile(StagedFile& f, bool links, bool stamps, uid_t uid) {
  if (links && ::link(f.from.c_str(), f.to.c_str()) == 0) return;
  // A file the copy could not read stays a copy, so that it fails here as a copy would.
  if (stamps && ::faccessat(AT_FDCWD, f.from.c_str(), R_OK, AT_EACCESS) == 0 &&
      ::link(f.from.c_str(), f.to.c_str()) == 0) {
    struct timespec now {};
    // File times come from the coarse clock.
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    f.stamp = CopyStamp{now.tv_sec, uid, f.group};
    return;
  }
  f.err = copyRegular(f.from, f.to, f.mode);
}

// Stages the files on a few threads: each link or copy is a system call or more, and a project
// of thousands of small files would otherwise wait for them one by one. Each thread takes runs
// of neighbouring files, which mostly share a folder, so that the threads seldom wait for the
// same folder.
void stageFiles(std::vector<StagedFile>& files, bool links, bool stamps) {
  const uid_t uid = ::geteuid();
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned threads = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
  threads = files.size() < 64 ? 1 : std::clamp(threads, 1u, 4u);
  const size_t run = std::max<size_t>(1, files.size() / (threads * 8));
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t from; (from = next.fetch_add(run)) < files.size();) {
      for (size_t i = from; i < std::min(files.size(), from + run); ++i) stageFile(files[i], links, stamps, uid);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

// With stamps, a readable file is hard-linked rather than copied where the file system allows,
// and stamps records the time and owner a copy would have had, for the archive headers. The
// walk makes the folders and links; the files follow on a few threads, and of the errors, the
// one of the entry the walk met first is returned.
Error stageTree(const std::string& src, const std::string& dst, const std::string& stagingRoot, bool links,
                CopyStamps* stamps = nullptr) {
  // A new file takes its group from a set-group-ID folder, else from the process.
  std::map<std::string, gid_t> folderGroup;
  const gid_t gid = ::getegid();
  struct stat stagingSt {};
  ::stat(stagingRoot.c_str(), &stagingSt);
  std::string tmpReal;
  if (char* t = ::realpath(util::TempDir().c_str(), nullptr)) {
    tmpReal = t;
    std::free(t);
  }
  std::vector<StagedFile> files;
  Error walked = util::WalkTree(src, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    std::string to = w.rel.empty() ? dst : dst + "/" + w.rel;
    mode_t m = w.st.st_mode;
    if (!w.rel.empty() && IsOwnTemporaryName(util::BaseName(w.rel))) {
      return S_ISDIR(m) ? util::WalkAction::SkipDir : util::WalkAction::Continue;
    }
    if (S_ISDIR(m)) {
      if (w.st.st_dev == stagingSt.st_dev && w.st.st_ino == stagingSt.st_ino) return util::WalkAction::SkipDir;
      if (!w.rel.empty() && isOwnStagingFolder(w.path, tmpReal)) return util::WalkAction::SkipDir;
      // Owner write and search stay on in the staging copy, so that a read-only project folder can
      // be filled and emptied; folders never become archive entries.
      if (::mkdir(to.c_str(), (m & 07777) | S_IRWXU) != 0) {
        return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to create folder: " + to);
      }
      if (stamps) {
        struct stat made {};
        bool inherits = ::stat(to.c_str(), &made) == 0 && (made.st_mode & S_ISGID);
        folderGroup[w.rel] = inherits ? made.st_gid : gid;
      }
      return util::WalkAction::Continue;
    }
    if (S_ISLNK(m)) {
      std::vector<char> buf(PATH_MAX + 1);
      ssize_t n = ::readlink(w.path.c_str(), buf.data(), buf.size() - 1);
      if (n < 0 || ::symlink(std::string(buf.data(), static_cast<size_t>(n)).c_str(), to.c_str()) != 0) {
        return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to copy link " + w.rel);
      }
      return util::WalkAction::Continue;
    }
    if (!S_ISREG(m)) {
      const char* kind = S_ISFIFO(m) ? "a named pipe" : S_ISSOCK(m) ? "a socket" : "a device";
      return Error::New("Error: " + w.rel + " is " + kind + ". Only regular files, folders and links can be packaged");
    }
    StagedFile f;
    f.from = w.path;
    f.to = std::move(to);
    f.id = {w.st.st_dev, w.st.st_ino};
    f.mode = m;
    if (stamps) {
      auto dir = folderGroup.find(util::DirName(w.rel) == "." ? std::string() : util::DirName(w.rel));
      f.group = dir == folderGroup.end() ? gid : dir->second;
    }
    files.push_back(std::move(f));
    return util::WalkAction::Continue;
  });
  stageFiles(files, links, stamps != nullptr);
  for (auto& f : files) {
    if (f.err) return f.err;
    if (f.stamp) (*stamps)[f.id] = *f.stamp;
  }
  return walked;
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

// What the outer archive's members will be, foreseen before the inner archive is written.
struct OuterForecast {
  std::string stagingRoot;
  std::vector<std::string> innerNames;  // what artifacts.mf will list
  std::string source;
  int64_t uncompressed = 0;
  bool skipMetadata = false;
  bool skipCertFile = false;
  std::optional<int64_t> signatureSize;  // of the package.cert this run writes
  std::vector<std::string> excludeFiles, excludeDirs;
  const CopyStamps* stamps = nullptr;
};

int64_t padded(int64_t n) { return (n + 511) / 512 * 512; }

// The text the metadata will get, with a guess at the compressed size; none when the staged
// file cannot be read quietly (the real run then reports it).
std::optional<int64_t> foreseeMetadataSize(const OuterForecast& f) {
  PackageMeta pm = PackageMeta::object();
  std::string path = util::JoinPath(f.stagingRoot, PACKAGE_META_FILE);
  if (util::Exists(path)) {
    auto text = util::ReadRegularFile(path, 1 << 20, "1 MiB", "", false);
    if (!text.ok()) return std::nullopt;
    auto decoded = DecodePackageMeta(*text);
    if (!decoded.ok()) return std::nullopt;
    pm = std::move(*decoded);
  }
  pm["packageInfo"] = MakePackageInfo({f.source, f.uncompressed, f.uncompressed / 2});
  auto text = FormatPackageMeta(pm);
  if (!text.ok()) return std::nullopt;
  return static_cast<int64_t>(text->size());
}

// Where the data of artifacts.tar.gz will start in the outer archive: the headers and padded
// data of the members sorted before it. A wrong forecast costs only the copy it saves; none is
// made where a link comes first.
std::optional<int64_t> foreseeArtifactsOffset(OuterForecast f) {
  struct stat root {};
  if (::stat(f.stagingRoot.c_str(), &root) != 0) return std::nullopt;
  std::vector<FileInfo> entries;
  Error err = util::WalkTree(f.stagingRoot, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (w.rel.empty()) return util::WalkAction::Continue;
    if (w.rel == "artifacts") return util::WalkAction::SkipDir;  // moved away before the outer archive
    entries.push_back({w.path, w.rel, w.st});
    return util::WalkAction::Continue;
  });
  if (err) return std::nullopt;

  // The files this run writes into the staging folder: new files of this process.
  struct stat fresh {};
  fresh.st_mode = S_IFREG | (0666 & ~util::CurrentUmask());
  fresh.st_uid = ::geteuid();
  fresh.st_gid = (root.st_mode & S_ISGID) ? root.st_gid : ::getegid();
  fresh.st_mtime = std::time(nullptr);
  auto put = [&](const std::string& rel, int64_t size) {
    std::erase_if(entries, [&](const FileInfo& e) { return e.rel == rel; });
    FileInfo fi{util::JoinPath(f.stagingRoot, rel), rel, fresh};
    fi.info.st_size = size;
    entries.push_back(fi);
  };
  std::string zeros(64, '0');
  DigestList listed;
  for (const auto& n : f.innerNames) listed.emplace_back(n, zeros);
  put("artifacts.mf", static_cast<int64_t>(FormatManifest(listed).size()));
  if (!f.skipMetadata) {
    auto meta = foreseeMetadataSize(f);
    if (!meta) return std::nullopt;
    put(PACKAGE_META_FILE, *meta);
  }
  // Larger than anything else staged, as the tree of any project worth the saving is.
  put("artifacts.tar.gz", f.uncompressed + (1 << 20));
  DigestList manifest;
  for (const auto& e : entries) {
    if (S_ISDIR(e.info.st_mode) || util::BaseName(e.rel) == "package.mf") continue;
    if (f.skipCertFile && e.rel == "package.cert") continue;
    manifest.emplace_back(e.rel, zeros);
  }
  put("package.mf", static_cast<int64_t>(FormatManifest(manifest).size()));
  if (f.signatureSize) put("package.cert", *f.signatureSize);

  // The outer walk: root files and the ".metadata" tree, filtered, in the archive's order.
  std::vector<std::string> none;
  SortFilterLists(none, f.excludeFiles, f.excludeDirs);
  std::erase_if(entries, [&](const FileInfo& e) {
    bool nested = e.rel.find('/') != std::string::npos;
    return S_ISDIR(e.info.st_mode) || (nested && e.rel.rfind(".metadata/", 0) != 0) ||
           !PassesFilter(e.rel, none, f.excludeFiles, f.excludeDirs);
  });
  std::sort(entries.begin(), entries.end(), FilesLess);
  int64_t at = 0;
  for (const auto& e : entries) {
    if (!S_ISREG(e.info.st_mode)) return std::nullopt;
    auto header = util::TarHeaderSize(MemberHeader(e.rel, e.info, {}, false, f.stamps));
    if (!header.ok()) return std::nullopt;
    at += static_cast<int64_t>(*header);
    if (e.rel == "artifacts.tar.gz") return at;
    at += padded(e.info.st_size);
  }
  return std::nullopt;
}

// The inner archive written straight into the package's temporary file, at the offset where
// its member's data will lie, so that the outer archive need not copy it.
struct InPlaceArtifacts {
  std::string tmp;
  int64_t at = 0;
  int64_t size = 0;
  util::UniqueFd fd;
  ino_t ino = 0;
  util::TrackedTemp track;
  ~InPlaceArtifacts() {
    fd.Reset();
    if (!tmp.empty()) ::unlink(tmp.c_str());
  }
};

std::unique_ptr<InPlaceArtifacts> startInPlace(const std::string& out, int64_t at) {
  auto tmp = util::TempPathBeside(out);
  if (!tmp.ok()) return nullptr;
  auto p = std::make_unique<InPlaceArtifacts>();
  p->tmp = *tmp;
  p->track = util::TrackedTemp(util::AbsPath(*tmp));
  p->at = at;
  p->fd.Reset(::open(tmp->c_str(), O_WRONLY | O_CLOEXEC));
  struct stat st {};
  if (!p->fd.valid() || ::fstat(p->fd.get(), &st) != 0 || ::lseek(p->fd.get(), at, SEEK_SET) != at) return nullptr;
  p->ino = st.st_ino;
  return p;
}

// Not blocking on a FIFO, and refusing a folder, which reads as empty and no error.
util::Result<std::string> readDescriptorFile(const std::string& path) { return ReadDescriptorFile(path); }

}  // namespace

const std::vector<std::string>& zarnFiles() {
  static const std::vector<std::string> names = {
      "package_config.ini", "package.mf",     ".package.metadata",       "package.yaml", "package.cert", "artifacts.mf",
      "artifacts.sig",      "cartridge.yaml", "envelope_package.tar.gz", ".metadata"};
  return names;
}

std::string PackageFileName(const std::string& pkgName, bool targz) {
  std::string name = pkgName.empty() ? std::string(packageName) : pkgName;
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

bool IsOwnTemporaryName(const std::string& base) {
  const std::string extract = ".zarn-extract-";
  if (base.compare(0, extract.size(), extract) == 0 && isAlnum6(base, extract.size())) return true;
  // ".<name>.tmp-XXXXXX"
  if (base.size() < 1 + 1 + 5 + 6 || base[0] != '.') return false;
  return base.compare(base.size() - 11, 5, ".tmp-") == 0 && isAlnum6(base, base.size() - 6);
}

std::vector<std::string> DefaultExcludeFiles() {
  return {"app.zip", ".DS_Store", "con.zip", ".app_marker", "package.tar.gz", "app.tar.gz", "package.tar"};
}

std::vector<std::string> DefaultExcludeDirs() { return {".git", "pyenv", ".CC", ".idea", ".ropeproject", "venv"}; }

util::Error validateDirectory(const std::string& sourceFolder, bool skipValidation) {
  auto& log = logging::Log();
  log.Debugln("Checking if package descriptor file is present..");
  auto el = log.withFields({{"sourceFolder", sourceFolder}, {"skipValidation", skipValidation}});
  auto name = GetDescriptorFileName(sourceFolder);
  if (!name.ok()) {
    attachElement(el, "MissingPackageDescripError", "Failed to find package descriptor file", name.error().Text());
    log.Errorln("Error: Failed to find package descriptor file");
    return logging::Refuse(name.error(), name.error());
  }
  std::string path = util::JoinPath(sourceFolder, *name);
  if (!util::Exists(path)) {
    Error err = Error::New("stat " + path + ": no such file or directory");
    attachElement(el, "MissingPackageDescripError", "Missing package descritpor file", err.Text());
    log.Errorln("Error: Missing package descriptor file");
    return logging::Refuse(err, err);
  }
  if (*name == "package.yaml") {
    if (!skipValidation) return ValidatePackageDescriptor(path);
    log.Debugln("Skipping descriptor schema validation..");
  }
  return {};
}

LoadedDescriptor getPackageDescriptor(const std::string& src) {
  auto name = GetDescriptorFileName(src);
  if (!name.ok()) return {nullptr, Error::New("Failed to find package descriptor file")};
  if (*name == "cartridge.yaml") return {nullptr, {}};
  std::string path = util::JoinPath(src, "package.yaml");
  auto data = readDescriptorFile(path);
  if (!data.ok()) return {nullptr, logging::FailUnexpected(data.error())};
  auto parsed = ParseYaml(*data);
  return {parsed.descriptor, parsed.err};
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
    // Only an unreadable descriptor stops the run here; the others are found by later steps.
    LoadedDescriptor loaded = getPackageDescriptor(artifactsDir_);
    if (logging::EndsCommand(loaded.err)) return loaded.err;
    descriptor = loaded.descriptor;
  }
  if (descriptor && descriptor->AppType() == "vm") skipArtifacts_ = true;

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
  Error err = validateDirectory(source_, a_.skipValidation);
  if (!err || logging::EndsCommand(err)) return err;
  log_.Errorln("Error: Error in validating the project directory");
  return logging::Refuse(err, err);
}

// A staging folder of this run's own, the project copied into its "artifacts", and the working
// directory changed into that.
Error PackageRun::_stage() {
  auto staging = util::MakeTempDir("zarn-package-");
  if (!staging.ok()) {
    logging::printError(el_, "FileCreateError", "Failed to create temporary directory", staging.error().Text());
    return staging.error();
  }
  stagingRoot_ = *staging;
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
    Error err = stageTree(source_, artifactsDir_, stagingRoot_, false, linkable ? &stamps_ : nullptr);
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
  Error err = stageTree(source_, artifactsDir_, stagingRoot_, true);
  log_.Debugln("Timestamp after moveFiles to staging:", util::NowMillis());
  if (err) return fail(el_, "FileCopyError", "Failed to copy files from project dir", err, true);
  return {};
}

Error PackageRun::_moveZarnFiles() {
  for (const auto& name : zarnFiles()) {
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
  // Where the archive may be written in place, the walk for its names gives the size too.
  int64_t walkedSize = 0;
  auto sizing = [&walkedSize](const std::string& root, const EntryCallback& fn) {
    return RecursiveWalk(root, [&](const FileInfo& fi) {
      if (!S_ISDIR(fi.info.st_mode)) walkedSize += fi.info.st_size;
      return fn(fi);
    });
  };
  util::Result<std::vector<std::string>> names = Error::New("not listed");
  if (inPlace) names = ArchivedNames(artifactsDir_, a_.includeFileList, a_.excludeFileList, a_.excludeDirList, sizing);
  if (names.ok()) {
    uncompressed_ = walkedSize;
  } else {
    auto size = util::DirSize(artifactsDir_);
    if (size.err) {
      el_->Context["dir"] = artifactsDir_;
      return fail(el_, "OSFileSysOperError", "Failed to calculate size of package dir", size.err, false);
    }
    uncompressed_ = size.size;
  }
  const std::string inner = util::JoinPath(stagingRoot_, "artifacts.tar.gz");
  TarGzOptions innerOpts;
  innerOpts.stamps = &stamps_;
  innerOpts.sync = false;  // a scratch file, gone with the staging folder
  innerOpts.removeRead = a_.tmpDir.empty();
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
  auto tar = createTarGz(artifactsDir_, inner, a_.includeFileList, a_.excludeFileList, a_.excludeDirList, true,
                         a_.defFileInfoHeader, RecursiveWalk, linkRoot_, innerOpts);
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
  if (csize.err) {
    el_->Context["artifacts file"] = inner;
    return fail(el_, "OSFileSysOperError", "Failed to calculate artifacts file size", csize.err, false);
  }
  compressed_ = csize.size;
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
    if (::rename(artifactsDir_.c_str(), util::JoinPath(*trash, "artifacts").c_str()) == 0) {
      // A leftover scratch folder does not change the result.
      removeTrash_.emplace([dir = *trash] { (void)util::RemoveAll(dir); });
      removal_.emplace(*trash);
    } else {
      ::rmdir(trash->c_str());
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
  if (Error err = WritePackageMetaFile(".", *pm)) {
    return fail(el_, "FileCreateError", "Failed to write package metadata file", err, false);
  }
  return {};
}

Error PackageRun::_writeManifestAndSignature() {
  log_.Debugln("Calculating SHA256 checksum for package contents..");
  if (Error err = generatePackageManifest(".", "package.mf", a_.includeCertFile || signing_, mfOpts_)) {
    return fail(el_, "FileCreateError", "Failed to generate package manifest file contents", err, false);
  }
  log_.Debugln("Generated package manifest at ", "package.mf");

  // A carried signature was made over another build's manifest: it must match this one, or the
  // package would be rejected wherever it is installed.
  if (a_.includeCertFile && !signing_ && util::Exists("package.cert")) {
    auto mf = util::ReadRegularFile("package.mf", 0, "", "", false);
    auto cert = util::ReadRegularFile("package.cert", int64_t{16} << 20, "16 MiB", "", false);
    Error err = !mf.ok() ? mf.error() : !cert.ok() ? cert.error() : verifyPackageSignature(*mf, *cert);
    if (err) {
      return fail(el_, "PkgSigningFailure", "Carried package signature does not verify against the rebuilt package",
                  err, false);
    }
  }

  if (signing_) {
    if (Error err = generatePackageSignature("package.mf", "package.cert", a_.rsakey, a_.cert)) {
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
    err = createTarGzLinux(".", out_, a_.targz);
  } else {
    std::vector<std::string> none;
    TarGzOptions outerOpts;
    outerOpts.stamps = &stamps_;
    outerOpts.digests = false;
    outerOpts.archiveDigest = false;
    if (inPlace_) {
      outerOpts.sink = [this]() -> util::Result<std::unique_ptr<util::ByteSink>> {
        inPlace_->fd.Reset();
        inPlace_->track.Done();
        std::string tmp = std::exchange(inPlace_->tmp, std::string());
        return util::CreatePrefilledFileSink(out_, tmp, inPlace_->at, inPlace_->size, {.digest = false, .sync = true});
      };
      outerOpts.adopted = "artifacts.tar.gz";
    }
    auto tar = createTarGz(".", out_, none, a_.excludeFileList, a_.excludeDirList, a_.targz, false,
                           skipArtifacts_ ? WalkSortedFilesAll : walkSortedFiles, linkRoot_, outerOpts);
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
