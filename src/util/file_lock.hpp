#pragma once
// An advisory lock on "<target>.lock" for one read-change-write of a file that several runs of the
// tool rewrite (the configuration, the known-hosts file). Exclusive between processes and between
// threads of one process alike (each Take opens its own descriptor); never taken twice by one
// thread at once, which would wait for itself.
#include <chrono>
#include <memory>
#include <string>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace zarn::util {

// How long Take waits for a lock that another run holds: a run stopped while holding it (Ctrl-Z)
// must not hold up every other run for good.
inline constexpr std::chrono::milliseconds LOCK_WAIT = std::chrono::seconds(10);

class FileLock {
 public:
  // Waits until the lock is held, for LOCK_WAIT at most; a lock still held by another run then is
  // an error ("lock <path>.lock: held by another run for more than 10 seconds"). Only a regular
  // file is locked; whatever else stands at the lock's name is an error ("lock <path>.lock:
  // <reason>").
  static Result<std::unique_ptr<FileLock>> Take(const std::string& target);
  // The lock file is removed while still held, then closed.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  FileLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
  bool held_ = false;
};

// Tests shorten the wait of the locks taken afterwards; 0: LOCK_WAIT.
void SetLockWaitForTest(std::chrono::milliseconds wait);

}  // namespace zarn::util
