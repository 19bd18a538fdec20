// What the executable maps at start: no network library, libcurl only once a request is made and
// libcrypto only once work begins, libssl only once a WebSocket connection is made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures/wait.hpp"
#include "net/curl_loader.hpp"
#include "net/http_client.hpp"
#include "net/ssh_loader.hpp"
#include "util/process.hpp"
#include "../e2e_env.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;

const char* const CONFIG = e2e::CONFIGURED_USER;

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

// The static executable maps the C library and Discount (no static archive) alone; the sanitizer
// build links the shared libraries, but no network library either, except libssl: the
// WebSocket stream calls it directly and only the static build has the forwarders to open it.
TEST_F(StartupTest, LddListsNoNetworkLibrary) {
  auto ldd = util::RunProcess({"ldd", ZARN_EXE});
  ASSERT_TRUE(ldd.ok()) << ldd.error().Text();
  ASSERT_EQ(ldd->exitCode, 0) << ldd->err;
  if (ZARN_EXE_STATIC) {
    EXPECT_EQ(ldd->out.find("libssl"), std::string::npos) << ldd->out;
  }
  for (const char* lib : {"libcurl", "libgnutls", "libnghttp2", "libssh", "libldap", "libgssapi", "libkrb5", "libidn2",
                          "librtmp", "libpsl", "libcpp-httplib", "libbrotli"}) {
    SCOPED_TRACE(lib);
    EXPECT_EQ(ldd->out.find(lib), std::string::npos) << ldd->out;
  }
  if (!ZARN_EXE_STATIC) return;
  std::istringstream lines(ldd->out);
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    const std::string name = line.substr(0, line.find(" ("));
    bool allowed = false;
    for (const char* lib : {"linux-vdso.so.1", "libmarkdown.so.2", "libm.so.6", "libc.so.6", "ld-linux-x86-64.so.2"}) {
      allowed = allowed || name.find(lib) != std::string::npos;
    }
    EXPECT_TRUE(allowed) << ldd->out;
  }
}

// The command run with a library path whose first copies of the named libraries are empty files,
// which the dynamic loader finds before the installed ones and cannot load: as if they were missing.
util::ProcessResult runWithout(const std::vector<std::string>& libs, const std::vector<std::string>& command,
                               util::ProcessOptions opts, const fs::path& home) {
  std::string name = "without";
  for (const auto& lib : libs) name += "-" + lib;
  const fs::path dir = home / name;
  fs::create_directories(dir);
  for (const auto& lib : libs) std::ofstream(dir / lib).close();
  opts.env["LD_LIBRARY_PATH"] = dir.string();
  auto run = util::RunProcess(command, opts);
  EXPECT_TRUE(run.ok()) << run.error().Text();
  return run.ok() ? *run : util::ProcessResult{};
}

// The static executable opens libcrypto and libssl at run time; the shared build needs them to
// start.
std::vector<std::string> missingLibraries() {
  if (ZARN_EXE_STATIC) return {net::CURL_LIBRARY, net::SSH_LIBRARY, "libcrypto.so.3", "libssl.so.3"};
  return {net::CURL_LIBRARY, net::SSH_LIBRARY};
}

TEST_F(StartupTest, RunsWithoutLibcurlUntilARequestIsMade) {
  struct Case {
    std::vector<std::string> args;
    std::string shows;  // a part of the output
  };
  const std::vector<Case> cases = {
      {{"-v"}, "zarnctl version 1.10.1.0\n"},
      {{"help"}, "NAME:\n   zarnctl - "},
      {{"application", "--help"}, "NAME:\n   zarnctl application - "},
      {{"--generate-bash-completion"}, "\nhelp\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {ZARN_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    util::ProcessResult run = runWithout(missingLibraries(), argv, opts, home);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(c.shows), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  {
    // No command of the executable reaches a device yet: the request is this binary's own.
    SCOPED_TRACE("request");
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    util::ProcessResult run = runWithout(
        {net::CURL_LIBRARY},
        {self, "--gtest_also_run_disabled_tests", "--gtest_filter=StartupChild.DISABLED_RequestNamesTheMissingLibrary"},
        opts, home);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  }
}

// Work ends at once with the clear error, before it has written anything.
TEST_F(StartupTest, WorkWithoutLibcryptoEndsWithTheClearError) {
  if (!ZARN_EXE_STATIC) GTEST_SKIP() << "the shared build links libcrypto";
  const fs::path project = home / "project";
  ASSERT_FALSE(e2e::CopyExample("paas", project.string()));
  const auto before = std::distance(fs::recursive_directory_iterator(project), fs::recursive_directory_iterator());
  opts.cwd = project.string();
  util::ProcessResult run =
      runWithout({"libcrypto.so.3"}, {ZARN_EXE, "package", "--skip-signing", "."}, opts, home / "libs");
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("cannot load libcrypto.so.3, the crypto library (install libssl3): "), std::string::npos)
      << run.err;
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(project), fs::recursive_directory_iterator()), before);
  EXPECT_FALSE(fs::exists(project / "package.tar"));
  for (const auto& e : fs::directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == ".zarnctlcfg.yaml" || name == "project" || name == "libs") << name;
  }
}

// A WebSocket command opens libssl at its first connection: without it the command ends with the
// one line naming it, before any connection (nothing listens at the gateway's port). The gateway
// settings and token are complete, so the gateway set-up makes no request first.
TEST_F(StartupTest, AWebSocketCommandWithoutLibsslEndsWithTheClearError) {
  if (!ZARN_EXE_STATIC) GTEST_SKIP() << "the shared build links libssl";
  std::ofstream(home / ".zarnctlcfg.yaml") << e2e::GatewayUser("127.0.0.1", 9);
  const std::string file = (home / "msg.json").string();
  std::ofstream(file) << "m";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"publish", file}, {"subscribe", "t"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv = {ZARN_EXE, "service", "infrastructure", "messaging", "websocket"};
    argv.insert(argv.end(), args.begin(), args.end());
    util::ProcessResult run = runWithout({"libssl.so.3"}, argv, opts, home / "libs");
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::string line = "Error in Dialling  cannot load libssl.so.3, the TLS library (install libssl3): ";
    const std::string head = e2e::DispatcherLines("service-infrastructure-messaging-websocket-" + args[0]);
    EXPECT_EQ(run.out.rfind(head + line, 0), 0u) << run.out;
    EXPECT_EQ(std::count(run.out.begin() + head.size(), run.out.end(), '\n'), 1) << run.out;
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

// An ending signal ends a run wherever it waits, here on a full standard output: before the
// watcher exists (the version only prints) by the signal's default action, and through the
// watcher once work began (a hook prints). SIGKILL after a generous bound turns a run that
// ignores the signal into a failure instead of a hang.
TEST_F(StartupTest, SigtermEndsARunBlockedOnAFullOutput) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-v"}, {"profiles", "list"}}) {
    SCOPED_TRACE(args[0]);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string fill(4096, 'x');
    while (::write(out[1], fill.data(), fill.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);
    const pid_t pid = e2e::StartZarnctl(args, home.string(), home.string(), out[1]);
    ASSERT_GE(pid, 0);
    ::close(out[1]);
    int status = 0;
    bool ended = false;
    // Until the run is blocked writing its standard output.
    EXPECT_TRUE(fixtures::WaitUntil([&] {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      const fixtures::BlockedCall call = fixtures::BlockedSyscall(pid, pid);
      return ended || (call.number == SYS_write && call.firstArg == 1);
    })) << "never blocked on its output";
    if (ended) {
      ADD_FAILURE() << "ended before it blocked on its output: " << status;
    } else {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
      if (!fixtures::WaitForChild(pid, status, std::chrono::seconds(10))) {
        ADD_FAILURE() << "still running 10 s after SIGTERM";
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
      }
    }
    ::close(out[0]);
  }
}

}  // namespace
}  // namespace zarn
