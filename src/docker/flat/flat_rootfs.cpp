#include "docker/flat/flat_rootfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "docker/docker_client.hpp"
#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "util/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"

namespace zarn::docker {
namespace {

using util::Error;

bool isExtType(const std::string& type) { return type == "ext2" || type == "ext3" || type == "ext4"; }

std::string localStamp() { return util::LocalTime("%Y%m%d%H%M%S"); }

std::string containerName() {
  std::random_device rd;
  std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd() ^ uint64_t(util::NowMillis()));
  return "container" + std::to_string(gen() >> 1) + "-" + localStamp();
}

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

Error exitError(const util::ProcessResult& r) { return Error::New("exit status " + std::to_string(r.exitCode)); }

// Runs argv with standard output discarded, appending its standard error to collected.
Error runCollecting(const std::vector<std::string>& argv, std::string& collected) {
  util::ProcessOptions o;
  o.out = util::Stdio::Discard;
  auto r = util::RunProcess(argv, o);
  if (!r.ok()) return r.error();
  collected += r->err;
  return r->ok() ? Error() : exitError(*r);
}

// Like printError, but the caller logs its own line instead of the message.
void fillError(const std::shared_ptr<logging::Element>& el, const std::string& codeName, const std::string& message,
               const std::string& details) {
  el->Code = logging::ErrorDescToCode(codeName);
  el->Messages.push_back(nlohmann::json{{"error", message}, {"details", details}});
  if (logging::Log().LoggingLevel > 0) logging::Log().NewEntry()->Details.push_back(el);
}

// A number of blocks in plain decimal, as dd reads it.
std::string wholeNumber(double n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", n);
  return buf;
}

constexpr double KIB = 1024;
constexpr double MIB = 1024 * KIB;
constexpr double TIB = 1024 * 1024 * MIB;
// The largest block size mke2fs picks by default; rounding to it never counts too little.
constexpr double BIG_BLOCK = 4096;

// What a tree takes in an ext file system besides its metadata: every file, long link and folder
// in whole big blocks, large files with their block maps, and one inode per entry (hard links
// once).
struct TreeNeeds {
  double bytes = 0;
  double inodes = 0;
};

double wholeBlocks(double bytes) { return std::ceil(bytes / BIG_BLOCK) * BIG_BLOCK; }

util::Result<TreeNeeds> measureTree(const std::string& dir) {
  TreeNeeds needs;
  std::set<std::pair<dev_t, ino_t>> linked;
  std::map<std::string, double> entryBytes;  // per folder, by its relative path
  Error err = util::WalkTree(dir, [&](const util::WalkInfo& e) -> util::Result<util::WalkAction> {
    const struct stat& st = e.st;
    if (!e.rel.empty()) {
      size_t slash = e.rel.rfind('/');
      std::string name = slash == std::string::npos ? e.rel : e.rel.substr(slash + 1);
      entryBytes[slash == std::string::npos ? std::string() : e.rel.substr(0, slash)] +=
          8 + std::ceil(double(name.size()) / 4) * 4;
    }
    if (S_ISDIR(st.st_mode)) {
      entryBytes.try_emplace(e.rel, 24.0);  // "." and ".."
    } else if (st.st_nlink > 1 && !linked.insert({st.st_dev, st.st_ino}).second) {
      return util::WalkAction::Continue;
    }
    needs.inodes += 1;
    double size = double(st.st_size);
    if (S_ISREG(st.st_mode)) {
      needs.bytes += wholeBlocks(size);
      // Indirect blocks of 1 KiB blocks: one per 256 KiB, and the roots above them.
      if (size > 12 * KIB) needs.bytes += std::ceil(size / (256 * KIB)) * KIB + 3 * BIG_BLOCK;
    } else if (S_ISLNK(st.st_mode) && size >= 60) {
      needs.bytes += BIG_BLOCK;  // shorter targets are kept in the inode
    }
    return util::WalkAction::Continue;
  });
  if (err) return err;
  for (const auto& [rel, bytes] : entryBytes) {
    // A folder past one block is indexed, and split index leaves may be only half full.
    needs.bytes += bytes <= BIG_BLOCK ? BIG_BLOCK : wholeBlocks(2 * bytes) + BIG_BLOCK;
  }
  return needs;
}

// Bytes per inode that mke2fs's default configuration chooses for a file system of this size.
double inodeRatio(double bytes) {
  if (bytes < 3 * MIB) return 8192;
  if (bytes < 512 * MIB) return 4096;
  if (bytes < 4 * TIB) return 16384;
  if (bytes < 16 * TIB) return 32768;
  return 65536;
}

// mke2fs's default journal, in blocks, for a file system of this many blocks.
double journalBlocks(double blocks) {
  if (blocks < 2048) return 0;
  const std::pair<double, double> steps[] = {{32768, 1024},         {256 * 1024, 4096},   {512 * 1024, 8192},
                                             {4096 * 1024, 16384},  {8192 * 1024, 32768}, {16384 * 1024, 65536},
                                             {32768 * 1024, 131072}};
  for (const auto& [below, journal] : steps) {
    if (blocks < below) return journal;
  }
  return 262144;
}

// Groups 0, 1 and the powers of 3, 5 and 7 hold copies of the superblock and descriptors.
double backupGroups(double groups) {
  double n = std::min(groups, 2.0);
  for (double base : {3.0, 5.0, 7.0}) {
    for (double g = base; g < groups; g *= base) n += 1;
  }
  return n;
}

// What mke2fs lays down in an image of `bytes` with blocks of blockSize before any file: boot
// block, superblock copies with their descriptors and the room kept to grow 1024-fold, bitmaps,
// inode tables of 256-byte inodes and, with a journal, the journal.
double metadataBytes(double bytes, double blockSize, bool journal) {
  double blocks = std::floor(bytes / blockSize);
  double perGroup = 8 * blockSize;
  double groups = std::max(std::ceil(blocks / perGroup), 1.0);
  double descPerBlock = blockSize / 64;
  double descBlocks = std::ceil(groups / descPerBlock);
  double growGroups = std::ceil(std::min(blocks * 1024, 4294967295.0) / perGroup);
  double growBlocks = std::clamp(std::ceil(growGroups / descPerBlock) - descBlocks, 0.0, blockSize / 4);
  double inodeTable = std::ceil(std::ceil(bytes / inodeRatio(bytes) / groups) * 256 / blockSize) * blockSize;
  double total = blockSize + backupGroups(groups) * (1 + descBlocks + growBlocks) * blockSize +
                 groups * (2 * blockSize + inodeTable);
  if (journal) total += journalBlocks(blocks) * blockSize;
  return total;
}

// The size of an ext image that holds the tree and keeps `headroom` bytes free, whichever of
// 1 KiB and 4 KiB blocks mke2fs picks, with enough inodes at the default bytes-per-inode ratio.
// mounted: the image is filled through the kernel, which keeps back 2 % (at most 4096 blocks) of
// an ext4 file system.
double imageBytes(const TreeNeeds& tree, double headroom, const std::string& type, bool mounted) {
  // Inodes 1 to 11 are reserved (lost+found is the last); lost+found takes 16 KiB, the resize
  // inode a block.
  const double inodes = tree.inodes + 16;
  const double fixed = tree.bytes + headroom + 6 * BIG_BLOCK;
  const bool journal = type != "ext2";
  double size = fixed;
  for (int round = 0; round < 1000; ++round) {
    double need = fixed + std::max(metadataBytes(size, KIB, journal), metadataBytes(size, BIG_BLOCK, journal));
    if (type == "ext4") {
      need += std::min(std::max(32 * BIG_BLOCK, size / 4096), 512 * BIG_BLOCK);  // orphan file
      if (mounted) need += std::min(size / 50, 4096 * BIG_BLOCK);
    }
    need = std::max(need, inodes * inodeRatio(size));
    // Whole 64 KiB steps, so that the search ends once the need stops growing.
    need = std::ceil(need / (64 * KIB)) * (64 * KIB);
    if (need <= size) break;
    size = need;
  }
  return size;
}

// Paths inside an unpacked image, resolved as the image would see them: the tree is the root,
// links are followed inside it (absolute targets from its top, ".." stops there), so the real
// path that comes back holds no link and never leaves the tree.
class ImageTree {
 public:
  explicit ImageTree(std::string root) : root_(std::move(root)) {}

  struct Resolved {
    std::vector<std::string> parts;
    bool exists = false;
  };

  // followLast: a link in the last place is followed too (else the link itself is named).
  util::Result<Resolved> resolve(const std::string& rel, bool followLast) const {
    std::deque<std::string> todo = split(rel);
    Resolved out;
    int hops = 0;
    bool missing = false;
    while (!todo.empty()) {
      std::string name = todo.front();
      todo.pop_front();
      if (name == ".") continue;
      if (name == "..") {
        if (!out.parts.empty()) out.parts.pop_back();
        continue;
      }
      if (missing) {
        out.parts.push_back(name);
        continue;
      }
      std::string at = path(out.parts) + "/" + name;
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) {
        missing = true;
        out.parts.push_back(name);
        continue;
      }
      if (S_ISLNK(st.st_mode) && (!todo.empty() || followLast)) {
        if (++hops > 40) return sysError("resolve", rel, ELOOP);
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = ::readlink(at.c_str(), buf.data(), buf.size());
        if (n < 0 || static_cast<size_t>(n) >= buf.size()) return sysError("readlink", at, n < 0 ? errno : ERANGE);
        std::string target(buf.data(), static_cast<size_t>(n));
        if (!target.empty() && target[0] == '/') out.parts.clear();
        auto more = split(target);
        todo.insert(todo.begin(), more.begin(), more.end());
        continue;
      }
      if (!S_ISDIR(st.st_mode) && !todo.empty()) missing = true;
      out.parts.push_back(name);
    }
    out.exists = !missing;
    return out;
  }

  bool exists(const std::string& rel) const {
    auto r = resolve(rel, true);
    return r.ok() && r->exists;
  }

  // The real path of rel with its last link not followed.
  util::Result<std::string> entry(const std::string& rel) const {
    auto r = resolve(rel, false);
    if (!r.ok()) return r.error();
    return path(r->parts);
  }

 private:
  static std::deque<std::string> split(const std::string& p) {
    std::deque<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i) parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  }

  std::string path(const std::vector<std::string>& parts) const {
    std::string p = root_;
    for (const auto& s : parts) p += "/" + s;
    return p;
  }

  std::string root_;
};

// The image's size in KiB: the tree as the file system stores it, the file system's metadata and
// journal, and the headroom (MiB; 0 or less: the type's share of the tree) free on top.
util::Result<double> imageKiB(const std::string& dir, const std::string& type, double headroom, bool dOption,
                              const std::shared_ptr<logging::Element>& el) {
  auto& log = logging::Log();
  auto bytes = GetFileBlockSize(dir);
  if (!bytes.ok()) {
    logging::printError(el, "OSFileSysOperError", "Falied to get docker image rootfs block size", "");
    return bytes.error();
  }
  auto needs = measureTree(dir);
  if (!needs.ok()) {
    logging::printError(el, "OSFileSysOperError", "Falied to get docker image rootfs block size", "");
    return needs.error();
  }
  double sizeKiB = std::ceil(*bytes / 1024);
  double headroomKiB;
  if (headroom > 0) {
    headroomKiB = 1024 * headroom;
  } else {
    double percent = type == "ext2" ? 10 : type == "ext4" ? 20 : 0;
    headroomKiB = percent * sizeKiB / 100;
  }
  double blocks = std::max(imageBytes(*needs, std::ceil(headroomKiB) * KIB, type, !dOption) / KIB,
                           sizeKiB + std::ceil(headroomKiB));
  log.Debugln("Docker image rootfs size in 1M blocks: ~", std::ceil(sizeKiB / 1024));
  log.Debugln("Computed headroom in 1M blocks: ~", std::ceil(headroomKiB / 1024));
  log.Debugln("File system metadata, journal and block rounding in 1M blocks: ~",
              std::ceil((blocks - sizeKiB - std::ceil(headroomKiB)) / 1024));
  log.Debugln("Creating zarn package with rootfs size in 1M blocks: ~", std::ceil(blocks / 1024));
  return blocks;
}

// Fills the image file with blocks KiB of zeros and makes the file system on it, filled from dir
// with mkfs's populate option when dOption.
Error formatImage(const std::string& image, const std::string& dir, const std::string& type, double blocks,
                  bool dOption, std::string& collected, const std::shared_ptr<logging::Element>& el) {
  if (Error err =
          runCollecting({"dd", "if=/dev/zero", "of=" + image, "bs=1k", "count=" + wholeNumber(blocks)}, collected)) {
    el->Context["rootfs image file"] = image;
    logging::printError(el, "FileCreateError", "Failed to create rootfs image file", collected);
    return err;
  }
  std::vector<std::string> mkfs = {"mkfs", "-t" + type, "-F", "-m0"};
  if (dOption) mkfs.push_back("-d" + dir);
  mkfs.push_back(image);
  const size_t before = collected.size();
  if (Error err = runCollecting(mkfs, collected)) {
    el->Context["rootfs image file"] = image;
    logging::printError(el, "OSFileSysOperError", "Failed to format rootfs image file", collected);
    // The exit status alone does not say what went wrong; mkfs's own words do.
    std::string said = collected.substr(before);
    size_t first = said.find_first_not_of(" \t\r\n"), last = said.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) return err;
    return Error::New(err.Text() + ": " + said.substr(first, last - first + 1));
  }
  return {};
}

// Copies dir into the image through a loop mount at "rootfs-<time>" in the current directory
// (cwd); the image is unmounted and the mount point removed on every way out.
Error copyThroughMount(const std::string& image, const std::string& dir, const std::string& type,
                       const std::string& cwd, std::string& collected, const std::shared_ptr<logging::Element>& el) {
  auto& log = logging::Log();
  const std::string mountPoint = "rootfs-" + localStamp();
  if (::mkdir(mountPoint.c_str(), 0777) != 0) {
    Error err = sysError("mkdir", mountPoint, errno);
    el->Context["rootfs mount point"] = mountPoint;
    fillError(el, "FileCreateError", "Failed to create a rootfs mount point", err.Text());
    log.Errorln(err);
    return Error::New("Unable to create mount point " + mountPoint);
  }
  enum class Mount { None, Mounted, Stuck };
  auto state = std::make_shared<Mount>(Mount::None);
  logging::ScopedCleanup removeMountPoint([state, mountPoint, abs = util::JoinPath(cwd, mountPoint), &collected] {
    if (*state == Mount::Mounted) {
      *state = runCollecting({"umount", mountPoint}, collected) ? Mount::Stuck : Mount::None;
    }
    // Removing a folder that still holds the mounted image would empty the image.
    if (*state == Mount::None) (void)util::RemoveAll(abs);  // a leftover scratch folder does not change the result
  });

  auto imageAndMountPoint = [&] {
    el->Context["rootfs image file"] = image;
    el->Context["rootfs mount point"] = mountPoint;
  };
  if (Error err = runCollecting({"mount", "-t" + type, "-oloop", image, mountPoint}, collected)) {
    imageAndMountPoint();
    fillError(el, "OSFileSysOperError", "Failed to mount to rootfs image file at rootfs mount point", collected);
    log.Errorln("Unable to mount rootfs image, ", collected);
    return err;
  }
  *state = Mount::Mounted;
  if (Error err = runCollecting({"cp", "-a", dir + "/.", mountPoint + "/"}, collected)) {
    el->Context["rootfs contents"] = dir;
    el->Context["rootfs mount point"] = mountPoint;
    fillError(el, "FileCopyError", "Failed to docker image rootfs contents to rootfs image file", collected);
    log.Errorln("Unable to copy contents into rootfs image, ", collected);
    return err;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (Error err = runCollecting({"umount", mountPoint}, collected)) {
    *state = Mount::Stuck;
    imageAndMountPoint();
    fillError(el, "OSFileSysOperError", "Failed to unmount to rootfs image", collected);
    log.Errorln("Unable to unmount rootfs image, ", collected);
    return err;
  }
  *state = Mount::None;
  return {};
}

}  // namespace

util::Error CheckForSudoPerms() {
  if (::geteuid() != 0) return Error::New("Require root privileges to run this command.");
  return {};
}

util::Result<bool> CheckForDependencies(const std::string& type) {
  auto& log = logging::Log();
  std::string collected;
  if (type == "iso") {
    if (Error err = runCollecting({"mkisofs", "--help"}, collected)) {
      log.Debugln(err, ". ", collected);
      return Error::New("could not find mkisofs command! This is required for building zarn package.");
    }
    return false;
  }
  if (!isExtType(type)) return false;
  if (Error err = runCollecting({"mkfs", "--help"}, collected)) {
    log.Debugln(err, ". ", collected);
    return Error::New("Could not find mkfs command! This is required for building zarn package.");
  }
  log.Debugln("checking for -d option");
  // An mkfs that knows "-d" complains only about its missing argument.
  if (runCollecting({"mkfs", "-d"}, collected) && collected.find("invalid option") != std::string::npos) return false;
  return true;
}

util::Result<double> GetFileBlockSize(const std::string& path) {
  auto& log = logging::Log();
  if (!util::Exists(path)) {
    log.Errorln("No file/directory to compute block size");
    return Error::New("File not found " + path);
  }
  util::ProcessOptions o;
  o.err = util::Stdio::Discard;
  auto r = util::RunProcess({"du", "-sb", path}, o);
  if (!r.ok() || !r->ok()) {
    log.Errorln("Unable to compute block size, ", r.ok() ? r->out : std::string());
    return r.ok() ? exitError(*r) : r.error();
  }
  std::string field = r->out.substr(0, r->out.find('\t'));
  const char* begin = field.c_str();
  char* end = nullptr;
  errno = 0;
  double size = std::strtod(begin, &end);
  if (field.empty() || end != begin + field.size() || errno == ERANGE) {
    return Error::New("parsing \"" + field + "\": invalid syntax");
  }
  return size;
}

util::Error RemoveZarnEmulationFiles(const std::string& dir) {
  auto& log = logging::Log();
  if (!util::Exists(dir)) return Error::New("Directory not Found " + dir);
  if (!util::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).valid()) {
    Error err = sysError("chdir", dir, errno);
    log.Errorln("Error changing working directory");
    return err;
  }
  struct stat st {};
  ImageTree tree(dir);
  if (!tree.exists(".zarn")) return {};

  auto zarn = tree.entry(".zarn");
  Error err = zarn.ok() ? util::RemoveAll(*zarn) : zarn.error();
  if (err) {
    log.Errorln("Unable to remove zarn directory");
    return err;
  }

  auto sh = tree.entry("bin/sh");
  if (!sh.ok()) {
    log.Errorln("Unable to remove sh file");
    return sh.error();
  }
  if (tree.exists("bin/sh")) {
    if (std::remove(sh->c_str()) != 0) {
      err = sysError("remove", *sh, errno);
      log.Errorln("Unable to remove sh file");
      return err;
    }
  } else if (::lstat(sh->c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(sh->c_str()) != 0) {
    err = sysError("remove", *sh, errno);
    log.Errorln("Unable to remove sym link /bin/sh");
    return err;
  }

  std::string target = "/bin/busybox.nosuid";
  for (const char* candidate : {"busybox.nosuid", "dash", "tcsh"}) {
    if (tree.exists(std::string("bin/") + candidate)) {
      target = std::string("/bin/") + candidate;
      break;
    }
  }
  sh = tree.entry("bin/sh");
  if (!sh.ok() || ::symlink(target.c_str(), sh->c_str()) != 0) {
    err = sh.ok() ? sysError("symlink " + target, *sh, errno) : sh.error();
    log.Errorln("Unable to create symlink sh.");
    return err;
  }
  return {};
}

util::Error CreateIsoFileSystemImage(const std::string& dir, const std::string& /*type*/, const std::string& rootfsPath,
                                     double /*headroom*/) {
  std::string collected;
  Error err = runCollecting({"mkisofs", "-iso-level", "3", "-uid", "0", "-gid", "0", "-RJ", "-input-charset", "utf-8",
                             "-joliet-long", "-o", rootfsPath, dir},
                            collected);
  if (err) logging::Log().Errorln("Failed to create rootfs iso file, ", collected);
  return err;
}

util::Error CreateExtFileSystemImage(const std::string& dir, const std::string& type, const std::string& rootfsPath,
                                     double headroom, bool dOption) {
  auto& log = logging::Log();
  auto el = log.withFields({{"docker rootfs", dir}});

  auto blocks = imageKiB(dir, type, headroom, dOption, el);
  if (!blocks.ok()) return blocks.error();

  auto cwd = util::Getwd();
  if (!cwd.ok()) {
    logging::printError(el, "OSFileSysOperError", "Failed to get current working directory", cwd.error().Text());
    return cwd.error();
  }
  const std::string image = "rootfs-" + localStamp() + ".img";
  std::string collected;
  // Made here first so that a file of the same name is never overwritten and then removed.
  util::TempName made = util::TempName::NewFile(image, O_WRONLY, 0666);
  if (!made.ok()) {
    Error err = sysError("open", image, errno);
    el->Context["rootfs image file"] = image;
    logging::printError(el, "FileCreateError", "Failed to create rootfs image file", err.Text());
    return err;
  }
  logging::ScopedCleanup removeImage([path = util::JoinPath(*cwd, image)] { ::unlink(path.c_str()); });

  if (Error err = formatImage(image, dir, type, *blocks, dOption, collected, el)) return err;
  if (!dOption) {
    if (Error err = copyThroughMount(image, dir, type, *cwd, collected, el)) return err;
  }
  if (Error e = util::ReplaceKeepingMode(image, rootfsPath)) {
    const auto* failed = e.As<util::ReplaceError>();
    if (failed && failed->step() == util::ReplaceError::Step::Rename) {
      return sysError("rename " + image, rootfsPath, failed->code());
    }
    return e;
  }
  return {};
}

util::Error GenerateFlatRootfs(const std::string& archive, const std::string& type, const std::string& rootfsFile,
                               double headroom, bool dOption) {
  auto el = logging::Log().withFields({{"docker rootfs", archive}});
  auto cwd = util::Getwd();
  if (!cwd.ok()) {
    logging::printError(el, "OSFileSysOperError", "Failed to get current working directory", cwd.error().Text());
    return cwd.error();
  }
  std::string archivePath = util::JoinPath(*cwd, archive);
  std::string rootfsPath = util::JoinPath(*cwd, rootfsFile);
  std::string tmp = util::JoinPath(*cwd, "tmp-" + localStamp());
  // Private: the unpacked tree keeps the image's owners and set-id programs, which no other user
  // may reach. The tree's own top folder, inside it, becomes the image's root directory, mode and
  // all.
  const std::string tree = tmp + "/rootfs";
  auto makeDir = [&](const std::string& dir, mode_t mode) -> Error {
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    Error err = sysError("mkdir", dir, errno);
    el->Context["temporary directory"] = dir;
    logging::printError(el, "FileCreateError", "Failed to create a temporary directory", err.Text());
    return err;
  };
  if (Error err = makeDir(tmp, 0700)) return err;
  // A leftover scratch folder does not change the result.
  logging::ScopedCleanup removeTree([tmp] { (void)util::RemoveAll(tmp); });
  if (Error err = makeDir(tree, 0777)) return err;
  if (Error err = util::ExtractTarball(archivePath, tree, util::ExtractOwnership::Keep)) {
    el->Context["temporary directory"] = tree;
    logging::printError(el, "OSFileSysOperError", "Failed to extract exported docker image rootfs tar ball",
                        err.Text());
    return err;
  }
  // Its error lines are written; the image would keep the shim, or have no shell.
  if (Error err = RemoveZarnEmulationFiles(tree)) return err;
  if (isExtType(type)) return CreateExtFileSystemImage(tree, type, rootfsPath, headroom, dOption);
  if (type == "iso") return CreateIsoFileSystemImage(tree, type, rootfsPath, headroom);
  return Error::New("Unsupported rootfs file system format specified, " + type);
}

util::Error GetFlatRootfs(const DockerClient* cli, const std::string& source, const std::string& type,
                          const std::string& rootfsFile, double headroom, bool exportArchive) {
  auto& log = logging::Log();
  auto el = log.withFields({{"Docker image", source}});
  auto dOption = CheckForDependencies(type);
  if (!dOption.ok()) return dOption.error();
  if (isExtType(type) && !*dOption) {
    if (Error err = CheckForSudoPerms()) return err;
  }

  std::string archive = source;
  // Declared in the order of creation, so that they go in the reverse order.
  std::optional<logging::ScopedCleanup> removeContainer;
  util::TempName exported;
  std::optional<logging::ScopedCleanup> removeExport;
  if (!exportArchive) {
    const std::string name = containerName();
    auto created =
        cli ? cli->CreateContainer(name, source) : util::Result<std::string>(Error::New("docker client is null."));
    if (!created.ok()) {
      logging::printError(el, "DockerClientError", "Unable to create docker container", created.error().Text());
      return created.error();
    }
    // The daemon reports a container it could not remove.
    removeContainer.emplace([cli, name] { (void)cli->RemoveContainer(name, true, true); });

    auto cwd = util::Getwd();
    auto fd = std::make_shared<util::UniqueFd>();
    if (cwd.ok()) exported = util::TempName::NewFile("rootfs.tar", O_WRONLY, 0666, fd.get());
    if (!fd->valid()) {
      Error err = cwd.ok() ? sysError("open", "rootfs.tar", errno) : cwd.error();
      el->Context["file"] = "rootfs.tar";
      logging::printError(el, "FileCreateError", "Failed to create a tar file", "");
      return err;
    }
    removeExport.emplace([fd, path = util::JoinPath(*cwd, "rootfs.tar")] {
      fd->Reset();
      ::unlink(path.c_str());
    });
    Error err = cli->ExportContainer(name, fd->get());
    if (Error closed = fd->Close(); closed && !err) {
      err = sysError("close", "rootfs.tar", closed.As<util::CloseError>()->code());
    }
    if (err) {
      el->Context["container name"] = name;
      logging::printError(el, "DockerClientError", "Unable to export docker container", "");
      return err;
    }
    archive = "rootfs.tar";
  }

  if (Error err = GenerateFlatRootfs(archive, type, rootfsFile, headroom, *dOption)) {
    log.Errorln("Unable to generate Flat rootfs file from docker image");
    return err;
  }
  return {};
}

}  // namespace zarn::docker
