// The device and resource-manager groups: serial and USB devices, the device configuration,
// resource profiles and allocations, each printed whole under its banner.
#include <gtest/gtest.h>

#include "device/device_fixture.hpp"

namespace zarn::platform {
namespace {

using device::testing::Outcome;
using device::testing::RequestsTo;
using device::testing::RunCli;
using device::testing::StatusSpec;
using fakes::DeviceEnv;
using fakes::Reply;

const std::vector<int> STATUSES = {200, 201, 204, 302, 401, 404, 500};

struct Command {
  const char* what;
  std::vector<std::string> args;
  std::string endpoint;
  std::string banner;
};

const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"all devices", {"platform", "device", "list"}, "platform/devices", "-------------Device Info----------------\n"},
      {"an empty type is no type",
       {"platform", "device", "list", ""},
       "platform/devices",
       "-------------Device Info----------------\n"},
      {"devices of a type",
       {"platform", "device", "list", "serial"},
       "platform/devices/serial",
       "-------------Device Info (serial)----------------\n"},
      {"device configuration",
       {"platform", "device", "get_config"},
       "platform/device_config",
       "-------------Device Configuration----------------\n"},
      {"resource profiles",
       {"platform", "rsmgr", "profiles"},
       "platform/rsmgr/profile_definitions",
       "Profile Definitions :\n-----------------------------\n"},
      {"resource allocations",
       {"platform", "resourcemanager", "allocations"},
       "platform/rsmgr/allocations",
       "Resource Allocation Info :\n-----------------------------\n"},
  };
  return all;
}

TEST(DeviceDocuments, StatusesAndBanners) {
  DeviceEnv env;
  for (const auto& c : commands()) {
    SCOPED_TRACE(c.what);
    device::testing::StatusTable(env,
                                 {.args = c.args,
                                  .method = "GET",
                                  .endpoint = c.endpoint,
                                  .successes = {200},
                                  .success = Reply::Json(200, R"([{"b":1,"a":9007199254740993}])"),
                                  .successOut = c.banner + "[\n {\n  \"a\": 9007199254740993,\n  \"b\": 1\n }\n]\n",
                                  .statuses = STATUSES});
  }
}

TEST(DeviceDocuments, AReplyThatIsNoJsonEndsThroughCheck) {
  DeviceEnv env;
  for (const auto& c : commands()) {
    for (const char* body : {"", "<html>"}) {
      SCOPED_TRACE(std::string(c.what) + " / " + body);
      env.device().On("GET", DeviceEnv::ApiPath(c.endpoint), Reply::Json(200, body));
      Outcome o = RunCli(env, c.args);
      EXPECT_EQ(o.status, 255);
      EXPECT_EQ(o.out, "");
    }
  }
}

}  // namespace
}  // namespace zarn::platform
