#pragma once
// An advisory lock on "<target>.lock" for one read-change-write of a file that several runs of the
// tool rewrite (the configuration, the known-hosts file). Exclusive between processes and between
// threads of one process alike (each Take opens its own descriptor); never taken twice by one
// thread at once, which would wait for itself.
#include <memory>
#include <string>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace zarn::util {

class FileLock {
 public:
  // Waits until the lock is held. Only a regular file is locked; whatever else stands at the
  // lock's name is an error ("lock <path>.lock: <reason>").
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

}  // namespace zarn::util
