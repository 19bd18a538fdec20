// Every command that sends a file to the device, the platform's included, against a device that
// takes the request and never answers it: a body that fits in the socket buffers is gone at once,
// so only the reply time-out can end the wait.
#include <gtest/gtest.h>

#include "device_fixture.hpp"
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

TEST(UnansweredUpload, EndsWithTheReplyTimeOutAndIsNotSentAgain) {
  DeviceEnv env;
  testing::InFolder here(env.home() + "/cwd");
  ASSERT_TRUE(
      fixtures::WriteTar("svc.tar", {fixtures::File("package.yaml",
                                                    "descriptor-schema-version: \"2.10\"\ninfo: {name: demo, version: "
                                                    "\"1.0\"}\napp: {type: paas, startup: {runtime: generic-linux, "
                                                    "target: bin/run}}\n")}));
  fakes::WriteTestFile("c.tar", "cartridge");
  fakes::WriteTestFile("layer.tar.gz", std::string("\x1F\x8B\x08\x00", 4) + "layer");
  fakes::WriteTestFile("a.txt", "appdata");
  std::string anchor(1024, '\0');
  anchor.replace(0, 16, "trust_anchor.pem");
  anchor.replace(257, 5, "ustar");
  fakes::WriteTestFile("ta.tar", anchor);
  fakes::WriteTestFile("server.crt", env.pki().server.certPem);
  env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), Reply::Json(200, R"({"token":{"id":"fresh"}})"));

  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string method;
    std::string path;  // as the device receives it
  };
  const std::vector<Case> cases = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    env.device().ClearRequests();
    Unanswered device;
    env.device().On(c.method, c.path, device.Route());
    Outcome o = RunCli(env, c.args, c.input);
    EXPECT_EQ(o.status, 255) << o.out;
    // The one error names the request and the limit.
    const std::string limit = c.path + "\": reply time-out: no reply within 1 seconds of sending the request";
    ASSERT_EQ(o.errors.size(), 1u) << o.out << o.report.dump();
    EXPECT_TRUE(o.errors[0].size() > limit.size() &&
                o.errors[0].compare(o.errors[0].size() - limit.size(), limit.size(), limit) == 0)
        << o.errors[0];
    EXPECT_FALSE(o.report["success"].get<bool>());
    EXPECT_EQ(RequestsTo(env, c.method, c.path).size(), 1u) << "sent once";
  }
}

}  // namespace
}  // namespace zarn::device
