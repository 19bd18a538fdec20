// The token service: what each reply of the device leaves in the configuration, and failures to
// reach it or read it, which come back as errors.
#include "session/token_service.hpp"

#include <gtest/gtest.h>

#include "config/config_manager.hpp"
#include "fakes/device_env.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "support/step_run.hpp"
#include "support/transport_failures.hpp"

namespace zarn::session {
namespace {

using fakes::DeviceEnv;
using fakes::Reply;

const std::string TOKEN_PATH = DeviceEnv::ApiPath("tokenservice");

TEST(TokenService, Replies) {
  struct Case {
    const char* name;
    Reply reply;
    std::string wantError;  // empty: none
    std::string storedToken;
  };
  const std::vector<Case> cases = {
      {"200 stores the token", Reply::Json(200, R"({"token":{"id":"t-new","expires":"soon"}})"), "", "t-new"},
      {"200 without id stores empty text", Reply::Json(200, R"({"token":{}})"), "", ""},
      {"200 with null members stores empty text", Reply::Json(200, R"({"token":{"id":null},"x":null})"), "", ""},
      {"401", Reply::Status(401), "Cannot authenticate with Velk. Recheck your credentials.", fakes::TEST_TOKEN},
      {"500", Reply::Json(500, "[1]"), "Error. Server returned 500\n[\n 1\n]", fakes::TEST_TOKEN},
      {"403", Reply::Status(403), "Server returned 403", fakes::TEST_TOKEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceEnv env;
    env.device().On("POST", TOKEN_PATH, c.reply);
    auto cfg = env.LoadConfig();
    ::testing::internal::CaptureStdout();
    util::Error err = session::HandleAuthError(*cfg);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.Text(), c.wantError);
    EXPECT_EQ(env.ReadConfig().profiles["default"].auth_token, c.storedToken);
    auto reqs = env.device().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].HasHeader("X-Token-Id"));
    EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
  }
}

// A token service or probe out of reach, or a token reply that cannot be read, comes back as an
// Unexpected error, printed when made; nothing ends the command on the way.
TEST(TokenService, FailuresToReachOrReadItAreReturnedAsUnexpected) {
  for (const auto& c : support::TransportFailures()) {
    SCOPED_TRACE(c.name);
    DeviceEnv env;
    auto cfg = c.loadInto(env);
    logging::ResetLog();
    auto [status, err, out] = zarn::support::RunStep([&] { return session::HandleAuthError(*cfg); });
    EXPECT_EQ(status, 0) << "returned, not ended: " << out;
    EXPECT_TRUE(err.Is<logging::Unexpected>()) << err.Text();
    EXPECT_NE(out.find("Error processing command : "), std::string::npos) << out;
    EXPECT_TRUE(logging::Log().NewEntry()->Success) << "the dispatcher fails the report from the error";
  }
  logging::ResetLog();
}

}  // namespace
}  // namespace zarn::session
