#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarn::util {
namespace {

Error lockError(const std::string& path, int err) { return Error::New("lock " + path + ": " + std::strerror(err)); }

}  // namespace

// The lock file is removed while it is still held; a run that waited on the removed file sees that
// the name no longer leads to it and locks the file now there, so at most one run holds the lock
// that the name leads to. One left by an ended run is taken over as it is.
Result<std::unique_ptr<FileLock>> FileLock::Take(const std::string& target) {
  const std::string path = target + ".lock";
  for (;;) {
    // Without waiting on whatever else stands there: only a regular file is locked.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.valid()) return lockError(path, errno);
    std::unique_ptr<FileLock> lock(new FileLock(path, std::move(fd)));
    const int locked = lock->fd_.get();
    struct stat held {};
    if (::fstat(locked, &held) != 0) return lockError(path, errno);
    if (!S_ISREG(held.st_mode)) return Error::New("lock " + path + ": not a regular file");
    while (::flock(locked, LOCK_EX) != 0) {
      if (errno != EINTR) return lockError(path, errno);
    }
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      lock->held_ = true;
      return lock;
    }
  }
}

FileLock::~FileLock() {
  if (held_) ::unlink(path_.c_str());
}

}  // namespace zarn::util
