#include "packaging/archive_writers.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "logging/logger.hpp"
#include "util/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/checksum.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"

namespace zarn::packaging {
namespace {

int rankOf(const std::string& rel) {
  std::string base = util::BaseName(rel);
  if (base == "package.yaml") return 0;
  if (base == "package_config.ini") return 1;
  return 2;
}

util::Error collectSorted(const std::string& root, bool everySubfolder, const EntryCallback& fn) {
  std::string abs = util::AbsPath(root);
  if (abs.empty()) abs = root;
  std::vector<FileInfo> files;
  util::Error err = util::WalkTree(abs, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (w.rel.empty()) return util::WalkAction::Continue;
    files.push_back({w.path, w.rel, w.st});
    bool top = w.rel.find('/') == std::string::npos;
    if (S_ISDIR(w.st.st_mode) && top && !everySubfolder && w.rel != ".metadata") return util::WalkAction::SkipDir;
    return util::WalkAction::Continue;
  });
  if (err) {
    logging::Log().Errorln("Unable to list files in dir ", abs);
    return err;
  }
  std::sort(files.begin(), files.end(), FilesLess);
  for (const auto& f : files) {
    if (auto e = fn(f)) {
      logging::Log().Errorln("Error while adding file ", f.path);
      return e;
    }
  }
  return {};
}

const char* kindOf(mode_t m) {
  if (S_ISFIFO(m)) return "a named pipe";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
  if (S_ISDIR(m)) return "a directory";
  return "not a regular file";
}

// The folder that rel was listed in by a walk of fi.path's tree: fi.path without rel.
util::Result<std::string> walkedBase(const FileInfo& fi) {
  if (fi.rel.empty() || !fi.path.ends_with("/" + fi.rel)) {
    return util::Error::New("Error: " + fi.path + " does not lie below the folder it was listed in");
  }
  std::string base = fi.path.substr(0, fi.path.size() - fi.rel.size() - 1);
  return base.empty() ? std::string("/") : base;
}

// The text of the link name in the folder dirFd, or "" where there is none.
std::string linkTextIn(int dirFd, const std::string& name) {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlinkat(dirFd, name.c_str(), buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

std::string userName(uid_t uid) {
  static std::map<uid_t, std::string> cache;
  auto it = cache.find(uid);
  if (it != cache.end()) return it->second;
  const passwd* pw = ::getpwuid(uid);
  return cache[uid] = pw && pw->pw_name ? pw->pw_name : "";
}

std::string groupName(gid_t gid) {
  static std::map<gid_t, std::string> cache;
  auto it = cache.find(gid);
  if (it != cache.end()) return it->second;
  const group* gr = ::getgrgid(gid);
  return cache[gid] = gr && gr->gr_name ? gr->gr_name : "";
}

// Opens a regular file without blocking on a FIFO swapped in after the walk looked at it.
util::Result<util::UniqueFd> openRegular(const std::string& path) {
  auto fd = util::OpenRegularFile(path, {.noFollow = true});
  const auto* failed = fd.ok() ? nullptr : fd.error().As<util::OpenRegularError>();
  if (failed && failed->step() != util::OpenRegularError::Step::Open) {
    return util::Error::New("Error: " + path + " is " + kindOf(failed->mode()) +
                            ". Only regular files can be packaged");
  }
  return fd;
}

// The regular file the link leads to, opened for reading (without blocking on a FIFO) from its
// folder opened beneath src.linkBase.
util::Result<util::UniqueFd> openLinkTarget(const ContentSource& src) {
  auto base = util::WalkedRoot::Open(src.linkBase);
  if (!base.ok()) return base.error();
  auto dir = base->OpenFolderOf(src.rel);
  if (!dir.ok()) return dir.error();
  util::UniqueFd fd(::openat(dir->get(), src.linkTarget.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    return util::Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to open link " + src.rel +
                            " -> " + src.linkTarget);
  }
  if (!S_ISREG(st.st_mode)) {
    return util::Error::New("Error: link " + src.rel + " -> " + src.linkTarget + " leads to " + kindOf(st.st_mode) +
                            ". Only links to regular files can be packaged");
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool FilesLess(const FileInfo& a, const FileInfo& b) {
  int ra = rankOf(a.rel), rb = rankOf(b.rel);
  if (ra != rb) return ra < rb;
  if (a.info.st_size != b.info.st_size) return a.info.st_size < b.info.st_size;
  return a.rel < b.rel;
}

util::Error RecursiveWalk(const std::string& root, const EntryCallback& fn) {
  return util::WalkTree(root, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (auto e = fn(FileInfo{w.path, w.rel, w.st})) return e;
    return util::WalkAction::Continue;
  });
}

util::Error WalkSortedFiles(const std::string& root, const EntryCallback& fn) { return collectSorted(root, false, fn); }

util::Error WalkSortedFilesAll(const std::string& root, const EntryCallback& fn) {
  return collectSorted(root, true, fn);
}

void SortFilterLists(std::vector<std::string>& include, std::vector<std::string>& excludeFiles,
                     std::vector<std::string>& excludeDirs) {
  std::sort(include.begin(), include.end());
  std::sort(excludeFiles.begin(), excludeFiles.end());
  std::sort(excludeDirs.begin(), excludeDirs.end());
}

bool PassesFilter(const std::string& rel, const std::vector<std::string>& include,
                  const std::vector<std::string>& excludeFiles, const std::vector<std::string>& excludeDirs) {
  if (!include.empty()) return std::binary_search(include.begin(), include.end(), rel);
  if (std::binary_search(excludeFiles.begin(), excludeFiles.end(), rel)) return false;
  for (const auto& d : excludeDirs) {
    if (rel.compare(0, d.size(), d) == 0) return false;
  }
  return true;
}

util::Result<ContentSource> ClassifyEntry(const std::string& root, const FileInfo& fi, const std::string& linkRoot) {
  (void)root;
  ContentSource src;
  if (S_ISREG(fi.info.st_mode)) {
    src.readPath = fi.path;
    return src;
  }
  if (!S_ISLNK(fi.info.st_mode)) {
    return util::Error::New("Error: " + fi.rel + " is " + kindOf(fi.info.st_mode) +
                            ". Only regular files, folders and links can be packaged");
  }
  // Read from its folder beneath the tree the walk listed, and must be the link it found.
  auto base = walkedBase(fi);
  if (!base.ok()) return base.error();
  auto walked = util::WalkedRoot::Open(*base);
  if (!walked.ok()) return walked.error();
  auto text = walked->ReadLink(fi.rel, fi.info);
  if (!text.ok()) return text.error();
  src.isLink = true;
  src.linkTarget = *text;
  src.rel = fi.rel;
  src.linkBase = *base;
  // Resolved where the user has it: a staged copy of a relative link may lead elsewhere.
  if (!linkRoot.empty()) {
    auto user = util::WalkedRoot::Open(linkRoot);
    if (!user.ok()) return user.error();
    auto dir = user->OpenFolderOf(fi.rel);
    if (!dir.ok() && dir.error().Is<util::ReplacedEntry>()) return dir.error();
    if (dir.ok() && linkTextIn(dir->get(), util::BaseName(fi.rel)) == src.linkTarget) src.linkBase = linkRoot;
  }
  auto target = openLinkTarget(src);
  if (!target.ok()) return target.error();
  return src;
}

util::Result<std::string> DigestOf(const ContentSource& src) {
  if (!src.isLink) {
    auto fd = openRegular(src.readPath);
    if (!fd.ok()) return fd.error();
    return util::FileSHA256Checksum(fd->get());
  }
  auto fd = openLinkTarget(src);
  if (!fd.ok()) return fd.error();
  return util::FileSHA256Checksum(fd->get());
}

namespace {

// Read-ahead limits: the memory held by files read but not yet archived, how far ahead of the
// writer the readers may go, and how much of one large file may wait. Each chunk handed over may
// wake a reader or the writer, so chunks are large: the same memory in fewer, larger pieces.
constexpr size_t CHUNK = 1 << 20;
constexpr size_t AHEAD_BYTES = 4 << 20;
constexpr size_t AHEAD_FILES = 256;
constexpr size_t CHUNKS_PER_FILE = 2;
// Smaller files go through the writer's buffer even where the sink copies in the kernel.
constexpr int64_t MIN_DIRECT = 64 << 10;

unsigned readerThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  // Reading from the page cache and hashing keep up with the compressors on a few cores.
  return std::clamp(n / 2, 1u, 4u);
}

struct Chunk {
  std::unique_ptr<char[]> data;
  size_t cap = 0;
  size_t size = 0;
};

// One entry to archive. The readers fill the fields below the line, under the lock.
struct Job {
  FileInfo fi;
  ContentSource src;
  std::shared_ptr<const util::WalkedRoot> root;  // what a regular file is opened beneath
  bool direct = false;                           // the writer takes the bytes from fd itself
  bool hash = true;
  bool remove = false;  // unlinked once read (TarGzOptions::removeRead)
  // ---
  bool opened = false;    // fd and st are set, or openErr
  bool finished = false;  // every chunk is queued, or readErr
  util::UniqueFd fd;
  struct stat st {};
  std::deque<Chunk> chunks;
  util::Error openErr, readErr;
  std::string digest;
};

// Opens, reads and hashes queued files on its threads, in queue order; the caller takes them
// back in the same order. The file at the head may always go on, so the caller never waits for
// a file that waits for memory.
class ReadAhead {
 public:
  explicit ReadAhead(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    workCv_.notify_all();
    roomCv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  size_t queued() {
    std::lock_guard<std::mutex> lock(mu_);
    return jobs_.size();
  }
  void push(std::unique_ptr<Job> j) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(j));
    }
    workCv_.notify_one();
  }
  // The head, once opened; null when nothing is queued.
  Job* head(bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (jobs_.empty()) return nullptr;
    Job* j = jobs_.front().get();
    if (wait) waitHead(lock, [&] { return j->opened; });
    return j->opened ? j : nullptr;
  }
  bool headFinished() {
    std::lock_guard<std::mutex> lock(mu_);
    return !jobs_.empty() && jobs_.front()->finished;
  }
  // The head's next chunk; false once they are all taken.
  bool next(Chunk& c) {
    std::unique_lock<std::mutex> lock(mu_);
    Job* j = jobs_.front().get();
    waitHead(lock, [&] { return !j->chunks.empty() || j->finished; });
    if (j->chunks.empty()) return false;
    c = std::move(j->chunks.front());
    j->chunks.pop_front();
    buffered_ -= c.size;
    bool waiting = roomWaiters_ > 0;
    lock.unlock();
    if (waiting) roomCv_.notify_all();
    return true;
  }
  void recycle(Chunk&& c) {
    if (c.cap != CHUNK) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (pool_.size() < AHEAD_BYTES / CHUNK + CHUNKS_PER_FILE) pool_.push_back(std::move(c));
  }
  void pop() {
    bool waiting = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.pop_front();
      --taken_;
      // A new head may go on past the memory bound.
      waiting = roomWaiters_ > 0;
    }
    if (waiting) roomCv_.notify_all();
  }

 private:
  // Only the caller waits for the head, and only the head's progress wakes it.
  template <class Pred>
  void waitHead(std::unique_lock<std::mutex>& lock, Pred pred) {
    callerWaits_ = true;
    headCv_.wait(lock, pred);
    callerWaits_ = false;
  }
  // Under the lock: after j changed.
  void changed(const Job& j) {
    if (callerWaits_ && jobs_.front().get() == &j) headCv_.notify_one();
  }

  void run() {
    for (;;) {
      Job* j = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        workCv_.wait(lock, [&] { return stop_ || taken_ < jobs_.size(); });
        if (stop_) return;
        j = jobs_[taken_++].get();
      }
      read(*j);
    }
  }

  void read(Job& j) {
    if (j.src.isLink) {
      auto d = DigestOf(j.src);
      if (j.remove && d.ok()) ::unlink(j.fi.path.c_str());
      std::lock_guard<std::mutex> lock(mu_);
      if (d.ok()) j.digest = *d;
      if (!d.ok()) j.openErr = d.error();
      j.opened = j.finished = true;
      changed(j);
      return;
    }
    // Once finished is set the caller may free j, so nothing of it is read after that.
    const bool direct = j.direct, remove = j.remove;
    struct stat st {};
    auto opened = j.root->OpenFile(j.fi.rel, j.fi.info, &st);
    if (!opened.ok()) st = {};
    {
      std::lock_guard<std::mutex> lock(mu_);
      j.opened = true;
      if (!opened.ok()) j.openErr = opened.error();
      j.st = st;
      if (opened.ok() && direct) j.fd = std::move(*opened);
      if (!opened.ok() || direct) j.finished = true;
      changed(j);
    }
    if (!opened.ok() || direct) return;
    const int fd = opened->get();
    util::Sha256 sha;
    util::Error err;
    int64_t left = st.st_size;
    while (left > 0 && !err) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, CHUNK));
      Chunk c;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++roomWaiters_;
        roomCv_.wait(lock, [&] {
          return stop_ ||
                 (j.chunks.size() < CHUNKS_PER_FILE && (jobs_.front().get() == &j || buffered_ + want <= AHEAD_BYTES));
        });
        --roomWaiters_;
        if (stop_) break;
        buffered_ += want;
        if (want == CHUNK && !pool_.empty()) {
          c = std::move(pool_.back());
          pool_.pop_back();
          c.size = 0;
        }
      }
      if (!c.data) {
        c.data.reset(new char[want]);
        c.cap = want;
      }
      while (c.size < want) {
        ssize_t n = ::read(fd, c.data.get() + c.size, want - c.size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = util::Error::New(std::strerror(errno));
        if (n == 0) err = util::Error::New("file shrank while it was archived");
        if (n <= 0) break;
        c.size += static_cast<size_t>(n);
      }
      if (j.hash) sha.Update(c.data.get(), c.size);
      left -= static_cast<int64_t>(c.size);
      {
        std::lock_guard<std::mutex> lock(mu_);
        buffered_ -= want - c.size;
        if (c.size > 0) j.chunks.push_back(std::move(c));
        changed(j);
      }
    }
    opened->Reset();
    if (remove && !err) ::unlink(j.fi.path.c_str());
    std::string digest = j.hash && !err ? sha.HexFinal() : std::string();
    {
      std::lock_guard<std::mutex> lock(mu_);
      j.readErr = err;
      j.digest = std::move(digest);
      j.finished = true;
      changed(j);
    }
  }

  std::mutex mu_;
  std::condition_variable workCv_;  // a job was queued
  std::condition_variable headCv_;  // the head went on
  std::condition_variable roomCv_;  // memory was freed or the head moved
  bool callerWaits_ = false;
  int roomWaiters_ = 0;
  std::deque<std::unique_ptr<Job>> jobs_;
  size_t taken_ = 0;  // jobs_[0, taken_) have a reader
  size_t buffered_ = 0;
  std::vector<Chunk> pool_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

util::TarHeader MemberHeader(const std::string& rel, const struct stat& st, const ContentSource& src,
                             bool defaultTarHeader, const CopyStamps* stamps) {
  util::TarHeader h;
  h.name = rel;
  h.type = src.isLink ? util::TarType::Symlink : util::TarType::Regular;
  h.mode = st.st_mode & 07777;
  h.size = src.isLink ? 0 : st.st_size;
  h.linkname = src.linkTarget;
  if (!defaultTarHeader) {
    h.mtime = st.st_mtime;
    h.uid = st.st_uid;
    h.gid = st.st_gid;
    if (stamps && !src.isLink) {
      auto it = stamps->find({st.st_dev, st.st_ino});
      if (it != stamps->end()) {
        h.mtime = it->second.mtime;
        h.uid = it->second.uid;
        h.gid = it->second.gid;
      }
    }
    h.uname = userName(static_cast<uid_t>(h.uid));
    h.gname = groupName(static_cast<gid_t>(h.gid));
  }
  return h;
}

namespace {

enum class Pick { Skip, Take };

// The filter CreateTarGz applies to each walked entry; directories are never taken.
Pick pickEntry(const FileInfo& fi, const std::vector<std::string>& include,
               const std::vector<std::string>& excludeFiles, const std::vector<std::string>& excludeDirs, bool log) {
  if (fi.rel.empty()) return Pick::Skip;
  bool isDir = S_ISDIR(fi.info.st_mode);
  if (isDir && fi.rel.rfind(".metadata", 0) != 0) return Pick::Skip;
  bool passes = PassesFilter(fi.rel, include, excludeFiles, excludeDirs);
  if (log && !include.empty() && passes) logging::Log().Debugln("Including ", fi.rel);
  if (log && include.empty() && !passes) logging::Log().Debugln("Excluding ", fi.rel);
  return passes && !isDir ? Pick::Take : Pick::Skip;
}

}  // namespace

util::Result<std::vector<std::string>> ArchivedNames(const std::string& inPath,
                                                     std::vector<std::string>& includeFileList,
                                                     std::vector<std::string>& excludeFileList,
                                                     std::vector<std::string>& excludeDirList,
                                                     const WalkFunc& walkFunc) {
  std::string root = util::AbsPath(inPath);
  if (root.empty()) root = inPath;
  SortFilterLists(includeFileList, excludeFileList, excludeDirList);
  std::vector<std::string> names;
  util::Error err = walkFunc(root, [&](const FileInfo& fi) -> util::Error {
    if (pickEntry(fi, includeFileList, excludeFileList, excludeDirList, false) == Pick::Skip) return {};
    if (S_ISREG(fi.info.st_mode) || S_ISLNK(fi.info.st_mode)) names.push_back(fi.rel);
    return {};
  });
  if (err) return err;
  return names;
}

namespace {

// Where the archive goes: the caller's sink or a file beside outFilePath, with a tar writer on it.
util::Result<std::unique_ptr<util::TarWriter>> openTarWriter(const std::string& outFilePath, bool targz,
                                                             const TarGzOptions& options, bool& copies) {
  util::FileSinkOptions sinkOpts;
  sinkOpts.digest = options.archiveDigest;
  sinkOpts.sync = options.sync;
  auto sink = options.sink ? options.sink() : util::CreateFileSink(outFilePath, targz, sinkOpts);
  if (!sink.ok()) {
    logging::Log().Errorln("Unable to create file", outFilePath + ":", sink.error().Text());
    return sink.error();
  }
  copies = (*sink)->CopiesFiles();
  auto writer = util::TarWriter::Create(std::move(*sink));
  if (!writer.ok()) {
    logging::Log().Errorln("Unable to create file", outFilePath + ":", writer.error().Text());
    return writer.error();
  }
  return writer;
}

// Archives the head of the queue, waiting for it as long as it takes.
util::Error archiveHead(ReadAhead& ahead, util::TarWriter& writer, bool defaultTarHeader, const TarGzOptions& options,
                        DigestList& digests) {
  auto& log = logging::Log();
  Job* j = ahead.head(true);
  const FileInfo& fi = j->fi;
  if (j->openErr) {
    log.Errorln("Error: Unable to open file, ", fi.rel);
    return j->openErr;
  }
  struct stat st = j->src.isLink ? fi.info : j->st;
  // A file read where it lies may have been replaced since the walk: it is still the copy the
  // walk made of it.
  if (!j->src.isLink && options.stamps && options.stamps->count({fi.info.st_dev, fi.info.st_ino})) {
    st.st_dev = fi.info.st_dev;
    st.st_ino = fi.info.st_ino;
  }
  util::TarHeader h = MemberHeader(fi.rel, st, j->src, defaultTarHeader, options.stamps);
  if (j->direct && !options.adopted.empty() && fi.rel == options.adopted) {
    if (auto e = writer.WriteAdopted(h)) {
      log.Errorln("Error: Unable to copy file contents", fi.rel + ":", e.Text());
      return e;
    }
    ahead.pop();
    return {};
  }
  if (j->direct) {
    if (auto e = writer.WriteFile(h, j->fd.get())) {
      log.Errorln("Error: Unable to copy file contents", fi.rel + ":", e.Text());
      return e;
    }
    ahead.pop();
    return {};
  }
  if (auto e = writer.WriteHeader(h)) {
    log.Errorln("Error: Unable to write file info header", fi.rel);
    return e;
  }
  Chunk c;
  while (ahead.next(c)) {
    util::Error e = writer.WriteData(c.data.get(), c.size);
    ahead.recycle(std::move(c));
    c = Chunk();
    if (e) {
      log.Errorln("Error: Unable to copy file contents", fi.rel + ":", e.Text());
      return e;
    }
  }
  if (j->readErr) {
    log.Errorln("Error: Unable to copy file contents", fi.rel + ":", j->readErr.Text());
    return j->readErr;
  }
  // A link has no content in the archive; the manifests hash what it leads to.
  if (options.digests) digests.emplace_back(fi.rel, j->digest);
  ahead.pop();
  return {};
}

}  // namespace

util::Result<TarGzResult> CreateTarGz(const std::string& inPath, const std::string& outFilePath,
                                      std::vector<std::string>& includeFileList,
                                      std::vector<std::string>& excludeFileList,
                                      std::vector<std::string>& excludeDirList, bool targz, bool defaultTarHeader,
                                      const WalkFunc& walkFunc, const std::string& linkRoot,
                                      const TarGzOptions& options) {
  std::string root = util::AbsPath(inPath);
  if (root.empty()) root = inPath;
  bool copies = false;
  auto writer = openTarWriter(outFilePath, targz, options, copies);
  if (!writer.ok()) return writer.error();
  SortFilterLists(includeFileList, excludeFileList, excludeDirList);
  TarGzResult result;
  auto& log = logging::Log();
  std::string linkBase = linkRoot.empty() ? root : util::AbsPath(linkRoot);
  bool removeRead = options.removeRead && linkBase != root && !linkBase.starts_with(root + "/");
  // Regular files are read beneath the folder their path was walked from, checked against the walk.
  std::map<std::string, std::shared_ptr<const util::WalkedRoot>> roots;
  auto rootOf = [&](const FileInfo& fi) -> util::Result<std::shared_ptr<const util::WalkedRoot>> {
    auto base = walkedBase(fi);
    if (!base.ok()) return base.error();
    auto& held = roots[*base];
    if (!held) {
      auto opened = util::WalkedRoot::Open(*base);
      if (!opened.ok()) return opened.error();
      held = std::make_shared<const util::WalkedRoot>(std::move(*opened));
    }
    return held;
  };
  ReadAhead ahead(readerThreads());

  util::Error err = walkFunc(root, [&](const FileInfo& fi) -> util::Error {
    if (pickEntry(fi, includeFileList, excludeFileList, excludeDirList, true) == Pick::Skip) return {};
    auto src = ClassifyEntry(root, fi, linkRoot);
    if (!src.ok()) {
      log.Errorln("Error: Unable to open file, ", fi.rel);
      return src.error();
    }
    auto job = std::make_unique<Job>();
    if (!src->isLink) {
      auto base = rootOf(fi);
      if (!base.ok()) {
        log.Errorln("Error: Unable to open file, ", fi.rel);
        return base.error();
      }
      job->root = std::move(*base);
    }
    job->fi = fi;
    job->src = std::move(*src);
    job->hash = options.digests;
    // Only what lies in the scratch tree: a walk may hand over files that are read where they lie.
    job->remove = removeRead && fi.path.starts_with(root + "/");
    job->direct = copies && !options.digests && !job->src.isLink && fi.info.st_size >= MIN_DIRECT;
    if (!options.adopted.empty() && fi.rel == options.adopted && !job->src.isLink) job->direct = true;
    ahead.push(std::move(job));
    // Files already read go out at once; a full window waits for the head.
    while (ahead.queued() >= AHEAD_FILES || ahead.headFinished()) {
      if (auto e = archiveHead(ahead, **writer, defaultTarHeader, options, result.digests)) return e;
    }
    return {};
  });
  while (!err && ahead.queued() > 0) err = archiveHead(ahead, **writer, defaultTarHeader, options, result.digests);
  if (err) return err;
  if (auto e = (*writer)->Close()) {
    log.Errorln("Unable to create file", outFilePath + ":", e.Text());
    return e;
  }
  result.archiveSha256 = (*writer)->Sha256Hex();
  return result;
}

util::Error CreateTarGzLinux(const std::string& inPath, const std::string& outFilePath, bool targz) {
  auto& log = logging::Log();
  log.Debugln("Timestamp before creating final package:", util::NowMillis());
  std::string list;
  util::Error err = util::WalkTree(inPath, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (w.rel.empty()) return util::WalkAction::Continue;
    list += w.rel;
    list.push_back('\0');
    return util::WalkAction::Continue;
  });
  if (err) {
    log.Errorln("Could not retrieve files for tar args.");
    return err;
  }
  if (util::LookPath("tar").empty()) return util::Error::New("exec: \"tar\": executable file not found in $PATH");
  auto tmp = util::TempPathBeside(outFilePath);
  if (!tmp.ok()) return tmp.error();
  std::string absTmp = util::AbsPath(tmp->path());
  util::ProcessOptions o;
  o.cwd = inPath;
  o.input = list;
  o.out = util::Stdio::Discard;
  // Names come on standard input, NUL-separated and verbatim, so none can read as an option.
  auto r = util::RunProcessChecked(
      {"tar", targz ? "-czf" : "-cf", absTmp, "--null", "--verbatim-files-from", "--no-recursion", "-T", "-"}, o);
  // The scratch name is created 0600; the package gets the mode of the one it replaces, or an
  // ordinary file's, as on the other road.
  if (r.ok()) {
    if (util::Error e = util::ReplaceKeepingMode(absTmp, outFilePath)) {
      const auto* failed = e.As<util::ReplaceError>();
      const bool mode = !failed || failed->step() == util::ReplaceError::Step::Mode;
      r = !failed ? e
                  : util::Error::New((mode ? "chmod " + absTmp : "rename " + absTmp + " " + outFilePath) + ": " +
                                     std::strerror(failed->code()));
    }
  }
  if (!r.ok()) ::unlink(absTmp.c_str());
  log.Debugln("Timestamp after creating final package:", util::NowMillis());
  return r.ok() ? util::Error() : r.error();
}

}  // namespace zarn::packaging
