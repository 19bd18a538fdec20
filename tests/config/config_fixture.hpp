/*
 * Gives a test its own folder tree and undoes its changes to the process afterwards. TempHomeTest
 * creates the tree, points HOME and TMPDIR into it through EnvVar guards, and hands typed answers
 * to the stdin reader. The free functions let tests compare exact bytes and permission bits.
 */
#pragma once
// A fresh HOME and TMPDIR per test, answers fed through the shared stdin reader, and the
// file helpers the configuration tests share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "util/stdin_reader.hpp"

namespace zarn::config::testing {

namespace fs = std::filesystem;

// Gives an empty string if the file cannot be opened.
inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  {
    // The inner block closes the stream, and so flushes it, before the mode is set. chmod is used
    // because the umask does not reduce it.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), mode);
}

inline mode_t modeOf(const fs::path& p) {
  // Zeroed first, so a missing file gives mode 0.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets or, with nullopt, unsets a variable for its own lifetime, then restores the earlier state.
// The name is kept as a pointer and must outlive the guard.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied, since setenv may invalidate what getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Valid file with a "default" profile and one more; credentials are admin:s3cr:et.
inline const char* VALID_CONFIG = R"(global:
  version: "1.0"
  active: default
  debug: false
  vundportalprofile:
    vundpip: ""
    vundpport: ""
    vundpapiprefix: ""
    vundpurlscheme: ""
  dockerconfig:
    server_uri: ""
    api_version: ""
author:
  name: Jo Doe
  link: https://example.com
profiles:
  default:
    host_ip: 192.0.2.1
    host_port: 8443
    auth_keys: YWRtaW46czNjcjpldA==
    auth_token: tok-123456
    local_repo: /software/downloads
    api_prefix: /zarn/api/v2/hosting/
    url_scheme: https
    ssh_port: 2222
  lab:
    host_ip: fe80::1
    host_port: 8080
    url_scheme: http
    api_prefix: /api/v1/
)";

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before TMPDIR is redirected, as temp_directory_path reads it. mkdtemp replaces the
    // X letters in this string.
    std::string tmpl = (fs::temp_directory_path() / "zarn-config-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    tmp_ = root_ / "tmp";
    fs::create_directories(home_);
    fs::create_directories(tmp_);
    homeVar_.emplace("HOME", home_.string());
    tmpVar_.emplace("TMPDIR", tmp_.string());
  }
  void TearDown() override {
    // Detaches the reader before input_ is destroyed.
    util::SetStdin(nullptr);
    homeVar_.reset();
    tmpVar_.reset();
    std::error_code ec;
    // Removal needs owner rights; the error code keeps both calls from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // Installs `answers` as standard input for the rest of the test.
  void feed(const std::string& answers) {
    input_ = std::make_unique<std::istringstream>(answers);
    util::SetStdin(input_.get());
  }

  fs::path configPath() const { return home_ / ".zarnctlcfg.yaml"; }

  int backupCount() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      // rfind from position 0 is a prefix test.
      if (e.path().filename().string().rfind("zarnctl", 0) == 0) ++n;
    }
    return n;
  }

  fs::path root_, home_, tmp_;
  std::optional<EnvVar> homeVar_, tmpVar_;
  std::unique_ptr<std::istringstream> input_;
};

}  // namespace zarn::config::testing
