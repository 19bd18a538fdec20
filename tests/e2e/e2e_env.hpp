#pragma once
// Running build/zarnctl as a user would, from a scratch home that has its own TMPDIR.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config_manager.hpp"
#include "util/files.hpp"
#include "util/files/test_dir.hpp"
#include "util/process.hpp"

namespace zarn::e2e {

// A configured user with an API prefix set, so that no command stops at the first-run questions
// and the dispatcher neither probes a device nor asks anything.
inline const char* const CONFIGURED_USER = R"(global:
  version: "1.0"
  active: default
  debug: false
author:
  name: Jo Doe
  link: https://example.com
profiles: {default: {host_ip: 127.0.0.1, host_port: 8443, auth_keys: "", auth_token: "", local_repo: "",
    api_prefix: /api/v1/hosting/, url_scheme: https, ssh_port: 22}}
)";

inline constexpr const char* GATEWAY_BASE = "/api/v1/mw/";
inline constexpr const char* GATEWAY_TOKEN = "gw-e2e-token";

// CONFIGURED_USER with complete gateway settings (address, port, GATEWAY_BASE, https) and the
// gateway token GATEWAY_TOKEN, so that the gateway set-up sends nothing either.
inline std::string GatewayUser(const std::string& ip, long port) {
  auto c = config::DecodeConfig(CONFIGURED_USER);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return CONFIGURED_USER;
  c->profiles["default"].middleware = {ip, std::to_string(port), GATEWAY_BASE, "https", GATEWAY_TOKEN};
  auto text = config::EncodeConfig(*c);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : CONFIGURED_USER;
}

// The lines the dispatcher prints, for the default profile, before the handler of the key runs.
inline std::string DispatcherLines(const std::string& key) {
  return "Currently active profile :  default\nCommand Name:  " + key + "\n";
}

// How RunZarnctl runs build/zarnctl: a time-out (seconds, 0 for none) bounds a run that could hang;
// a non-empty path replaces PATH, input goes to standard input, a non-empty cwd is its folder.
struct ZarnctlRun {
  int timeoutSeconds = 0;
  std::string path;
  std::string input;
  std::string cwd;
};

// build/zarnctl with HOME set to home and TMPDIR to home/tmp, run as `how` says.
inline util::ProcessResult RunZarnctl(const testing::TestDir& home, const std::vector<std::string>& args,
                                      const ZarnctlRun& how) {
  std::vector<std::string> argv;
  if (how.timeoutSeconds > 0) argv = {"timeout", std::to_string(how.timeoutSeconds)};
  argv.push_back(ZARN_EXE);
  argv.insert(argv.end(), args.begin(), args.end());
  util::ProcessOptions o;
  o.env["HOME"] = home.path();
  o.env["TMPDIR"] = home / "tmp";
  if (!how.path.empty()) o.env["PATH"] = how.path;
  if (!how.cwd.empty()) o.cwd = how.cwd;
  o.input = how.input;
  auto r = util::RunProcess(argv, o);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : util::ProcessResult{};
}

inline util::ProcessResult RunZarnctl(const testing::TestDir& home, const std::vector<std::string>& args,
                                      int timeoutSeconds = 0, const std::string& path = "") {
  ZarnctlRun how;
  how.timeoutSeconds = timeoutSeconds;
  how.path = path;
  return RunZarnctl(home, args, how);
}

// Starts build/zarnctl with args, HOME and TMPDIR as given, its standard output on outFd and its
// standard error discarded, for a test that signals it; the child's pid (-1 when fork failed).
// A non-empty path is its PATH (else it has none and searches the system's folders).
// The ending signals start at their defaults and unblocked: a test run in the background of a
// shell inherits SIGINT ignored, which the tool keeps.
inline pid_t StartZarnctl(const std::vector<std::string>& args, const std::string& home, const std::string& tmp,
                          int outFd, const std::string& path = "") {
  std::vector<std::string> argv = {ZARN_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string homeVar = "HOME=" + home, tmpVar = "TMPDIR=" + tmp, pathVar = "PATH=" + path;
  char* envp[] = {homeVar.data(), tmpVar.data(), path.empty() ? nullptr : pathVar.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
  ::dup2(outFd, 1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  ::execve(cargv[0], cargv.data(), envp);
  ::_exit(127);
}

// Copies the bundled example project `name` to target, without the package that the README's
// main job leaves in it.
inline util::Error CopyExample(const std::string& name, const std::string& target) {
  util::Hashset<std::string> leftOut;
  leftOut.Add("package.tar");
  return util::CopyFolder(std::string(ZARN_SOURCE_DIR) + "/examples/" + name, target, leftOut);
}

// Writes head, pad bytes of 'p' and tail to path in pieces, so that a large input costs the test
// process little memory: a child's peak counts that of the process it was forked from.
inline void WritePadded(const std::string& path, const std::string& head, size_t pad, const std::string& tail) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
  std::string chunk(64 << 10, 'p');
  for (size_t done = 0; done < pad;) {
    size_t n = std::min(chunk.size(), pad - done);
    ASSERT_EQ(::write(fd, chunk.data(), n), ssize_t(n));
    done += n;
  }
  ASSERT_EQ(::write(fd, tail.data(), tail.size()), ssize_t(tail.size()));
  ASSERT_EQ(::close(fd), 0);
}

}  // namespace zarn::e2e
