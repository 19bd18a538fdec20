// What the executable maps at start: no network library, and libcurl only once a request is made.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/curl_loader.hpp"
#include "net/http_client.hpp"
#include "util/process.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;

const char* const CONFIG = R"(global:
  version: "1.0"
  active: default
  debug: false
author:
  name: Jo Doe
  link: https://example.com
profiles: {default: {host_ip: 127.0.0.1, host_port: 8443, auth_keys: "", auth_token: "", local_repo: "",
    api_prefix: /api/v1/hosting/, url_scheme: https, ssh_port: 22}}
)";

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ZARN_EXE)) GTEST_SKIP() << "no executable at " << ZARN_EXE;
    char tmpl[] = "/tmp/zarn-startup-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    std::ofstream(home / ".zarnctlcfg.yaml") << CONFIG;
    opts.env = {{"HOME", home.string()}, {"TMPDIR", home.string()}};
  }
  void TearDown() override {
    std::error_code ec;
    if (!home.empty()) fs::remove_all(home, ec);
  }
  fs::path home;
  util::ProcessOptions opts;
};

TEST_F(StartupTest, LddListsNoNetworkLibrary) {
  auto ldd = util::RunProcess({"ldd", ZARN_EXE});
  ASSERT_TRUE(ldd.ok()) << ldd.error().Text();
  ASSERT_EQ(ldd->exitCode, 0) << ldd->err;
  for (const char* lib : {"libcurl", "libssl", "libcrypto", "libgnutls", "libnghttp2", "libssh2", "libldap",
                          "libgssapi", "libkrb5", "libidn2", "librtmp", "libpsl", "libcpp-httplib", "libbrotli"}) {
    SCOPED_TRACE(lib);
    EXPECT_EQ(ldd->out.find(lib), std::string::npos) << ldd->out;
  }
}

// The file the dynamic loader would open for libcurl, resolved through the links.
std::string curlFile() {
  void* lib = ::dlopen(net::CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return "";
  Dl_info info{};
  void* sym = ::dlsym(lib, "curl_version");
  std::string path = sym && ::dladdr(sym, &info) && info.dli_fname ? info.dli_fname : "";
  char real[PATH_MAX];
  return !path.empty() && ::realpath(path.c_str(), real) ? std::string(real) : "";
}

// The command run in a private mount namespace where libcurl's file is empty: as if it were not
// installed. nullopt when this machine does not allow such a namespace.
std::optional<util::ProcessResult> runWithoutCurl(const std::vector<std::string>& command,
                                                  const util::ProcessOptions& opts) {
  const std::string lib = curlFile();
  if (lib.empty()) return std::nullopt;
  std::vector<std::string> argv = {"unshare", "-m", "sh", "-c", "mount --bind /dev/null \"$0\" && exec \"$@\"", lib};
  argv.insert(argv.end(), command.begin(), command.end());
  auto probe = util::RunProcess({"unshare", "-m", "sh", "-c", "mount --bind /dev/null \"$0\"", lib});
  if (!probe.ok() || probe->exitCode != 0) return std::nullopt;
  auto run = util::RunProcess(argv, opts);
  if (!run.ok()) return std::nullopt;
  return *run;
}

TEST_F(StartupTest, RunsWithoutLibcurlUntilARequestIsMade) {
  {
    SCOPED_TRACE("-v");
    auto run = runWithoutCurl({ZARN_EXE, "-v"}, opts);
    if (!run) GTEST_SKIP() << "no private mount namespace here (needs unshare and mount)";
    EXPECT_EQ(run->exitCode, 0) << run->err;
    EXPECT_EQ(run->out, "zarnctl version 1.10.1.0\n");
  }
  {
    SCOPED_TRACE("help");
    auto run = runWithoutCurl({ZARN_EXE, "help"}, opts);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exitCode, 0) << run->err;
    EXPECT_EQ(run->out.rfind("NAME:\n   zarnctl - ", 0), 0u) << run->out;
  }
  {
    // No command of the executable reaches a device yet: the request is this binary's own.
    SCOPED_TRACE("request");
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    auto run = runWithoutCurl(
        {self, "--gtest_also_run_disabled_tests", "--gtest_filter=StartupChild.DISABLED_RequestNamesTheMissingLibrary"},
        opts);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
  }
}

// Run by the test above where libcurl cannot be loaded.
TEST(StartupChild, DISABLED_RequestNamesTheMissingLibrary) {
  auto resp = net::Get("http://127.0.0.1:9/");
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is<net::TransportError>());
  EXPECT_EQ(resp.error().Text().rfind("Get \"http://127.0.0.1:9/\": cannot load libcurl.so.4, the HTTP library", 0), 0u)
      << resp.error().Text();
  EXPECT_TRUE(net::LoadCurl());
}

}  // namespace
}  // namespace zarn
