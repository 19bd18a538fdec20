/*
 * Sends one device request per canned reply and checks three things about it: the status that
 * SendOrCheck hands back, the kind of error that StatusError makes of it, and the token header
 * that the device received. Only 401 gives an AuthenticationError and only 500 a Server500Error;
 * 404 is neither, like 200.
 */
#include "dispatch/device_request.hpp"

#include <gtest/gtest.h>

#include "dispatch/errors.hpp"
#include "fakes/device_env.hpp"

namespace zarn::dispatch {
namespace {

using fakes::Reply;

TEST(DeviceRequest, AddressTokenAndStatusKinds) {
  fakes::DeviceEnv env;
  const std::string path = fakes::DeviceEnv::ApiPath("apps/a1");
  struct Case {
    Reply reply;
    bool auth;
    bool server500;
  };
  const std::vector<Case> cases = {
      {Reply::Json(200, "{}"), false, false},
      {Reply::Status(401), true, false},
      {Reply::Json(500, R"({"message":"x"})"), false, true},
      {Reply::Status(404), false, false},
  };
  auto cfg = env.LoadConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    // Requests of the pass before are dropped, so the size check below counts this pass alone and
    // reqs[0] is its request.
    env.device().ClearRequests();
    env.device().On("DELETE", path, c.reply);
    auto resp = SendOrCheck(NewDeviceRequest(*cfg, "DELETE", "apps/a1"));
    EXPECT_EQ(resp.status, c.reply.status);
    auto err = StatusError(resp);
    EXPECT_EQ(err.Is<AuthenticationError>(), c.auth);
    EXPECT_EQ(err.Is<Server500Error>(), c.server500);
    if (c.server500) {
      EXPECT_EQ(err.Text(), "Error. Server returned 500\n{\n \"message\": \"x\"\n}");
    }
    auto reqs = env.device().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("X-Token-Id"), fakes::TEST_TOKEN);
  }
}

}  // namespace
}  // namespace zarn::dispatch
