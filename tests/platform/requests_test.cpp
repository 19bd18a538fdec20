// The platform request convention, the device's error replies (ProcessErrorCodes) and the three
// commands that print one reply in the indented form.
#include <gtest/gtest.h>

#include <mutex>

#include "dispatch/keys.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "platform/handlers.hpp"
#include "platform/requests.hpp"
#include "platform_fixture.hpp"

namespace zarn::platform {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;

const char* const NOT_THERE = R"({"errorcode":7,"message":"m","description":"Not there"})";

// Every reply kind that ProcessErrorCodes tells apart, through `platform health`: what each
// output mode shows, and the exit status.
TEST(ProcessErrorCodes, RepliesInBothOutputModes) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("platform/health");
  const std::string tokenPath = DeviceEnv::ApiPath("tokenservice");
  struct Case {
    const char* name;
    fakes::Route route;
    std::string printed;              // interactive mode, the dispatcher's own lines left out
    std::vector<std::string> report;  // non-interactive mode: the debug messages
    size_t runs = 1;
  };
  const std::vector<Case> cases = {
      {"404 with JSON",
       [](const auto&) { return Reply::Json(404, NOT_THERE); },
       "Server returned 404. Error:  Not there\n",
       {"Server returned 404. Error: Not there"}},
      {"400 with JSON",
       [](const auto&) { return Reply::Json(400, R"({"DESCRIPTION":"any case"})"); },
       "Server returned 400. Error:  any case\n",
       {"Server returned 400. Error: any case"}},
      {"500 with JSON",
       [](const auto&) { return Reply::Json(500, NOT_THERE); },
       "Server returned 500. Error:  Not there\n",
       {"Server returned 500. Error: Not there"}},
      {"503 with JSON",
       [](const auto&) { return Reply::Json(503, NOT_THERE); },
       "Server returned  503\nError -  Not there\n",
       {"Server returned 503", "Error - Not there"}},
      {"302 with JSON",
       [](const auto&) {
         return Reply{302, R"({"description":"moved"})", "application/json", {{"Location", "/x"}}};
       },
       "Server returned  302\nError -  moved\n",
       {"Server returned 302", "Error - moved"}},
      {"null",
       [](const auto&) { return Reply::Json(503, "null"); },
       "Server returned  503\nError -  \n",
       {"Server returned 503", "Error - "}},
      {"401 as text",
       [](const auto&) { return Reply::Text(401, "Unauthorized"); },
       "Cannot unmarshal response from server to JSON. Malformed response.\nError occurred :  Unauthorized\n",
       {"Cannot unmarshal response from server to JSON. Malformed response.", "Error occurred : Unauthorized"}},
      {"empty",
       [](const auto&) { return Reply::Status(404); },
       "Cannot unmarshal response from server to JSON. Malformed response.\nError occurred :  \n",
       {"Cannot unmarshal response from server to JSON. Malformed response.", "Error occurred : "}},
      {"an errorcode in quotes",
       [](const auto&) { return Reply::Json(404, R"({"errorcode":"7"})"); },
       "Cannot unmarshal response from server to JSON. Malformed response.\nError occurred :  {\"errorcode\":\"7\"}\n",
       {"Cannot unmarshal response from server to JSON. Malformed response.",
        "Error occurred : {\"errorcode\":\"7\"}"}},
      {"401 with JSON, twice",
       [](const auto&) { return Reply::Json(401, NOT_THERE); },
       "Oops, access token expired\nSaving current configuration\nRetyring the command\nCould not complete your "
       "command :  Cannot authenticate with Velk. Recheck your credentials.\n",
       {"Could not complete your command : Cannot authenticate with Velk. Recheck your credentials."},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.device().On("POST", tokenPath, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
    env.device().On("GET", path, c.route);
    for (bool interactive : {true, false}) {
      SCOPED_TRACE(interactive ? "interactive" : "non-interactive");
      env.WriteConfig(env.DefaultConfig());
      env.device().ClearRequests();
      Outcome o = interactive ? testing::RunInteractive(env, {"platform", "health"})
                              : testing::RunCli(env, {"platform", "health"});
      EXPECT_EQ(o.status, 1);
      if (interactive) {
        EXPECT_EQ(testing::WithoutDispatcherLines(o.out), c.printed);
      } else {
        EXPECT_EQ(o.out, "");
        ASSERT_TRUE(o.report.is_object());
        EXPECT_EQ(testing::DebugMessages(o.report), c.report);
        EXPECT_FALSE(o.report["success"].get<bool>());
      }
      EXPECT_EQ(RequestsTo(env, "GET", path).size(), c.runs);
      EXPECT_EQ(RequestsTo(env, "POST", tokenPath).size(), c.runs - 1);
    }
  }

  // A 401 with a JSON object is retried with the new token, and the retry's success counts.
  env.WriteConfig(env.DefaultConfig());
  env.device().ClearRequests();
  env.device().On("GET", path, fakes::Sequence({Reply::Json(401, "{}"), Reply::Json(200, R"({"ok":true})")}));
  Outcome o = testing::RunCli(env, {"platform", "health"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "-------------System Health----------------\n{\n \"ok\": true\n}\n");
  auto reqs = RequestsTo(env, "GET", path);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("X-Token-Id"), fakes::TEST_TOKEN);
  EXPECT_EQ(reqs[1].Header("X-Token-Id"), "fresh");
}

// Below level 6 a refused request shows nothing at all; the exit status still tells.
TEST(ProcessErrorCodes, SilentAtLevel5) {
  DeviceEnv env;
  env.device().On("GET", DeviceEnv::ApiPath("platform/health"), Reply::Json(404, NOT_THERE));
  auto cfg = env.LoadConfig();
  device::testing::RunScope scope("");
  dispatch::RegisterTable(Handlers());
  dispatch::FakeContext ctx;
  ctx.name = dispatch::keys::PLT_HEALTH;
  ctx.declared = std::set<std::string>{};
  logging::Log().SetLevel(5);
  ::testing::internal::CaptureStdout();
  util::Error err = dispatch::Dispatcher(ctx, *cfg);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(logging::ExitStatusOf(err), 1) << err.Text();
}

// A body that breaks off after the head: a refusal prints the read error and ends with 1 (the
// report printed), a 200 ends as unexpected (255).
TEST(ProcessErrorCodes, ABodyCutOff) {
  DeviceEnv env;
  for (int status : {503, 200}) {
    SCOPED_TRACE(status);
    fakes::RawServer raw([status](int fd, const std::atomic<bool>&) {
      fakes::RawServer::ReadHead(fd);
      fakes::RawServer::Send(fd, "HTTP/1.1 " + std::to_string(status) +
                                     " X\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"desc");
    });
    testing::PointAt(env, raw);
    Outcome o = testing::RunCli(env, {"platform", "health"});
    ASSERT_TRUE(o.report.is_object()) << o.out;
    EXPECT_FALSE(o.report["success"].get<bool>());
    if (status == 200) {
      EXPECT_EQ(o.status, 255);
      EXPECT_TRUE(testing::ReportHas(o.report, "Error processing command : ")) << o.report.dump();
      continue;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.errors.size() == 1 && o.errors[0].find("platform/health") != std::string::npos)
        << "the read error's text: " << o.report.dump();
    EXPECT_EQ(testing::DebugMessages(o.report), std::vector<std::string>{"Malformed HTTP response from server"});
  }
}

TEST(ProcessErrorCodes, DecodesTheErrorReplyStrictly) {
  struct Case {
    const char* body;
    bool ok;
    int64_t code;
    const char* description;
  };
  const std::vector<Case> cases = {
      {R"({"errorcode":-7,"Message":"m","description":"d","other":[1]})", true, -7, "d"},
      {R"({"ErrorCode":9223372036854775807,"DeScRiPtIoN":"d"})", true, INT64_MAX, "d"},
      {R"({"description":"first","Description":"second"})", true, 0, "second"},
      {R"({"de\u017fcription":"folded"})", true, 0, "folded"},
      {R"({"description":null,"errorcode":null})", true, 0, ""},
      {"null", true, 0, ""},
      {" {} \n", true, 0, ""},
      {R"({"errorcode":"7"})", false, 0, ""},
      {R"({"errorcode":7.5})", false, 0, ""},
      {R"({"errorcode":9223372036854775808})", false, 0, ""},
      {R"({"errorcode":1e3})", false, 0, ""},
      {R"({"description":{"a":1}})", false, 0, ""},
      {R"({"message":true})", false, 0, ""},
      {R"([{"description":"d"}])", false, 0, ""},
      {R"("text")", false, 0, ""},
      {"7", false, 0, ""},
      {"", false, 0, ""},
      {R"({"description":"d"} x)", false, 0, ""},
      {R"({"description":"d")", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeHttpResponse(c.body);
    ASSERT_EQ(r.ok(), c.ok) << (r ? "" : r.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Description, c.description);
  }
  auto lenient = DecodeHttpResponse("{\"description\":\"a\xff\"}");
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient->Description, "a\xEF\xBF\xBD");
}

// The three commands: their endpoint and banner, the indented form (members sorted, 64-bit
// integers whole, <>& escaped), a GET with the token and without body or content type.
TEST(PlatformReplies, CapabilityHealthAndInfo) {
  DeviceEnv env;
  struct Case {
    std::vector<std::string> args;
    const char* endpoint;
    const char* banner;
  };
  const std::vector<Case> cases = {
      {{"platform", "capability"}, "platform/capability", "-------------Platform Capability----------------\n"},
      {{"platform", "health"}, "platform/health", "-------------System Health----------------\n"},
      {{"plt", "inf"}, "platform/sysinfo", "-------------System Info----------------\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    env.WriteConfig(env.DefaultConfig());
    env.device().ClearRequests();
    env.device().On("GET", DeviceEnv::ApiPath(c.endpoint), Reply::Json(200, R"({"b":1,"a":{"y":true,"x":[]}})"));
    Outcome o = testing::RunCli(env, c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, std::string(c.banner) + "{\n \"a\": {\n  \"x\": [],\n  \"y\": true\n },\n \"b\": 1\n}\n");
    auto reqs = RequestsTo(env, "GET", DeviceEnv::ApiPath(c.endpoint));
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("X-Token-Id"), fakes::TEST_TOKEN);
    EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
    EXPECT_FALSE(reqs[0].HasHeader("Content-Length"));
    EXPECT_EQ(reqs[0].body, "");
    testing::ExpectErrorReplies(env, c.args, "GET", c.endpoint);
  }

  const std::string cap = DeviceEnv::ApiPath("platform/capability");
  struct Body {
    const char* body;
    std::string out;
    int status;
  };
  const std::vector<Body> bodies = {
      {"1152921504606846977", "1152921504606846977", 0},
      {R"({"n":[1e21,0.000001,1e-7,2.5],"s":"<a&b>","e":{}})",
       "{\n \"e\": {},\n \"n\": [\n  1e+21,\n  0.000001,\n  1e-7,\n  2.5\n ],\n \"s\": "
       "\"\\u003ca\\u0026b\\u003e\"\n}",
       0},
      {"\"text\"", "\"text\"", 0},
      {"not json", "", 255},
      {"", "", 255},
      {"{} {}", "", 255},
      {R"({"a":)", "", 255},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.body);
    env.device().On("GET", cap, Reply::Json(200, b.body));
    Outcome o = testing::RunCli(env, {"platform", "capability"});
    EXPECT_EQ(o.status, b.status);
    EXPECT_EQ(o.out,
              b.status == 0 ? testing::BeforeReport("-------------Platform Capability----------------\n" + b.out) : "");
  }
}

// An empty token is still sent, as an empty "X-Token-Id" line of the request head.
TEST(PlatformReplies, AnEmptyTokenIsSent) {
  DeviceEnv env;
  std::mutex mu;
  std::string head;
  fakes::RawServer raw([&](int fd, const std::atomic<bool>&) {
    std::string h = fakes::RawServer::ReadHead(fd);
    {
      std::lock_guard<std::mutex> lock(mu);
      head = h;
    }
    fakes::RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  testing::PointAt(env, raw);
  auto config = env.ReadConfig();
  config.profiles["default"].auth_token = "";
  env.WriteConfig(config);
  Outcome o = testing::RunCli(env, {"platform", "health"});
  EXPECT_EQ(o.status, 0);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(head.rfind("GET /zarn/api/v2/hosting/platform/health HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nX-Token-Id:"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
}

}  // namespace
}  // namespace zarn::platform
