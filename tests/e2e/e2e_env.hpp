#pragma once
// Running build/zarnctl as a user would, from a scratch home that has its own TMPDIR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// build/zarnctl with HOME set to home and TMPDIR to home/tmp. A time-out (seconds, 0 for none)
// bounds a run that could hang; a non-empty path replaces PATH.
inline util::ProcessResult RunZarnctl(const testing::TestDir& home, const std::vector<std::string>& args,
                                      int timeoutSeconds = 0, const std::string& path = "") {
  std::vector<std::string> argv;
  if (timeoutSeconds > 0) argv = {"timeout", std::to_string(timeoutSeconds)};
  argv.push_back(ZARN_EXE);
  argv.insert(argv.end(), args.begin(), args.end());
  util::ProcessOptions o;
  o.env["HOME"] = home.path();
  o.env["TMPDIR"] = home / "tmp";
  if (!path.empty()) o.env["PATH"] = path;
  auto r = util::RunProcess(argv, o);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : util::ProcessResult{};
}

}  // namespace zarn::e2e
