// Device commands run as build/zarnctl, from a fresh home, against the in-process fake device:
// exit status, output and report as the user gets them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "e2e/e2e_env.hpp"
#include "fakes/device_env.hpp"
#include "fakes/wss_server.hpp"
#include "fixtures/wait.hpp"
#include "util/checksum.hpp"

namespace zarn::e2e {
namespace {

using fakes::DeviceEnv;
using fakes::Reply;

class DeviceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_FALSE(util::CreateDirIfNotExist(home / "tmp"));
    auto text = config::EncodeConfig(env.DefaultConfig());
    ASSERT_TRUE(text.ok());
    home.write(".zarnctlcfg.yaml", *text, 0600);
  }

  // zarnctl with args, standard input `input`, HOME and TMPDIR in the fresh home. With peakKiB,
  // under /usr/bin/time, which reports the peak resident set of zarnctl alone (a child of the
  // test process would count the test's own memory as well).
  util::ProcessResult run(const std::vector<std::string>& args, const std::string& input = "",
                          long* peakKiB = nullptr) {
    std::vector<std::string> argv = {"timeout", "120"};
    const std::string timeReport = home / "tmp/time.txt";
    if (peakKiB) argv.insert(argv.end(), {"/usr/bin/time", "-v", "-o", timeReport});
    argv.push_back(ZARN_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    util::ProcessOptions o;
    o.env["HOME"] = home.path();
    o.env["TMPDIR"] = home / "tmp";
    o.input = input;
    auto r = util::RunProcess(argv, o);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (peakKiB) *peakKiB = peakOf(timeReport);
    return r.ok() ? *r : util::ProcessResult{};
  }

  // The "Maximum resident set size (kbytes)" of a report of /usr/bin/time -v; -1 without one.
  static long peakOf(const std::string& report) {
    std::ifstream in(report);
    const std::string key = "Maximum resident set size (kbytes): ";
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(key);
      if (at != std::string::npos) return std::stol(line.substr(at + key.size()));
    }
    ADD_FAILURE() << "no peak in the report of /usr/bin/time at " << report;
    return -1;
  }

  DeviceEnv env;
  testing::TestDir home;
};

// A request that a route holds until the test lets it go.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false;
  bool released = false;
};

TEST_F(DeviceE2E, ARefusalEndsWith1AndAFailedReport) {
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1"), Reply::Status(404));
  auto r = run({"application", "info", "a1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Error. App a1 not found!\n"), std::string::npos) << r.out;

  env.device().On("GET", DeviceEnv::ApiPath("apps"), Reply::Status(418));
  r = run({"--non-interactive-mode", "application", "list"});
  EXPECT_EQ(r.exitCode, 1);
  // The refusal line is the report's error, and standard output the report alone.
  auto report = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out;
  EXPECT_FALSE(report["success"].get<bool>());
  ASSERT_EQ(report["errors"].size(), 1u) << r.out;
  EXPECT_EQ(report["errors"][0]["error_messages"][0]["error"], "Error processing command. Server returned  418");
}

// In non-interactive mode standard output is the command's results and then one report, nothing
// after it: the profile given back and the Docker set-up's save are messages of the report. A
// direct action under the Docker group has no report, and its set-up's line stays printed.
TEST_F(DeviceE2E, NonInteractiveOutputEndsWithTheReport) {
  env.device().On("GET", DeviceEnv::ApiPath("platform/health"), Reply::Json(200, R"({"status":"up"})"));
  env.device().On("GET", DeviceEnv::ApiPath("apps"), Reply::Status(401));
  env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), Reply::Json(500, "{}"));
  EXPECT_FALSE(util::CreateDirIfNotExist(home / "project"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // in the report
    std::string printed;  // the line as printed at once
    size_t printedBefore;
  };
  const std::vector<Case> cases = {
      // The switch is printed at once; the give-back is the report's.
      {"a profile given back",
       {"--non-interactive-mode", "--profile", "default", "platform", "health"},
       "Activating Profile default",
       "Activating Profile  default\n",
       1},
      {"a profile given back after a failed token refresh",
       {"--non-interactive-mode", "--profile", "default", "application", "list"},
       "Activating Profile default",
       "Activating Profile  default\n",
       1},
      {"the Docker set-up's save",
       {"--non-interactive-mode", "docker", "package", "app:1.0", home / "project"},
       "Saving current configuration",
       "Saving current configuration\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    const size_t start = r.out.rfind("{\n\t\"success\"");
    auto report = nlohmann::json::parse(r.out.substr(std::min(start, r.out.size())), nullptr, false);
    if (!report.is_object()) {
      ADD_FAILURE() << "no report, or something after it:\n" << r.out;
      continue;
    }
    const auto messages = report["debug_messages"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), c.message), 1) << r.out;
    const std::string before = r.out.substr(0, start);
    size_t shown = 0;
    for (size_t at = before.find(c.printed); at != std::string::npos; at = before.find(c.printed, at + 1)) ++shown;
    EXPECT_EQ(shown, c.printedBefore) << r.out;
  }
  auto text = config::EncodeConfig(env.DefaultConfig());
  ASSERT_TRUE(text.ok());
  home.write(".zarnctlcfg.yaml", *text, 0600);
  auto r = run({"--non-interactive-mode", "docker", "init"}, "\n\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("\"success\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("Saving current configuration\n", 0), 0u) << r.out;
}

// The tool's start-up gives the dispatcher its probe and token refresh: a profile without a
// prefix is probed and keeps the prefix, and a rejected token is refreshed once and the
// command run again with the new one.
TEST_F(DeviceE2E, TheToolProbesThePrefixAndRefreshesARejectedToken) {
  auto config = env.DefaultConfig();
  config.profiles["default"].api_prefix.clear();
  auto text = config::EncodeConfig(config);
  ASSERT_TRUE(text.ok());
  home.write(".zarnctlcfg.yaml", *text, 0600);
  const std::string tokenPath = DeviceEnv::ApiPath("tokenservice");
  env.device().On("GET", tokenPath, Reply::Status(401));
  env.device().On("POST", tokenPath, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  env.device().On("GET", DeviceEnv::ApiPath("apps"), fakes::Sequence({Reply::Status(401), Reply::Json(200, "[]")}));

  auto r = run({"application", "list"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(env.device().Count("GET", tokenPath), 1u);
  EXPECT_EQ(env.device().Count("POST", tokenPath), 1u);
  std::vector<std::string> tokens;
  for (const auto& req : env.device().Requests()) {
    if (req.method == "GET" && req.path == DeviceEnv::ApiPath("apps")) tokens.push_back(req.Header("X-Token-Id"));
  }
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[1], "fresh");
  auto stored = config::DecodeConfig(testing::ReadAll(home / ".zarnctlcfg.yaml"));
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ(stored->profiles["default"].api_prefix, fakes::TEST_API_PREFIX);
  EXPECT_EQ(stored->profiles["default"].auth_token, "fresh");
}

TEST_F(DeviceE2E, AnsweredQuestionsAndArchivesInOrder) {
  env.device().On("DELETE", DeviceEnv::ApiPath("layer_reg/"), Reply::Text(200, "ok"));
  auto r = run({"layer", "delete"}, "Y\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Delete all the unused layers on the device[y/N]:Moving forward with execution of the command\n"
                       "Successfully removed all unused layers \n"),
            std::string::npos)
      << r.out;
  r = run({"layer", "delete"}, "yes\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(env.device().Count("DELETE", DeviceEnv::ApiPath("layer_reg/")), 1u);

  env.device().On("POST", DeviceEnv::ApiPath("cartridges"), Reply::Status(201));
  const std::string a = home.write("a.tar", "a");
  const std::string b = home.write("b.tar", "b");
  r = run({"--non-interactive-mode", "cartridge", "install", a, home / "missing.tar", b});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(env.device().Count("POST", DeviceEnv::ApiPath("cartridges")), 2u);
  size_t start = r.out.find("{\n");
  ASSERT_NE(start, std::string::npos) << r.out;
  auto report = nlohmann::json::parse(r.out.substr(start), nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out;
  EXPECT_FALSE(report["success"].get<bool>());
}

// A FIFO named as the file to send is refused before it is opened, which would wait for a writer.
TEST_F(DeviceE2E, AFifoToSendIsRefusedAtOnce) {
  const std::string fifo = home / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"application", "appdata", "upload", "a1", fifo, "t.txt"},
           {"service", "appdata", "upload", "s1", fifo, "t.txt"},
           {"application", "upgrade", "a1", fifo},
       }) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = run(args, "y\n");
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
    EXPECT_NE(r.out.find(fifo + ": not a regular file"), std::string::npos) << r.out;
    EXPECT_TRUE(env.device().Requests().empty());
  }
}

// A sparse file of size bytes with a few words in it; its SHA-256.
std::string writeSparse(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, "head", 4, 0), 4);
  EXPECT_EQ(::pwrite(fd, "middle", 6, size / 2), 6);
  EXPECT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
  EXPECT_EQ(::close(fd), 0);
  auto digest = util::FileSHA256ChecksumOfPath(path);
  EXPECT_TRUE(digest.ok());
  return digest.ok() ? *digest : "";
}

constexpr long PEAK_BOUND_KIB = 64 * 1024;

// The package of an upgrade goes from the file: 1 GiB costs no more memory than a small one.
TEST_F(DeviceE2E, AGibibyteUpgradeStreamsFromItsFile) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's own memory hides the tool's";
#endif
  const std::string path = fakes::DeviceEnv::ApiPath("apps/a1");
  env.device().On("PUT", path, Reply{201, "upgraded", "text/plain", {{"Content-Location", "/apps/a1"}}},
                  fakes::RouteOptions{false});
  const off_t size = off_t{1} << 30;
  const std::string archive = home / "new.tar";
  const std::string digest = writeSparse(archive, size);
  long peak = 0;
  auto r = run({"application", "upgrade", "a1", archive}, "y\n", &peak);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Upgrade Successful. App is available at : /apps/a1\nupgraded\n"), std::string::npos) << r.out;
  EXPECT_LT(peak, PEAK_BOUND_KIB) << "peak resident memory in KiB";
  RecordProperty("peak_rss_kib", std::to_string(peak));
  auto reqs = env.device().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].bodySize, static_cast<uint64_t>(size));
  EXPECT_EQ(reqs[0].bodySha256, digest);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[0].Header("X-PreserveData"), "1");
}

// Every other upload goes from its file too: 300 MiB cost no more memory than a small one, and
// arrive whole, with the type that sniffing the file's start gives, or the record's fixed one.
TEST_F(DeviceE2E, LargeUploadsStreamFromTheirFiles) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's own memory hides the tool's";
#endif
  const off_t size = off_t{300} << 20;
  const std::string file = home / "big.tar";
  const std::string digest = writeSparse(file, size);
  fakes::WssServer socket(env.pki().server);
  const std::string GW = "/api/v1/mw/";
  struct Case {
    std::vector<std::string> args;
    std::string method, path;  // empty method: the WebSocket publish
    std::string type;          // the Content-Type sent
    std::string out;           // a line of the output
  };
  const std::string octets = "application/octet-stream";
  const std::vector<Case> cases = {
      {{"cartridge", "install", file}, "POST", DeviceEnv::ApiPath("cartridges"), octets, "Installation of cartrige"},
      {{"cartridge", "upgrade", "c1", file}, "PUT", DeviceEnv::ApiPath("cartridges/c1"), octets, "Upgrade Successful"},
      {{"layer", "add", file}, "PUT", DeviceEnv::ApiPath("layer_reg"), octets, "stored"},
      {{"platform", "signedpackages", "trustanchor", "set", file},
       "POST",
       DeviceEnv::ApiPath("platform/trust_anchor"),
       octets,
       "Response from the server:  \"stored\""},
      {{"service", "infrastructure", "provisioning", "devices", "create", "--file", file},
       "POST",
       GW + "provisioning/devices/",
       "application/json",
       "Successfully added the  device"},
      {{"service", "infrastructure", "provisioning", "devicetypes", "update", "t1", "--file", file},
       "PUT",
       GW + "provisioning/devicetypes/t1",
       "application/json",
       "Successfully updated  devicetype"},
      {{"service", "infrastructure", "messaging", "websocket", "publish", file},
       "",
       "",
       "",
       "No of characters written  " + std::to_string(size)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    config::ConfigFile cfg = env.DefaultConfig();
    const long port = c.method.empty() ? socket.port() : static_cast<long>(cfg.profiles["default"].host_port);
    cfg.profiles["default"].middleware = {"127.0.0.1", std::to_string(port), GW, "https", "gw-token"};
    auto text = config::EncodeConfig(cfg);
    ASSERT_TRUE(text.ok());
    home.write(".zarnctlcfg.yaml", *text, 0600);
    env.device().ClearRequests();
    if (!c.method.empty()) {
      env.device().On(c.method, c.path, Reply::Json(200, "\"stored\""), fakes::RouteOptions{false});
    }
    const size_t sessions = socket.Sessions().size();
    long peak = 0;
    auto r = run(c.args, "", &peak);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_LT(peak, PEAK_BOUND_KIB) << "peak resident memory in KiB";
    if (c.method.empty()) {
      ASSERT_TRUE(socket.WaitForSessions(sessions + 1));
      const auto got = socket.Sessions().back();
      ASSERT_EQ(got.receivedSize.size(), 1u);
      EXPECT_EQ(got.receivedSize[0], static_cast<uint64_t>(size));
      EXPECT_EQ(got.receivedSha256[0], digest);
      EXPECT_FALSE(got.receivedBinary[0]) << "zeros and letters are UTF-8";
      continue;
    }
    auto reqs = env.device().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].bodySize, static_cast<uint64_t>(size));
    EXPECT_EQ(reqs[0].bodySha256, digest);
    EXPECT_EQ(reqs[0].Header("Content-Type"), c.type);
  }
}

// A payload file far above the bound is refused unread, and nothing of it is printed.
TEST_F(DeviceE2E, ALargePayloadFileIsRefusedUnread) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's own memory hides the tool's";
#endif
  const std::string payload = home / "payload.json";
  writeSparse(payload, off_t{300} << 20);
  long peak = 0;
  auto r = run({"application", "activate", "--payload", payload, "a1"}, "", &peak);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_LT(r.out.size(), 4096u) << r.out.substr(0, 300);
  EXPECT_NE(r.out.find("larger than 64 MiB"), std::string::npos) << r.out.substr(0, 300);
  EXPECT_LT(peak, PEAK_BOUND_KIB) << "peak resident memory in KiB";
  EXPECT_TRUE(env.device().Requests().empty());
}

// SIGINT while the gateway set-up waits for the device's token: the process ends by the signal,
// as any other interrupted command does. The token service holds the request until the signal
// was sent; SIGKILL after a bound turns a run that ignores it into a failure instead of a hang.
TEST_F(DeviceE2E, SigintDuringTheGatewaySetUpEndsByTheSignal) {
  auto held = std::make_shared<Held>();
  env.device().On("GET", DeviceEnv::ApiPath("platform/capability"), Reply::Status(401));
  env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), [held](const fakes::RecordedRequest&) {
    std::unique_lock<std::mutex> lock(held->mu);
    held->arrived = true;
    held->cv.notify_all();
    held->cv.wait_for(lock, std::chrono::seconds(30), [&] { return held->released; });
    return Reply::Json(200, R"({"token":{"id":"fresh"}})");
  });
  const std::string file = home.write("msg.txt", "hello\n");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = StartZarnctl({"service", "infrastructure", "messaging", "websocket", "publish", file}, home.path(),
                                 home / "tmp", out[1]);
  ASSERT_GE(pid, 0);
  ::close(out[1]);
  bool arrived = false;
  {
    std::unique_lock<std::mutex> lock(held->mu);
    arrived = held->cv.wait_for(lock, std::chrono::seconds(30), [&] { return held->arrived; });
  }
  if (arrived) {
    EXPECT_EQ(::kill(pid, SIGINT), 0);
  }
  int status = 0;
  const bool ended = fixtures::WaitForChild(pid, status, std::chrono::seconds(10));
  {
    std::lock_guard<std::mutex> lock(held->mu);
    held->released = true;
    held->cv.notify_all();
  }
  ::close(out[0]);
  ASSERT_TRUE(arrived) << "no token request";
  ASSERT_TRUE(ended) << "still running 10 s after SIGINT";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
      << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : std::to_string(status));
}

}  // namespace
}  // namespace zarn::e2e
