#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace zarn::util {
namespace {

using std::chrono::milliseconds;

std::atomic<milliseconds::rep> g_waitForTest{0};

Error lockError(const std::string& path, int err) { return Error::New("lock " + path + ": " + std::strerror(err)); }

std::string waitText(milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " seconds";
  return std::to_string(wait.count()) + " ms";
}

// flock has no timed form: tried without blocking, with a pause between tries that grows up to a
// tenth of a second, so that a lock let go is taken soon and a held one costs next to nothing.
Error lockBefore(int fd, const std::string& path, std::chrono::steady_clock::time_point deadline, milliseconds wait) {
  milliseconds pause(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return lockError(path, errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Error::New("lock " + path + ": held by another run for more than " + waitText(wait));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds(100));
  }
  return {};
}

}  // namespace

void SetLockWaitForTest(milliseconds wait) { g_waitForTest = wait.count(); }

// The lock file is removed while it is still held; a run that waited on the removed file sees that
// the name no longer leads to it and locks the file now there, so at most one run holds the lock
// that the name leads to. One left by an ended run is taken over as it is.
Result<std::unique_ptr<FileLock>> FileLock::Take(const std::string& target) {
  const std::string path = target + ".lock";
  const milliseconds wait = g_waitForTest > 0 ? milliseconds(g_waitForTest.load()) : LOCK_WAIT;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Without waiting on whatever else stands there: only a regular file is locked.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.valid()) return lockError(path, errno);
    std::unique_ptr<FileLock> lock(new FileLock(path, std::move(fd)));
    const int locked = lock->fd_.get();
    struct stat held {};
    if (::fstat(locked, &held) != 0) return lockError(path, errno);
    if (!S_ISREG(held.st_mode)) return Error::New("lock " + path + ": not a regular file");
    if (Error err = lockBefore(locked, path, deadline, wait)) return err;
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
