#include "session/cpu_arch.hpp"

#include <gtest/gtest.h>

#include "config/config_manager.hpp"
#include "fakes/device_env.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "net/http_client.hpp"
#include "session/device_session.hpp"
#include "support/step_run.hpp"

namespace zarn::session {
namespace {

using fakes::Reply;

TEST(GetCpuArchitectureFromVelk, Replies) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
    bool printsALine;
  };
  const std::vector<Case> cases = {
      {"architecture", Reply::Json(200, R"({"cpu":{"cpu_arch":"aarch64","cores":4}})"), "aarch64", false},
      {"no cpu member", Reply::Json(200, R"({"memory":{}})"), "", false},
      {"no cpu_arch member", Reply::Json(200, R"({"cpu":{}})"), "", false},
      {"cpu is no object", Reply::Json(200, R"({"cpu":"x86"})"), "", true},
      {"cpu_arch is no text", Reply::Json(200, R"({"cpu":{"cpu_arch":64}})"), "", true},
      {"no JSON", Reply::Text(200, "<html>"), "", true},
      {"401 gives empty text", Reply::Status(401), "", false},
      {"500 gives empty text", Reply::Json(500, "{}"), "", false},
      {"a redirect gives empty text", Reply::Redirect(302, "/elsewhere"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::DeviceEnv env;
    env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/sysinfo"), c.reply);
    auto file = env.DefaultConfig();
    file.global.debug = true;
    env.WriteConfig(file);
    auto cfg = env.LoadConfig();
    net::SetDebugDump(true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto got = GetCpuArchitectureFromVelk(DeviceSession::FromProfile(*cfg));
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    net::SetDebugDump(false);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(err, "") << "this request is never dumped";
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.printsALine ? 1 : 0) << out;
    auto reqs = env.device().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("X-Token-Id"), fakes::TEST_TOKEN);
  }
}

TEST(StoreCpuArchitecture, StoresEvenEmptyText) {
  fakes::DeviceEnv env;
  env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/sysinfo"), Reply::Status(401));
  auto file = env.DefaultConfig();
  file.profiles["default"].cpu_architecture = "x86_64";
  env.WriteConfig(file);
  auto cfg = env.LoadConfig();
  logging::ResetLog();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(StoreCpuArchitecture(*cfg));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(env.ReadConfig().profiles["default"].cpu_architecture, "");
  EXPECT_EQ(env.device().Count("POST", fakes::DeviceEnv::ApiPath("tokenservice")), 0u) << "no token refresh";
}

// A device out of reach ends the command as unexpected (status 255): the error comes back,
// printed, and the stored architecture stays as it was.
TEST(StoreCpuArchitecture, ADeviceOutOfReachIsReturnedAsUnexpected) {
  fakes::DeviceEnv env;
  auto file = env.DefaultConfig();
  file.profiles["default"].cpu_architecture = "x86_64";
  file.profiles["default"].host_port = fakes::UnusedLoopbackPort();
  env.WriteConfig(file);
  auto cfg = env.LoadConfig();
  logging::ResetLog();
  auto [status, err, out] = zarn::support::RunStep([&] { return StoreCpuArchitecture(*cfg); });
  EXPECT_EQ(status, 0) << "returned, not ended: " << out;
  EXPECT_TRUE(err.Is<logging::Unexpected>()) << err.Text();
  EXPECT_EQ(logging::ExitStatusOf(err), 255);
  EXPECT_NE(out.find("Error processing command : "), std::string::npos) << out;
  EXPECT_TRUE(logging::Log().NewEntry()->Success) << "the dispatcher fails the report from the error";
  EXPECT_EQ(env.ReadConfig().profiles["default"].cpu_architecture, "x86_64");
}

}  // namespace
}  // namespace zarn::session
