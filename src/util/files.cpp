#include "util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/exists.hpp"
#include "util/format.hpp"
#include "util/unique_fd.hpp"

namespace zarn::util {
namespace {

std::string cause(int err) { return std::strerror(err); }

Error errorf(int err, const std::string& rest) { return Error::New("Error: " + cause(err) + rest); }

struct Dir {
  DIR* d = nullptr;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

Result<std::vector<std::string>> readNames(int fd, const std::string& dir) {
  Dir d;
  int own = ::dup(fd);
  if (own >= 0) {
    d.d = ::fdopendir(own);
    if (!d.d) ::close(own);
  }
  if (!d.d) return Error::New("Error: " + cause(errno) + ". Unable to read directory " + dir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d.d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  if (errno != 0) return Error::New("Error: " + cause(errno) + ". Unable to read directory " + dir);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> readNames(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::New("Error: " + cause(errno) + ". Unable to read directory " + dir);
  return readNames(fd.get(), dir);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Error copyOpened(UniqueFd in, const std::string& srcFile, const std::string& targetFile);
Result<UniqueFd> checkOpenedRegular(UniqueFd fd, const std::string& path, const OpenRegularOptions& opts,
                                    struct stat* status, const struct stat* walked, const std::string& rel,
                                    const std::string& root);

std::atomic<bool> noOpenat2{false};

}  // namespace

Error ReplacedEntryError(const std::string& rel, const std::string& root) {
  return Error::Make<ReplacedEntry>(
      "Error: " + rel + " changed after it was listed in " + root +
      ": it was replaced, or a folder above it by a link. Only the entries listed can be read");
}

namespace {

// Folders this near the root keep their descriptor for the whole walk. A deeper one holds it only
// while it is the innermost, and is opened again by one step up from its child when the walk comes
// back to it: a walk holds a bounded number of descriptors whatever the depth, and costs each
// folder two openings at most.
constexpr size_t KEPT_LEVELS = 16;

std::atomic<uint64_t> g_walkOpens{0};

// Each folder is opened below the one that listed it without following a link, and must be the
// folder lstat saw: a folder swapped for a link never leads the walk outside the tree. The walk
// keeps its own stack of the open folders, so that depth costs heap and not the call stack; the
// entry visited is one WalkInfo whose path and rel grow and shrink with the walk, each folder
// remembering how long they were at its own name.
class TreeWalk {
 public:
  TreeWalk(const std::string& root, const WalkFn& fn) : root_(root), fn_(fn) {}

  Error run(const struct stat& rootSt) {
    cur_.path = root_;
    cur_.st = rootSt;
    if (Error err = visit("")) return err;
    while (!path_.empty()) {
      Level& top = path_.back();
      if (top.next == top.names.size()) {
        if (Error err = leave()) return err;
        continue;
      }
      const std::string& n = top.names[top.next++];
      // The innermost folder always holds its descriptor: the way back up reopens it.
      cur_.dirFd = top.fd.get();
      cur_.path.resize(top.pathLen);
      if (cur_.path != "/") cur_.path += '/';
      cur_.path += n;
      cur_.rel.resize(top.relLen);
      if (!cur_.rel.empty()) cur_.rel += '/';
      cur_.rel += n;
      if (::fstatat(cur_.dirFd, n.c_str(), &cur_.st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::New("Error: " + cause(errno) + ". Unable to examine " + cur_.path);
      }
      if (Error err = visit(n)) return err;
    }
    return {};
  }

 private:
  struct Level {
    struct stat st;  // as the walk listed the folder
    size_t pathLen;  // of its path and rel in cur_
    size_t relLen;
    std::vector<std::string> names;
    size_t next;  // the entry of names the walk visits next
    UniqueFd fd;
  };

  // fn for cur_ (named name in its folder, "" for the root); a folder it does not skip is opened,
  // listed and becomes the innermost.
  Error visit(const std::string& name) {
    auto act = fn_(cur_);
    if (!act.ok()) return act.error();
    if (!S_ISDIR(cur_.st.st_mode) || *act == WalkAction::SkipDir) return {};
    const bool top = cur_.rel.empty();
    g_walkOpens.fetch_add(1, std::memory_order_relaxed);
    UniqueFd dir(top ? ::open(cur_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : ::openat(cur_.dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() && !top && (errno == ELOOP || errno == ENOTDIR)) return ReplacedEntryError(cur_.rel, root_);
    if (!dir.valid()) return Error::New("Error: " + cause(errno) + ". Unable to read directory " + cur_.path);
    struct stat now {};
    if (::fstat(dir.get(), &now) != 0) return Error::New("Error: " + cause(errno) + ". Unable to examine " + cur_.path);
    if (!sameFile(now, cur_.st)) return ReplacedEntryError(top ? "." : cur_.rel, root_);
    auto names = readNames(dir.get(), cur_.path);
    if (!names.ok()) return names.error();
    if (path_.size() > KEPT_LEVELS) path_.back().fd.Reset();
    path_.push_back({cur_.st, cur_.path.size(), cur_.rel.size(), std::move(*names), 0, std::move(dir)});
    return {};
  }

  // The innermost folder is done: the walk is back in its parent, whose descriptor is opened
  // again as ".." of it where it was let go. It must be the folder listed on the way down, else
  // the child was moved out of it since.
  Error leave() {
    Level done = std::move(path_.back());
    path_.pop_back();
    if (path_.empty() || path_.back().fd.valid()) return {};
    Level& parent = path_.back();
    // cur_ still names done or an entry below it, so its path begins with theirs.
    auto failed = [&](const char* what) {
      const int err = errno;
      return Error::New("Error: " + cause(err) + what + cur_.path.substr(0, parent.pathLen));
    };
    g_walkOpens.fetch_add(1, std::memory_order_relaxed);
    parent.fd.Reset(::openat(done.fd.get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent.fd.valid()) return failed(". Unable to read directory ");
    struct stat now {};
    if (::fstat(parent.fd.get(), &now) != 0) return failed(". Unable to examine ");
    if (!sameFile(now, parent.st)) return ReplacedEntryError(cur_.rel.substr(0, done.relLen), root_);
    return {};
  }

  const std::string& root_;
  const WalkFn& fn_;
  WalkInfo cur_;
  std::vector<Level> path_;
};

Error copyContent(int in, int out) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(cause(errno));
    }
    if (n == 0) return {};
    const char* p = buf.data();
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::New(cause(errno));
      }
      p += w;
      n -= w;
    }
  }
}

}  // namespace

Error WalkTree(const std::string& root, const WalkFn& fn) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return Error::New("Error: " + cause(errno) + ". Unable to examine " + root);
  return TreeWalk(root, fn).run(st);
}

Result<std::vector<std::string>> ReadFolderNames(int fd, const std::string& dir) { return readNames(fd, dir); }

int OpenBeneath(int dirFd, const std::string& rel, int flags) {
  // openat2 refuses a link in any component and anything that leaves dirFd; glibc has no
  // wrapper. Without it (an old kernel, a seccomp filter) the chain of openat below does the same.
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  UniqueFd cur;
  int at = dirFd;
  size_t from = 0;
  for (;;) {
    size_t slash = rel.find('/', from);
    std::string part = rel.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (part.empty() || part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string::npos) return ::openat(at, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    cur.Reset(next);
    at = next;
    from = slash + 1;
  }
}

void SetOpenBeneathChainForTesting(bool chain) { noOpenat2.store(chain); }

uint64_t WalkFolderOpensForTesting() { return g_walkOpens.load(); }

Result<WalkedRoot> WalkedRoot::Open(const std::string& root) {
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::New("open " + root + ": " + cause(errno));
  return WalkedRoot(root, std::move(fd));
}

Result<UniqueFd> WalkedRoot::OpenFile(const std::string& rel, const struct stat& walked, struct stat* now) const {
  const std::string path = JoinPath(path_, rel);
  UniqueFd fd(OpenBeneath(fd_.get(), rel, O_RDONLY | O_NONBLOCK));
  if (!fd.valid() && (errno == ELOOP || errno == ENOTDIR || errno == EXDEV)) return ReplacedEntryError(rel, path_);
  if (!fd.valid())
    return Error::Make<OpenRegularError>(OpenRegularError::Step::Open, errno, 0, path, OpenRegularOptions{});
  return checkOpenedRegular(std::move(fd), path, {}, now, &walked, rel, path_);
}

namespace {

// The link name in the folder dirFd, opened itself (not followed) and checked to be the one walked.
Result<std::string> readLinkIn(int dirFd, const std::string& name, const struct stat& walked, const std::string& rel,
                               const std::string& root) {
  UniqueFd link(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!link.valid() || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode) || !sameFile(st, walked))
    return ReplacedEntryError(rel, root);
  std::vector<char> text(PATH_MAX + 1);
  ssize_t n = ::readlinkat(link.get(), "", text.data(), text.size() - 1);
  if (n < 0) return errorf(errno, ". Unable to read link " + JoinPath(root, rel));
  return std::string(text.data(), static_cast<size_t>(n));
}

}  // namespace

Result<std::string> ReadWalkedLink(const WalkInfo& w, const std::string& root) {
  return readLinkIn(w.dirFd, BaseName(w.rel), w.st, w.rel, root);
}

Result<UniqueFd> WalkedRoot::OpenFolderOf(const std::string& rel) const {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) {
    UniqueFd dir(::dup(fd_.get()));
    if (!dir.valid()) return Error::New("Error: " + cause(errno) + ". Unable to read directory " + path_);
    return dir;
  }
  UniqueFd dir(OpenBeneath(fd_.get(), rel.substr(0, slash), O_PATH | O_DIRECTORY));
  if (!dir.valid() && (errno == ELOOP || errno == ENOTDIR || errno == EXDEV)) return ReplacedEntryError(rel, path_);
  if (!dir.valid())
    return Error::New("Error: " + cause(errno) + ". Unable to read directory " + JoinPath(path_, rel.substr(0, slash)));
  return dir;
}

Result<std::string> WalkedRoot::ReadLink(const std::string& rel, const struct stat& walked) const {
  auto dir = OpenFolderOf(rel);
  if (!dir.ok()) return dir.error();
  return readLinkIn(dir->get(), BaseName(rel), walked, rel, path_);
}

Error CopyFile(const std::string& srcFile, const std::string& targetFile) {
  struct stat sst {};
  if (::stat(srcFile.c_str(), &sst) != 0) {
    if (errno == ENOENT) return Error::New("Error: source file doesn't exist, " + srcFile);
    return errorf(errno, ". Unable to read from source file, " + srcFile);
  }
  if (!S_ISREG(sst.st_mode)) {
    // A FIFO or a device would hang or copy host data; a directory cannot be read as a file.
    return Error::New("Error: not a regular file. Unable to read from source file, " + srcFile);
  }
  struct stat tst {};
  if (::stat(targetFile.c_str(), &tst) == 0 && sameFile(sst, tst)) {
    return Error::New("Error: source and target are the same file. Unable to copy contents, " + srcFile + ", " +
                      targetFile);
  }
  UniqueFd in(::open(srcFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return errorf(errno, ". Unable to read from source file, " + srcFile);
  return copyOpened(std::move(in), srcFile, targetFile);
}

namespace {

Error copyOpened(UniqueFd in, const std::string& srcFile, const std::string& targetFile) {
  auto out = AtomicFile::Create(targetFile, 0666);
  if (!out.ok()) {
    int e = errno;
    return errorf(e ? e : EIO, ". Unable to write to, " + targetFile);
  }
  Error err = copyContent(in.get(), (*out)->fd());
  in.Reset();
  if (!err) err = (*out)->Commit();
  if (err) return Error::New("Error: " + err.Text() + ". Unable to copy contents, " + srcFile + ", " + targetFile);
  return {};
}

// What CopyFile would read for an entry of a walk, read beneath the walk's root: a regular file
// must be the one the walk found; a link must be, and its target is resolved from the folder
// the walk opened, which lies inside the root.
Result<UniqueFd> openWalkedContent(const WalkedRoot& root, const WalkInfo& w) {
  const std::string& rel = w.rel;
  if (S_ISREG(w.st.st_mode)) return root.OpenFile(rel, w.st);
  if (!S_ISLNK(w.st.st_mode))
    return Error::New("Error: not a regular file. Unable to read from source file, " + w.path);
  auto text = ReadWalkedLink(w, root.path());
  if (!text.ok()) return text.error();
  UniqueFd in(::openat(w.dirFd, text->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid() && errno == ENOENT) return Error::New("Error: source file doesn't exist, " + w.path);
  if (!in.valid()) return errorf(errno, ". Unable to read from source file, " + w.path);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error::New("Error: not a regular file. Unable to read from source file, " + w.path);
  }
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  return in;
}

}  // namespace

Error CopyFolder(const std::string& srcFolder, const std::string& targetFolder,
                 const Hashset<std::string>& excludeList) {
  struct stat sst {};
  if (::stat(srcFolder.c_str(), &sst) != 0) {
    return Error::New("Error: " + cause(errno) + "Source file doesn't exist: " + srcFolder);
  }
  if (!S_ISDIR(sst.st_mode)) return Error::New("Error: not a directory. Source file doesn't exist: " + srcFolder);
  std::string target = CleanPath(targetFolder);
  std::string parent = DirName(target);
  if (auto err = CreateDirIfNotExist(parent)) {
    return Error::New("Error: " + err.Text() + ". Unable to create folder: " + targetFolder);
  }
  TempName made = TempName::FolderBeside(target);
  if (!made.ok()) return errorf(errno, ". Unable to create folder: " + targetFolder);
  const std::string tmp = made.path();
  struct stat tmpSt {};
  ::lstat(tmp.c_str(), &tmpSt);

  auto root = WalkedRoot::Open(srcFolder);
  if (!root.ok()) {
    (void)RemoveAll(tmp);  // the error says what failed
    return root.error();
  }
  Error err = WalkTree(srcFolder, [&](const WalkInfo& w) -> Result<WalkAction> {
    if (w.rel.empty()) return WalkAction::Continue;
    // The copy under construction may lie inside the source; never copy it into itself.
    if (S_ISDIR(w.st.st_mode) && sameFile(w.st, tmpSt)) return WalkAction::SkipDir;
    std::string into = tmp + "/" + w.rel;
    if (S_ISDIR(w.st.st_mode)) {
      if (::mkdir(into.c_str(), w.st.st_mode & 07777) != 0 && errno != EEXIST) {
        return errorf(errno, ". Unable to create folder: " + JoinPath(targetFolder, w.rel));
      }
      return WalkAction::Continue;
    }
    if (excludeList.contains(BaseName(w.rel))) return WalkAction::Continue;
    // Read beneath the source folder: nothing outside it takes an entry's place.
    auto in = openWalkedContent(*root, w);
    Error e = in.ok() ? copyOpened(std::move(*in), w.path, into) : in.error();
    if (e) return Error::New("Error: " + e.Text() + ".Could not copy file to: " + JoinPath(targetFolder, w.rel));
    return WalkAction::Continue;
  });
  if (!err && ::chmod(tmp.c_str(), sst.st_mode & 07777) != 0) {
    err = errorf(errno, ". Unable to create folder: " + targetFolder);
  }
  auto removeOld = [&](const std::string& old) {
    Error e = RemoveAll(old);
    return e ? Error::New("Error: " + e.Text() + ". Unable to remove existing file, " + targetFolder) : e;
  };
  if (!err) {
    // The copy takes the old tree's place in one step, so that an ending signal never finds
    // neither there; the old tree, now under the temporary name, goes after it.
    if (SwapIntoPlace(tmp, target) == 0) {
      err = removeOld(tmp);
    } else {
      // No old tree, or a file system that cannot swap: the old tree goes first.
      if (errno != ENOENT) err = removeOld(target);
      if (!err && RenameIntoPlace(tmp, target) != 0) err = errorf(errno, ". Unable to create folder: " + targetFolder);
    }
  }
  if (err) (void)RemoveAll(tmp);  // err already says what failed
  return err;
}

Error MoveFiles(const std::string& srcFolder, const std::string& targetFolder,
                const Hashset<std::string>* excludeList) {
  struct stat tst {};
  if (::stat(targetFolder.c_str(), &tst) != 0) return Error::New("Error: target directory doesn't exist.");
  struct stat sst {};
  if (::stat(srcFolder.c_str(), &sst) != 0) {
    return Error::New("Error: " + cause(errno) + "Source file doesn't exist: " + srcFolder);
  }
  return WalkTree(srcFolder, [&](const WalkInfo& w) -> Result<WalkAction> {
    if (w.rel.empty()) return WalkAction::Continue;
    if (S_ISDIR(w.st.st_mode) && sameFile(w.st, tst)) return WalkAction::SkipDir;
    std::string to = JoinPath(targetFolder, w.rel);
    if (S_ISDIR(w.st.st_mode)) {
      if (::mkdir(to.c_str(), w.st.st_mode & 07777) != 0 && errno != EEXIST) {
        return errorf(errno, ". Unable to create folder: " + to);
      }
      return WalkAction::Continue;
    }
    if (excludeList && excludeList->contains(BaseName(w.rel))) return WalkAction::Continue;
    if (auto e = MoveFile(w.path, to)) return Error::New("Error: " + e.Text() + ".Unable to rename file to: " + to);
    return WalkAction::Continue;
  });
}

Error MoveFile(const std::string& src, const std::string& target) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return {};
  if (::rename(src.c_str(), target.c_str()) != 0) {
    return Error::New("rename " + src + " " + target + ": " + cause(errno));
  }
  return {};
}

Error CreateAndWrite(const std::string& file, std::string_view data) {
  auto f = AtomicFile::Create(file, 0666);
  if (!f.ok()) return Error::New("Unable to create " + file + ".\n Error: " + f.error().Text());
  Error err = (*f)->Write(data);
  if (!err) err = (*f)->Commit();
  if (err) return Error::New("Unable to write to " + file + ".\n Error: " + err.Text());
  return {};
}

void CleanupFiles(const std::string& dir, const std::vector<std::string>& files) {
  for (const auto& f : files) (void)RemoveAll(JoinPath(dir, f));  // undoing as far as it goes
}

Error RemoveAll(const std::string& path) {
  // Its own stack, as the walk keeps one: a deep tree costs heap, not call frames.
  struct Level {
    std::string path;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> folders;
  // Removes a file or a link at once; a folder is opened up and listed, to be removed once empty.
  auto take = [&folders](const std::string& p) -> Error {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Error() : errorf(errno, ". Unable to remove " + p);
    if (S_ISDIR(st.st_mode)) {
      // A directory without write or search permission (a read-only copy) is opened up first.
      ::chmod(p.c_str(), (st.st_mode & 07777) | S_IRWXU);
      auto names = readNames(p);
      if (!names.ok()) return names.error();
      folders.push_back({p, std::move(*names)});
      return {};
    }
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return errorf(errno, ". Unable to remove " + p);
    return {};
  };
  if (auto e = take(path)) return e;
  while (!folders.empty()) {
    Level& top = folders.back();
    if (top.next < top.names.size()) {
      const std::string child = top.path + "/" + top.names[top.next++];
      if (auto e = take(child)) return e;
      continue;
    }
    if (::rmdir(top.path.c_str()) != 0 && errno != ENOENT) return errorf(errno, ". Unable to remove " + top.path);
    folders.pop_back();
  }
  return {};
}

Error RemoveContents(const std::string& dir) {
  auto names = readNames(dir);
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    if (auto e = RemoveAll(JoinPath(dir, n))) return e;
  }
  return {};
}

Error CreateDirIfNotExist(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return {};
  std::string clean = CleanPath(dir);
  std::string cur;
  size_t pos = 0;
  while (pos <= clean.size()) {
    size_t next = clean.find('/', pos);
    if (next == std::string::npos) next = clean.size();
    cur = clean.substr(0, next);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error::New("mkdir " + cur + ": " + cause(errno));
    }
    pos = next + 1;
  }
  return {};
}

Result<int64_t> DirSize(const std::string& path) {
  int64_t size = 0;
  Error err = WalkTree(path, [&](const WalkInfo& w) -> Result<WalkAction> {
    if (!S_ISDIR(w.st.st_mode)) size += w.st.st_size;
    return WalkAction::Continue;
  });
  if (err) return err;
  return size;
}

Result<int64_t> StatSize(const std::string& f) {
  struct stat st {};
  if (::stat(f.c_str(), &st) != 0) return Error::New("stat " + f + ": " + cause(errno));
  return int64_t{st.st_size};
}

Result<int64_t> FileSize(const std::string& filepath) {
  UniqueFd fd(::open(filepath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::New("open " + filepath + ": " + cause(errno));
  struct stat st {};
  int rc = ::fstat(fd.get(), &st);
  int e = errno;
  fd.Reset();
  if (rc != 0) return Error::New("stat " + filepath + ": " + cause(e));
  return int64_t{st.st_size};
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : (p == "/" ? p : p.substr(slash + 1));
}

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

Result<std::string> Getwd() {
  std::vector<char> buf(4096);
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return Error::New("getwd: " + cause(errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

Result<WorkingDir> WorkingDir::Save() {
  auto wd = Getwd();
  if (!wd.ok()) return wd.error();
  return WorkingDir(*wd);
}

WorkingDir::WorkingDir(WorkingDir&& other) noexcept : saved_(std::move(other.saved_)), restore_(other.restore_) {
  other.restore_ = false;
}

WorkingDir& WorkingDir::operator=(WorkingDir&& other) noexcept {
  if (this != &other) {
    if (restore_) (void)::chdir(saved_.c_str());
    saved_ = std::move(other.saved_);
    restore_ = other.restore_;
    other.restore_ = false;
  }
  return *this;
}

WorkingDir::~WorkingDir() {
  if (restore_) (void)::chdir(saved_.c_str());
}

Error WorkingDir::Change(const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) return Error::New("chdir " + dir + ": " + cause(errno));
  return {};
}

Error WorkingDir::Restore() {
  restore_ = false;
  return Change(saved_);
}

std::string AbsPath(const std::string& file) {
  if (file.empty()) return "";
  if (file[0] == '/') return CleanPath(file);
  auto wd = Getwd();
  if (!wd.ok()) {
    Println("Unable to get absolute path of ", file);
    return "";
  }
  return CleanPath(*wd + "/" + file);
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

Result<TempName> MakeTempDir(const std::string& prefix) {
  std::string tmpl = JoinPath(AbsPath(TempDir()), prefix + "XXXXXX");
  TempName made = TempName::Folder(tmpl);
  if (!made.ok()) return Error::New("mkdtemp " + tmpl + ": " + cause(errno));
  return made;
}

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string LocalTime(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string OpenRegularError::Text() const {
  switch (step_) {
    case Step::Open:
      return "open " + path_ + ": " + cause(code_);
    case Step::Status:
      return "read " + path_ + ": " + cause(code_);
    case Step::Kind:
      return "read " + path_ + ": " + (directoryApart_ && S_ISDIR(mode_) ? "is a directory" : "not a regular file") +
             "; " + what_;
    case Step::Size:
      break;
  }
  return "read " + path_ + ": larger than " + limitText_ + "; " + what_;
}

namespace {

// The checks of a regular-file open on what was opened without blocking: status, kind, bound;
// the descriptor blocks again once they pass.
// With walked, what was opened must be the file of that status, found at rel below root.
Result<UniqueFd> checkOpenedRegular(UniqueFd fd, const std::string& path, const OpenRegularOptions& opts,
                                    struct stat* status, const struct stat* walked, const std::string& rel,
                                    const std::string& root) {
  using Step = OpenRegularError::Step;
  struct stat own {};
  struct stat& st = status ? *status : own;
  if (::fstat(fd.get(), &st) != 0) return Error::Make<OpenRegularError>(Step::Status, errno, 0, path, opts);
  if (walked && !sameFile(st, *walked)) return ReplacedEntryError(rel, root);
  if (!S_ISREG(st.st_mode)) return Error::Make<OpenRegularError>(Step::Kind, 0, st.st_mode, path, opts);
  if (opts.maxBytes > 0 && st.st_size > opts.maxBytes) {
    return Error::Make<OpenRegularError>(Step::Size, 0, st.st_mode, path, opts);
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::string& path, const OpenRegularOptions& opts, struct stat* status) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (opts.noFollow ? O_NOFOLLOW : 0)));
  if (!fd.valid()) return Error::Make<OpenRegularError>(OpenRegularError::Step::Open, errno, 0, path, opts);
  return checkOpenedRegular(std::move(fd), path, opts, status, nullptr, "", "");
}

namespace {

// The rest of a regular-file read once fd passed its checks (st its status).
Result<std::string> readChecked(int fd, const struct stat& st, const std::string& path,
                                const OpenRegularOptions& opts) {
  std::string data;
  // Sized once: growing by doubling would hold twice the bound at its peak.
  if (opts.maxBytes > 0) data.reserve(static_cast<size_t>(st.st_size) + 1);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("read " + path + ": " + std::strerror(errno));
    if (n == 0) return data;
    data.append(buf.data(), static_cast<size_t>(n));
    // The file may grow while it is read.
    if (opts.maxBytes > 0 && static_cast<int64_t>(data.size()) > opts.maxBytes) {
      return Error::Make<OpenRegularError>(OpenRegularError::Step::Size, 0, st.st_mode, path, opts);
    }
  }
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes, const std::string& limitText,
                                    const std::string& what, bool directoryApart) {
  return ReadRegularFile(
      path,
      OpenRegularOptions{.what = what, .directoryApart = directoryApart, .maxBytes = maxBytes, .limitText = limitText});
}

Result<std::string> ReadRegularFile(const std::string& path, const OpenRegularOptions& opts) {
  struct stat st {};
  auto owner = OpenRegularFile(path, opts, &st);
  if (!owner) return owner.error();
  return readChecked(owner->get(), st, path, opts);
}

Result<std::string> ReadOpenedRegularFile(UniqueFd fd, const std::string& path, const OpenRegularOptions& opts) {
  struct stat st {};
  auto owner = checkOpenedRegular(std::move(fd), path, opts, &st, nullptr, "", "");
  if (!owner) return owner.error();
  return readChecked(owner->get(), st, path, opts);
}

}  // namespace zarn::util
