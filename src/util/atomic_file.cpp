/*
 * Replaces user files in one step: data goes to a temporary file beside the target, and a rename
 * puts it in place once writing has succeeded. AtomicFile covers the whole path from Create()
 * through Write() to Commit(), while ReplaceKeepingMode does the last part for writers with a
 * temporary file of their own. TempName makes and registers the temporary names, and SignalGate
 * brackets the steps that must not be split. The hooks behind tracking and gating are process-wide
 * and null until installed, so they belong in place before the first temporary file is made.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <climits>
#include <mutex>

namespace zarn::util {
namespace {

Error errnoError(int err, const std::string& what) {
  return Error::New("Error: " + std::string(std::strerror(err)) + ". " + what);
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The clean-up may run in another working directory.
std::string absolute(const std::string& path) {
  char wd[PATH_MAX];
  if (path[0] == '/' || !::getcwd(wd, sizeof wd)) return path;
  return std::string(wd) + "/" + path;
}

// ".<name>.tmp-XXXXXX" beside path. A name that leaves no room for the 12 bytes around it is cut,
// at a character's start, to fit the folder's longest name: every name the folder takes can
// then be written. A name too long for the folder itself stays whole, for the folder to refuse.
std::string templateBeside(const std::string& path) {
  constexpr size_t AROUND = 12;  // "." and ".tmp-XXXXXX"
  const std::string dir = dirOf(path);
  std::string name = baseOf(path);
  const long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  const size_t limit = max > long(AROUND) ? size_t(max) : size_t(NAME_MAX);
  if (name.size() <= limit && name.size() + AROUND > limit) {
    // With a limit of 255, a 250-byte name would need 262 bytes, so keep starts at 243 and the
    // whole comes to exactly 255. UTF-8 continuation bytes have the form 10xxxxxx; keep steps back
    // while the first byte dropped is one, so no character is split.
    size_t keep = limit - AROUND;
    while (keep > 1 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return dir + "/." + name + ".tmp-XXXXXX";
}

std::atomic<TempTrackAdd> g_add{nullptr};
std::atomic<TempTrackRemove> g_remove{nullptr};
std::atomic<SignalGateHook> g_gateEnter{nullptr};
std::atomic<SignalGateHook> g_gateLeave{nullptr};
std::atomic<int (*)(const char*, mode_t)> g_chmod{&::chmod};
std::atomic<void (*)(const std::string&)> g_tempMade{nullptr};

}  // namespace

// Remove is stored before add: a thread that gets an id from the new add then also finds the
// remove that takes it back.
void SetTempTrackHooks(TempTrackAdd add, TempTrackRemove remove) {
  g_remove = remove;
  g_add = add;
}

void SetSignalGateHooks(SignalGateHook enter, SignalGateHook leave) {
  g_gateLeave = leave;
  g_gateEnter = enter;
}

SignalGate::SignalGate() {
  if (SignalGateHook enter = g_gateEnter) enter();
}

SignalGate::~SignalGate() {
  if (SignalGateHook leave = g_gateLeave) leave();
}

int RenameIntoPlace(const std::string& from, const std::string& to) {
  SignalGate gate;
  return ::rename(from.c_str(), to.c_str());
}

int SwapIntoPlace(const std::string& from, const std::string& to) {
  SignalGate gate;
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
}

std::string ReplaceError::Text() const {
  std::string cause = std::strerror(code_);
  if (step_ == Step::Mode) return "Error: " + cause + ". Unable to set the mode of " + tmp_;
  return "Error: " + cause + ". Unable to rename " + tmp_ + " to " + path_;
}

// The mode is set while the file still has its temporary name, so path never shows the new content
// with other permissions.
Error ReplaceKeepingMode(const std::string& tmp, const std::string& path, mode_t mode) {
  const mode_t bits = ReplacingMode(path, mode);
  struct stat st {};
  if (g_chmod.load()(tmp.c_str(), bits) != 0)
    return Error::Make<ReplaceError>(ReplaceError::Step::Mode, errno, tmp, path);
  // A file system may take a mode it cannot keep.
  if (::lstat(tmp.c_str(), &st) != 0) return Error::Make<ReplaceError>(ReplaceError::Step::Mode, errno, tmp, path);
  // No call has failed here, so errno says nothing and EPERM is given as the cause. The mask takes
  // in the set-id and sticky bits too, so a stray one counts as a mismatch.
  if ((st.st_mode & 07777) != bits) return Error::Make<ReplaceError>(ReplaceError::Step::Mode, EPERM, tmp, path);
  if (RenameIntoPlace(tmp, path) != 0) return Error::Make<ReplaceError>(ReplaceError::Step::Rename, errno, tmp, path);
  return {};
}

void SetReplaceChmodForTesting(int (*chmodFn)(const char*, mode_t)) { g_chmod.store(chmodFn ? chmodFn : &::chmod); }

TrackedTemp::TrackedTemp(const std::string& path) {
  if (TempTrackAdd add = g_add) id_ = add(path);
}

// The path tracked so far is given up first, then the id changes hands; zeroing the source keeps
// its destructor from removing the same id again.
TrackedTemp& TrackedTemp::operator=(TrackedTemp&& o) noexcept {
  if (this != &o) {
    Done();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void TrackedTemp::Done() {
  if (id_ == 0) return;
  if (TempTrackRemove remove = g_remove) remove(id_);
  id_ = 0;
}

void SetTempMadeHookForTesting(void (*hook)(const std::string& path)) { g_tempMade = hook; }

// fn makes the name and returns it, or returns "" with errno set.
template <class Make>
TempName TempName::make(Make&& fn) {
  TempName t;
  int err = 0;
  {
    SignalGate gate;
    std::string made = fn();
    if (made.empty()) {
      // Kept aside because the gate's leave hook runs at the end of this block and may change
      // errno.
      err = errno;
    } else {
      t.track_ = TrackedTemp(absolute(made));
      t.path_ = std::move(made);
    }
  }
  if (err != 0) {
    errno = err;
    return t;
  }
  if (auto hook = g_tempMade.load()) hook(t.path_);
  return t;
}

TempName& TempName::operator=(TempName&& o) noexcept {
  if (this != &o) {
    track_ = std::move(o.track_);
    path_ = std::exchange(o.path_, std::string());
  }
  return *this;
}

// mkostemp writes the letters it chose into tmpl, which is why the buffer is returned as the name.
// Without fd the descriptor closes on return and the empty file remains, holding the name.
TempName TempName::FileBeside(const std::string& path, UniqueFd* fd) {
  return make([&]() -> std::string {
    std::string tmpl = templateBeside(path);
    UniqueFd made(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!made.valid()) return "";
    if (fd) *fd = std::move(made);
    return tmpl;
  });
}

TempName TempName::FolderBeside(const std::string& path) { return Folder(templateBeside(path)); }

TempName TempName::Folder(std::string tmpl) {
  return make([&]() -> std::string { return ::mkdtemp(tmpl.data()) ? tmpl : std::string(); });
}

// O_EXCL makes an existing path fail with EEXIST, so a file that was there before is never tracked
// as temporary.
TempName TempName::NewFile(const std::string& path, int flags, mode_t mode, UniqueFd* fd) {
  return make([&]() -> std::string {
    UniqueFd made(::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!made.valid()) return "";
    if (fd) *fd = std::move(made);
    return path;
  });
}

TempName TempName::NewFolder(const std::string& path, mode_t mode) {
  return make([&]() -> std::string { return ::mkdir(path.c_str(), mode) == 0 ? path : std::string(); });
}

// umask(2) can be read only by setting it. The mutex keeps two callers apart: otherwise the second
// could read the first one's 0022 and restore that for good.
mode_t CurrentUmask() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  mode_t m = ::umask(0022);
  ::umask(m);
  return m;
}

// With mode 0666 and an old file of 0640 the result is 0640; with mode 0600 and an old 0644 it is
// 0600. With nothing there and a mask of 0022, 0666 gives 0644.
mode_t ReplacingMode(const std::string& path, mode_t mode) {
  struct stat st {};
  // A link is replaced, not its target: what replaces it is a new file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return mode & ~CurrentUmask();
  mode_t kept = st.st_mode & 0777;
  if ((mode & 0077) == 0) kept &= 0700;
  return kept;
}

Result<TempName> TempPathBeside(const std::string& path) {
  TempName tmp = TempName::FileBeside(path);
  if (!tmp.ok()) return errnoError(errno, "Unable to create temporary file beside " + path);
  return tmp;
}

int OpenEmptied(const std::string& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, mode));
  if (!fd.valid()) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0)) {
    int e = errno;
    fd.Reset();
    errno = e;
    return -1;
  }
  return fd.Release();
}

Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(const std::string& path, mode_t mode) {
  const mode_t bits = ReplacingMode(path, mode);
  UniqueFd fd;
  TempName tmp = TempName::FileBeside(path, &fd);
  if (!tmp.ok()) return errnoError(errno, "Unable to create " + path);
  // fchmod ignores the process mask, so the file gets exactly these bits in place of mkostemp's
  // 0600. On failure the file is unlinked here, because a TempName only stops tracking when it
  // ends.
  if (::fchmod(fd.get(), bits) != 0) {
    int e = errno;
    fd.Reset();
    ::unlink(tmp.path().c_str());
    return errnoError(e, "Unable to create " + path);
  }
  return std::unique_ptr<AtomicFile>(new AtomicFile(path, std::move(tmp), std::move(fd)));
}

// The file is unlinked before its tracking ends, so the registry knows of it until it is gone.
AtomicFile::~AtomicFile() {
  fd_.Reset();
  if (!committed_) ::unlink(tmp_.path().c_str());
  tmp_.Done();
}

// A short write moves on by what was taken: 4 of 10 bytes leaves p 4 further and 6 to go. The
// first failure stays in sticky_, and Commit() returns it too, so a file with a gap is not renamed
// into place.
Error AtomicFile::Write(const void* data, size_t size) {
  if (sticky_) return sticky_;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_.get(), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      sticky_ = errnoError(errno, "Unable to write to " + path_);
      return sticky_;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Error AtomicFile::Commit(bool sync) {
  if (sticky_) return sticky_;
  if (committed_) return {};
  if (sync && ::fsync(fd_.get()) != 0) {
    sticky_ = errnoError(errno, "Unable to write to " + path_);
    return sticky_;
  }
  // Some file systems report a failed write only at close, so this comes before the rename.
  if (Error closed = fd_.Close()) {
    sticky_ = Error::New("Error: " + closed.Text() + ". Unable to write to " + path_);
    return sticky_;
  }
  {
    // The rename, committed_ and the end of tracking share one gate, so an ending signal does not
    // fall between them.
    SignalGate gate;
    if (::rename(tmp_.path().c_str(), path_.c_str()) != 0) {
      sticky_ = errnoError(errno, "Unable to rename " + tmp_.path() + " to " + path_);
      return sticky_;
    }
    committed_ = true;
    tmp_.Done();
  }
  if (!sync) return {};
  // The rename itself reaches the disk only with its folder.
  UniqueFd dir(::open(dirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  auto f = AtomicFile::Create(path, mode);
  if (!f.ok()) return f.error();
  if (auto err = (*f)->Write(data)) return err;
  return (*f)->Commit(sync);
}

}  // namespace zarn::util
