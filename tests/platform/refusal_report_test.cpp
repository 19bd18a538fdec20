// Where a refusal line goes: printed on standard output in interactive mode, and in
// non-interactive mode the report's "errors" alone, so that standard output is one JSON document
// that says why the command failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform_fixture.hpp"

namespace zarn::platform {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;

TEST(RefusalLines, AreTheReportsAloneInNonInteractiveMode) {
  DeviceEnv env;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string method;
    std::string endpoint;  // answered with reply; empty: no request may go
    Reply reply;
    std::string line;   // printed in interactive mode (the device's error reply: a debug line)
    std::string error;  // the report's one error in non-interactive mode
  };
  const std::string segment =
      "Refused the id or name \".\": the request would reach another resource than the one named";
  const std::vector<Case> cases = {
      {"a segment refused before any request", {"application", "status", "."}, "", "", {}, segment + "\n", segment},
      {"a 404 that names the object",
       {"application", "status", "a1"},
       "POST",
       "apps/a1/state",
       Reply::Text(404, "gone"),
       "Error. App a1 not found!\n",
       "Error. App a1 not found!"},
      {"another status refused",
       {"service", "status", "s1"},
       "POST",
       "service-bundles/s1/state",
       Reply::Text(418, "teapot"),
       "Error processing command. Server returned  418\n",
       "Error processing command. Server returned  418"},
      {"a platform error reply",
       {"platform", "health"},
       "GET",
       "platform/health",
       Reply::Json(404, R"({"errorcode":7,"message":"m","description":"Not there"})"),
       "Server returned 404. Error:  Not there\n",
       "Server returned 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.endpoint.empty()) env.device().On(c.method, DeviceEnv::ApiPath(c.endpoint), c.reply);
    for (const bool interactive : {true, false}) {
      SCOPED_TRACE(interactive ? "interactive" : "non-interactive");
      env.device().ClearRequests();
      Outcome o = testing::RunCli(env, c.args, "", interactive);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(env.device().Requests().size(), c.endpoint.empty() ? 0u : 1u);
      if (interactive) {
        EXPECT_EQ(o.out.find("{\n\t\"success\""), std::string::npos) << o.out;
        EXPECT_EQ(testing::WithoutDispatcherLines(o.out), c.line);
        continue;
      }
      // Standard output is the report and nothing else.
      EXPECT_EQ(o.out, "");
      ASSERT_TRUE(o.report.is_object());
      EXPECT_FALSE(o.report["success"].get<bool>());
      const nlohmann::json want =
          nlohmann::json::array({{{"error_code", 0},
                                  {"context", nlohmann::json::object()},
                                  {"error_messages", nlohmann::json::array({{{"error", c.error}, {"details", ""}}})}}});
      EXPECT_EQ(o.report["errors"], want) << o.report.dump();
    }
  }
}

}  // namespace
}  // namespace zarn::platform
