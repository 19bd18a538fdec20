#pragma once
// Files the tool writes for the user: written to a temporary file beside the target and renamed
// into place on Commit(), so a failed or interrupted write never leaves a truncated target.
// Every write, flush and close is checked.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace zarn::util {

// Temporary files beside a target live until renamed or removed. A clean-up registry above util
// installs these hooks to remove the ones still there when the process is ended; without hooks
// tracking does nothing.
using TempTrackAdd = uint64_t (*)(const std::string& path);
using TempTrackRemove = void (*)(uint64_t id);
void SetTempTrackHooks(TempTrackAdd add, TempTrackRemove remove);

// Tracks one temporary path for its lifetime (or until Done()).
class TrackedTemp {
 public:
  TrackedTemp() = default;
  explicit TrackedTemp(const std::string& path);
  ~TrackedTemp() { Done(); }
  TrackedTemp(TrackedTemp&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  TrackedTemp& operator=(TrackedTemp&& o) noexcept;
  TrackedTemp(const TrackedTemp&) = delete;
  TrackedTemp& operator=(const TrackedTemp&) = delete;
  void Done();

 private:
  uint64_t id_ = 0;
};

// A short step that an ending signal must not cut in two: a rename into place, or a temporary file
// created and tracked. The signal watcher above util installs the hooks: once it has taken a
// signal, entering never returns (the process is being ended). Without hooks it does nothing.
using SignalGateHook = void (*)();
void SetSignalGateHooks(SignalGateHook enter, SignalGateHook leave);
class SignalGate {
 public:
  SignalGate();
  ~SignalGate();
  SignalGate(const SignalGate&) = delete;
  SignalGate& operator=(const SignalGate&) = delete;
};

// A temporary name the tool makes beside a user's file, in a user's folder or in TMPDIR, made
// and tracked inside one SignalGate: an ending signal at any moment finds it either not made yet
// or in the clean-up registry. It stays tracked until Done() (renamed into place, or owned by another
// clean-up) or its end; removing it otherwise is its owner's part.
class TempName {
 public:
  TempName() = default;
  TempName(TempName&& o) noexcept : path_(std::exchange(o.path_, std::string())), track_(std::move(o.track_)) {}
  TempName& operator=(TempName&& o) noexcept;
  // An empty 0600 file ".<name>.tmp-XXXXXX" beside path; fd, when given, gets it open for
  // reading and writing (close-on-exec). <name> is path's file name, its end cut off when the
  // whole would not fit the folder's longest name.
  static TempName FileBeside(const std::string& path, UniqueFd* fd = nullptr);
  // A new 0700 folder ".<name>.tmp-XXXXXX" beside path, named as FileBeside names its file.
  static TempName FolderBeside(const std::string& path);
  // A new 0700 folder from tmpl, whose name ends in "XXXXXX" (as mkdtemp(3)).
  static TempName Folder(std::string tmpl);
  // path itself as a new file: open(2) with O_CREAT, O_EXCL and O_CLOEXEC added to flags.
  static TempName NewFile(const std::string& path, int flags, mode_t mode, UniqueFd* fd = nullptr);
  // path itself as a new folder: mkdir(2) with mode.
  static TempName NewFolder(const std::string& path, mode_t mode);
  // False when the name could not be made; errno says why.
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  void Done() { track_.Done(); }

 private:
  template <class Make>
  static TempName make(Make&& fn);
  std::string path_;
  TrackedTemp track_;
};

// Called with each TempName once it is made and tracked, outside any SignalGate, so that a test
// can end the process at that very moment. Null (the default): nothing is called.
void SetTempMadeHookForTesting(void (*hook)(const std::string& path));

// rename(2) inside a SignalGate, so that an interrupted run never puts a file in place after its
// clean-up began. Returns what rename returns; errno is kept.
int RenameIntoPlace(const std::string& from, const std::string& to);
// Puts from in place of an existing to in one step, inside a SignalGate: to's old entry is then
// at from. Returns what renameat2(2) with RENAME_EXCHANGE returns; errno is kept (ENOENT: no to).
int SwapIntoPlace(const std::string& from, const std::string& to);

// Why ReplaceKeepingMode failed: the step and its errno value.
class ReplaceError : public ErrorInfo {
 public:
  enum class Step { Mode, Rename };
  ReplaceError(Step step, int code, std::string tmp, std::string path)
      : step_(step), code_(code), tmp_(std::move(tmp)), path_(std::move(path)) {}
  Step step() const { return step_; }
  int code() const { return code_; }
  // "Error: <cause>. Unable to set the mode of <tmp>" or "Error: <cause>. Unable to rename <tmp>
  // to <path>".
  std::string Text() const override;

 private:
  Step step_;
  int code_;
  std::string tmp_, path_;
};

// Puts the finished file tmp in place of path with ReplacingMode(path, mode): the mode is set and
// read back, then tmp is renamed (RenameIntoPlace). On failure (a ReplaceError) path is left as
// it was and tmp stays for the caller to remove.
Error ReplaceKeepingMode(const std::string& tmp, const std::string& path, mode_t mode = 0666);
// Makes ReplaceKeepingMode set modes with chmodFn (null: chmod(2)).
void SetReplaceChmodForTesting(int (*chmodFn)(const char*, mode_t));

// The permission bits of a file that replaces path: those of the regular file there now, so that
// replacing a file never widens who may read it; else (nothing there, a link, anything but a
// file) mode less the process's file-creation mask. A secret's mode (nothing for group and
// others, such as 0600) takes nothing for them from the old file either.
mode_t ReplacingMode(const std::string& path, mode_t mode);

class AtomicFile {
 public:
  // The temporary file gets ReplacingMode(path, mode) (mode: 0666 for ordinary files, 0600 for
  // secrets and keys).
  static Result<std::unique_ptr<AtomicFile>> Create(const std::string& path, mode_t mode = 0666);
  ~AtomicFile();  // removes the temporary file unless committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  Error Write(const void* data, size_t size);
  Error Write(std::string_view data) { return Write(data.data(), data.size()); }
  // fsyncs, closes and renames onto the target. Errors are returned and the target is untouched.
  // Without sync, for a scratch file that a later synced file carries, neither the file nor its
  // folder waits for the disk.
  Error Commit(bool sync = true);
  const std::string& path() const { return path_; }
  const std::string& tempPath() const { return tmp_.path(); }
  int fd() const { return fd_.get(); }

 private:
  AtomicFile(std::string path, TempName tmp, UniqueFd fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
  std::string path_;
  TempName tmp_;
  UniqueFd fd_;
  bool committed_ = false;
  Error sticky_;
};

// TempName::FileBeside(path), for writers that need a path of their own (a gzip writer) before
// the caller renames it onto path.
Result<TempName> TempPathBeside(const std::string& path);

// Opens path for writing from its start, with O_CREAT and O_CLOEXEC added to flags. An empty
// file is not truncated: on ext4 that marks it to be flushed in full when it is closed, which
// for a scratch file of hundreds of MiB is a disk write its removal would have saved.
// Returns the descriptor, or -1 with errno set.
int OpenEmptied(const std::string& path, int flags, mode_t mode);

// Writes data to path through an AtomicFile (see Commit for sync).
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0666, bool sync = true);

// The process's file-creation mask, read without changing it for long.
mode_t CurrentUmask();

}  // namespace zarn::util
