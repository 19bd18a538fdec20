#pragma once
// A private temporary folder for one test, removed with everything in it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "util/files.hpp"

namespace zarn::testing {

class TestDir {
 public:
  TestDir() {
    auto d = util::MakeTempDir("zarn-test-");
    path_ = d.ok() ? d->path() : std::string("/tmp/zarn-test-failed");
  }
  ~TestDir() { (void)util::RemoveAll(path_); }  // tidying up only
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file, creating its parent folders.
  std::string write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::string p = path_ + "/" + rel;
    EXPECT_FALSE(util::CreateDirIfNotExist(util::DirName(p)));
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Files larger than limit bytes cannot be written while it lives: a disk that fills up.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace zarn::testing
