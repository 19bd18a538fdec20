#pragma once
// File routines of the packaging code: copies, moves, small writes, sizes, temporary folders and
// the lexical tree walk. Errors are values in the form "Error: <cause>. <what failed> <path>";
// none of these routines logs or ends the program (AbsPath prints its one line).
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"
#include "util/text.hpp"

namespace zarn::util {

// One visited entry: path is root joined with rel ("" for the root); st from lstat; dirFd is the
// folder that holds it as the walk opened it, open only during the call for this entry
// (AT_FDCWD for the root).
struct WalkInfo {
  std::string path;
  std::string rel;
  struct stat st {};
  int dirFd = AT_FDCWD;
};
enum class WalkAction { Continue, SkipDir };
using WalkFn = std::function<Result<WalkAction>(const WalkInfo&)>;

// Visits root, then each directory's entries in ascending byte order of their names, depth
// first, a directory before its contents; links are never followed. Each directory is opened
// below its parent without following a link and must be the one its status was taken of, so
// that every entry visited lies inside root (else "Error: <rel> changed after it was listed in
// <root>: ..."). An error from fn or from reading the tree ends the walk and is returned. The
// walk holds a bounded number of descriptors whatever the depth of the tree, and opens a folder
// at most twice: on the way down, and on the way back up as ".." of its child, where it must
// still be the folder listed.
Error WalkTree(const std::string& root, const WalkFn& fn);
// The text of the link the walk is visiting, read with readlinkat from w.dirFd during the call
// for w; it must still be the link the walk found, else "Error: <rel> changed after it was
// listed in <root>: ...".
Result<std::string> ReadWalkedLink(const WalkInfo& w, const std::string& root);

// openat(dirFd, rel, flags) without following a link in any component of rel and without
// leaving dirFd (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, else a chain of openat);
// rel is relative, without ".." components. Returns the descriptor (O_CLOEXEC), or -1
// with errno set: ELOOP, ENOTDIR or EXDEV where a link or a non-folder stands in the way.
int OpenBeneath(int dirFd, const std::string& rel, int flags);
// The names in the open folder fd (which stays open), sorted, without "." and ".."; dir names
// it in the error.
Result<std::vector<std::string>> ReadFolderNames(int fd, const std::string& dir);
// "Error: <rel> changed after it was listed in <root>: it was replaced, or a folder above it by
// a link. Only the entries listed can be read"; a ReplacedEntry.
Error ReplacedEntryError(const std::string& rel, const std::string& root);
class ReplacedEntry : public ErrorInfo {
 public:
  explicit ReplacedEntry(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};
// Makes OpenBeneath use the chain of openat, as where openat2 is missing.
void SetOpenBeneathChainForTesting(bool chain);
// How many times the walks of this process have opened a folder, on the way down and back up.
uint64_t WalkFolderOpensForTesting();

// The root of a walk held open, so that what the walk found is read again beneath it: nothing
// outside the tree can take the place of an entry, whatever changes after the walk.
class WalkedRoot {
 public:
  // "open <root>: <reason>" on failure.
  static Result<WalkedRoot> Open(const std::string& root);
  // Opens the regular file the walk found at rel (with status walked) for reading without
  // blocking on a FIFO, beneath the root; it must still be that file (device and inode), its
  // status then goes to *now. Errors: "open <root>/<rel>: <reason>", or "Error: <rel> changed
  // after it was listed in <root>: ..." when it or a folder above it was replaced.
  Result<UniqueFd> OpenFile(const std::string& rel, const struct stat& walked, struct stat* now = nullptr) const;
  // The folder that holds rel, opened beneath the root (O_PATH; the root itself for a name at the
  // top). Errors: "Error: <rel> changed after it was listed in <root>: ..." where a link or a
  // non-folder stands in the way, else "Error: <cause>. Unable to read directory <folder>".
  Result<UniqueFd> OpenFolderOf(const std::string& rel) const;
  // The text of the link the walk found at rel (status walked), read with readlinkat from its
  // folder opened beneath the root; errors as OpenFolderOf's, and the "changed" one when it is
  // no longer that link.
  Result<std::string> ReadLink(const std::string& rel, const struct stat& walked) const;
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  WalkedRoot(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

// Copies one file's content (links followed) to targetFile, created 0666 before the mask.
// The source is checked first (it must exist and be a regular file, and must not be the target);
// the copy is written beside the target and renamed onto it, so a failed copy leaves the old
// target in place.
Error CopyFile(const std::string& srcFile, const std::string& targetFile);

// Copies a tree: directories with their modes, every other entry through CopyFile, entries whose
// base name is in excludeList skipped. Built beside targetFolder and renamed onto it (an old
// target tree is replaced only when the copy succeeded).
Error CopyFolder(const std::string& srcFolder, const std::string& targetFolder,
                 const Hashset<std::string>& excludeList);

// Moves every non-directory entry of srcFolder to the same relative path under the existing
// targetFolder (by rename), recreating directories; excludeList may be null.
Error MoveFiles(const std::string& srcFolder, const std::string& targetFolder, const Hashset<std::string>* excludeList);

// Renames src to target when src exists (lstat); a missing src is no error.
Error MoveFile(const std::string& src, const std::string& target);

// Writes data to file (0666 before the mask) beside it and renames it into place.
// Errors: "Unable to create <file>.\n Error: <e>" / "Unable to write to <file>.\n Error: <e>".
Error CreateAndWrite(const std::string& file, std::string_view data);

// Removes dir/<name> for each name; failures are ignored.
void CleanupFiles(const std::string& dir, const std::vector<std::string>& files);

// Removes every entry of dir (dir stays); the first failure is returned.
Error RemoveContents(const std::string& dir);

// Removes path with everything below it; a missing path is no error.
Error RemoveAll(const std::string& path);

// Creates dir with its parents (0755) when it does not exist.
Error CreateDirIfNotExist(const std::string& dir);

// Sum of the sizes of all non-directory entries (links count their own size).
Result<int64_t> DirSize(const std::string& path);
// Size by stat (links followed).
Result<int64_t> StatSize(const std::string& f);
// Size of the opened file.
Result<int64_t> FileSize(const std::string& filepath);

// Absolute, cleaned path; "" stays "". Prints "Unable to get absolute path of  <file>" and
// returns "" when the current directory cannot be read.
std::string AbsPath(const std::string& file);
// Lexical clean-up of a path ("." and ".." segments, doubled slashes).
std::string CleanPath(const std::string& path);
std::string JoinPath(const std::string& a, const std::string& b);
std::string BaseName(const std::string& path);
std::string DirName(const std::string& path);

// The system temporary directory: $TMPDIR, else "/tmp".
std::string TempDir();
// A new private (0700) directory in TempDir() named prefix + random characters, given by its
// absolute path. It is in the clean-up registry from the moment it exists until the TempName
// ends: the caller registers its own removal while holding it.
Result<TempName> MakeTempDir(const std::string& prefix);

// The current directory, or an error.
Result<std::string> Getwd();

// The one place that changes the process's working directory: Save() remembers the current
// folder, Change() moves into another (as often as needed), and the destructor always changes
// back to the remembered folder, unless Release() gave that up. A failed change back is ignored:
// it runs on every return path, where nothing could report it.
class WorkingDir {
 public:
  static Result<WorkingDir> Save();
  WorkingDir() = default;  // remembers nothing, changes nothing back
  WorkingDir(WorkingDir&& other) noexcept;
  WorkingDir& operator=(WorkingDir&& other) noexcept;
  WorkingDir(const WorkingDir&) = delete;
  ~WorkingDir();
  // "chdir <dir>: <cause>" on failure; the working directory is then unchanged.
  Error Change(const std::string& dir);
  // Changes back to the saved directory now, so that a failure can be told: "chdir <dir>:
  // <cause>". The destructor does not try again.
  Error Restore();
  // Stay where the last Change() went.
  void Release() { restore_ = false; }
  const std::string& saved() const { return saved_; }

 private:
  explicit WorkingDir(std::string saved) : saved_(std::move(saved)), restore_(true) {}
  std::string saved_;
  bool restore_ = false;
};

int64_t NowMillis();

// The local time now in strftime form (time stamps in work-folder and file names).
std::string LocalTime(const char* format);

// How OpenRegularFile opens: the text that follows a refusal of the kind or size, and the rules.
struct OpenRegularOptions {
  std::string what{};
  bool directoryApart = false;  // a folder "is a directory" rather than "not a regular file"
  bool noFollow = false;        // a link in place of the file is refused (open fails with ELOOP)
  int64_t maxBytes = 0;         // larger files are refused before a byte is read (0: no bound)
  std::string limitText{};      // maxBytes as the user reads it
};

// Why OpenRegularFile failed, for callers that word it their own way. Text(): "open <path>:
// <reason>" (Open), "read <path>: <reason>" (Status), "read <path>: is a directory" or "not a
// regular file" (Kind) and "read <path>: larger than <limitText>" (Size), the last two followed
// by "; " and `what`.
class OpenRegularError : public ErrorInfo {
 public:
  enum class Step { Open, Status, Kind, Size };
  OpenRegularError(Step step, int code, mode_t mode, std::string path, const OpenRegularOptions& opts)
      : step_(step),
        code_(code),
        mode_(mode),
        path_(std::move(path)),
        what_(opts.what),
        limitText_(opts.limitText),
        directoryApart_(opts.directoryApart) {}
  Step step() const { return step_; }
  int code() const { return code_; }     // errno of Open and Status
  mode_t mode() const { return mode_; }  // of what was opened, for Kind
  std::string Text() const override;

 private:
  Step step_;
  int code_;
  mode_t mode_;
  std::string path_, what_, limitText_;
  bool directoryApart_;
};

// The one open of a regular file for reading: without blocking on a FIFO and without reading a
// byte (the descriptor blocks again once open); its status goes to *status. Errors are an
// OpenRegularError.
Result<UniqueFd> OpenRegularFile(const std::string& path, const OpenRegularOptions& opts,
                                 struct stat* status = nullptr);

// Reads a regular file whole without blocking on a FIFO (OpenRegularFile). Errors: "open <path>:
// <reason>", or "read <path>: " and "is a directory", "not a regular file", "larger than
// <limitText>" (a maxBytes of 0: no bound) or the system's reason; `what` follows a refusal of
// the kind or size.
Result<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes, const std::string& limitText,
                                    const std::string& what, bool directoryApart);
// ReadRegularFile with the rules of opts (noFollow among them).
Result<std::string> ReadRegularFile(const std::string& path, const OpenRegularOptions& opts);
// The whole of fd, opened for reading at path (for the texts) without blocking: the checks of
// OpenRegularFile on what it is, then its bytes, as ReadRegularFile reads them.
Result<std::string> ReadOpenedRegularFile(UniqueFd fd, const std::string& path, const OpenRegularOptions& opts);

}  // namespace zarn::util
