// Every command that sends a file to the device, the platform's included, against a device that
// takes the request and never answers it: a body that fits in the socket buffers is gone at once,
// so only the reply time-out can end the wait. Against a device that takes the body slower than a
// byte a second, what it acknowledged counts: the inactivity limit ends the wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "device_fixture.hpp"
#include "fakes/raw_server.hpp"
#include "fixtures/saved_image_fixture.hpp"
#include "unanswered.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;
using testing::Unanswered;

struct Case {
  std::vector<std::string> args;
  std::string input;
  std::string method;
  std::string path;  // as the device receives it
};

// Writes the files the commands send into the current folder, each with `filler` more bytes; the
// commands that send them.
std::vector<Case> writeUploads(const DeviceEnv& env, size_t filler = 0) {
  const std::string more(filler, 'f');
  std::vector<fixtures::Member> bundle = {
      fixtures::File("package.yaml",
                     "descriptor-schema-version: \"2.10\"\ninfo: {name: demo, version: \"1.0\"}\napp: {type: paas, "
                     "startup: {runtime: generic-linux, target: bin/run}}\n")};
  if (filler > 0) bundle.push_back(fixtures::File("bin/run", more));
  EXPECT_TRUE(fixtures::WriteTar("svc.tar", bundle));
  fakes::WriteTestFile("c.tar", "cartridge" + more);
  fakes::WriteTestFile("layer.tar.gz", std::string("\x1F\x8B\x08\x00", 4) + "layer" + more);
  fakes::WriteTestFile("a.txt", "appdata" + more);
  std::string anchor(1024 + filler, '\0');
  anchor.replace(0, 16, "trust_anchor.pem");
  anchor.replace(257, 5, "ustar");
  fakes::WriteTestFile("ta.tar", anchor);
  fakes::WriteTestFile("server.crt", env.pki().server.certPem + more);
  return {
      {{"service", "install", "s1", "svc.tar"}, "", "POST", DeviceEnv::ApiPath("service-bundles")},
      {{"application", "upgrade", "a1", "svc.tar"}, "y\n", "PUT", DeviceEnv::ApiPath("apps/a1")},
      {{"application", "appdata", "upload", "a1", "a.txt", "logs/a.txt"},
       "",
       "POST",
       DeviceEnv::ApiPath("apps/a1/appdata/logs/a.txt")},
      {{"layer", "add", "layer.tar.gz"}, "", "PUT", DeviceEnv::ApiPath("layer_reg")},
      {{"cartridge", "install", "c.tar"}, "", "POST", DeviceEnv::ApiPath("cartridges")},
      {{"cartridge", "upgrade", "c1", "c.tar"}, "", "PUT", DeviceEnv::ApiPath("cartridges/c1")},
      {{"platform", "signedpackages", "trustanchor", "set", "ta.tar"},
       "",
       "POST",
       DeviceEnv::ApiPath("platform/trust_anchor")},
      {{"platform", "certificate", "set", "server.crt"}, "y\n", "POST", "/admin/import/certificate/"},
  };
}

// The one error of the report names the request and the limit.
void expectTheOneError(const Outcome& o, const std::string& path, const std::string& limit) {
  const std::string tail = path + "\": " + limit;
  ASSERT_EQ(o.errors.size(), 1u) << o.out << o.report.dump();
  EXPECT_TRUE(o.errors[0].size() > tail.size() &&
              o.errors[0].compare(o.errors[0].size() - tail.size(), tail.size(), tail) == 0)
      << o.errors[0];
}

TEST(UnansweredUpload, EndsWithTheReplyTimeOutAndIsNotSentAgain) {
  DeviceEnv env;
  testing::InFolder here(env.home() + "/cwd");
  const std::vector<Case> cases = writeUploads(env);
  env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    env.device().ClearRequests();
    Unanswered device;
    env.device().On(c.method, c.path, device.Route());
    Outcome o = RunCli(env, c.args, c.input);
    EXPECT_EQ(o.status, 255) << o.out;
    expectTheOneError(o, c.path, "reply time-out: no reply within 1 seconds of sending the request");
    EXPECT_FALSE(o.report["success"].get<bool>());
    EXPECT_EQ(RequestsTo(env, c.method, c.path).size(), 1u) << "sent once";
  }
}

// The device reads the head, then a byte of the body every 3 s; its receive buffer is small, so
// that most of the body waits unacknowledged in the tool's queue. The inactivity limit is
// shortened to 2 s, and the reply time-out to 5 s so that a tool that waits for the reply fails
// the test instead of holding it.
TEST(UnansweredUpload, ABodyTakenSlowerThanAByteASecondEndsWithTheInactivityLimit) {
  DeviceEnv env;
  testing::InFolder here(env.home() + "/cwd");
  // Bodies of about 24 KB: larger than the device's window, small beside the tool's queue.
  const std::vector<Case> cases = writeUploads(env, 24000);
  fakes::RawServer device(
      [](int fd, const std::atomic<bool>& stop) {
        std::string head = fakes::RawServer::ReadHead(fd);
        // The token a command asks for first is answered at once.
        while (head.find("/tokenservice ") != std::string::npos) {
          const size_t length = head.find("Content-Length: ");
          if (length != std::string::npos && !fakes::RawServer::Skip(fd, std::stoull(head.substr(length + 16)))) return;
          const std::string token = R"({"token":{"id":"fresh"}})";
          fakes::RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(token.size()) + "\r\n\r\n" + token);
          head = fakes::RawServer::ReadHead(fd);
        }
        while (fakes::RawServer::Skip(fd, 1) && fakes::RawServer::Pause(std::chrono::seconds(3), stop)) {
        }
      },
      4 << 10);
  auto config = env.DefaultConfig();
  config.profiles["default"].url_scheme = "http";
  config.profiles["default"].host_port = device.port();
  env.WriteConfig(config);
  struct ShortLimits {
    ShortLimits() {
      net::SetInactivityForTest(2);
      net::SetReplyTimeoutForTest(5);
    }
    ~ShortLimits() {
      net::SetInactivityForTest(0);
      net::SetReplyTimeoutForTest(0);
    }
  } shortLimits;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const int before = device.Accepted();
    Outcome o = RunCli(env, c.args, c.input);
    EXPECT_EQ(o.status, 255) << o.out;
    expectTheOneError(o, c.path, "inactivity time-out: less than 1 byte per second for 2 seconds");
    EXPECT_EQ(device.Accepted() - before, 1) << "sent once";
  }
}

}  // namespace
}  // namespace zarn::device
