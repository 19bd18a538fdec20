// The gateway handlers: log-service forms, policies, provisioning records and the metrics menu.
#include <gtest/gtest.h>

#include "device/unanswered.hpp"
#include "dispatch/keys.hpp"
#include "gateway_fixture.hpp"

namespace zarn::platform {
namespace {

using testing::GatewayEnv;
using testing::Outcome;
using testing::Reply;

const std::string SENDING = "Sending HTTP request to  -  ";

// The gateway set-up runs before every command of the service infrastructure group, whose keys
// all begin with its prefix, and before no other: the policies use what the profile holds.
TEST(GatewayRows, TheSetUpRunsBeforeTheInfrastructureCommandsOnly) {
  size_t gatewayRows = 0;
  for (const auto& row : Handlers()) {
    const bool infrastructure = row.key.rfind("service-infrastructure-", 0) == 0;
    EXPECT_EQ(row.needs == dispatch::Needs::Gateway, infrastructure) << row.key;
    if (infrastructure) ++gatewayRows;
  }
  EXPECT_GT(gatewayRows, 0u);
}

TEST(LogService, TheFlagsChooseTheForm) {
  GatewayEnv g;
  g.OnAny(Reply::Json(200, R"({"mods":["a"]})"));
  const std::string usage = "Incorrect usage of flags\n\n\nNAME:\n   logservice - Use log services";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string target;     // empty: refused, nothing sent
    std::string refusal{};  // how it begins when refused (empty: the usage)
  };
  const std::vector<Case> cases = {
      {"short names change", {"--svc", "s/1", "--mod", "m", "--lvl", "a b"}, "logs/s%2F1/modules/m?level=a+b"},
      {"long names change", {"--service", "s", "--module", "m", "--level", "info"}, "logs/s/modules/m?level=info"},
      {"service alone lists", {"--service", "s"}, "logs/s/modules"},
      {"an empty service names no service",
       {"--service", ""},
       "",
       "Refused the id or name \"\": the request would reach another resource than the one named\n"},
      {"no level", {"--service", "s", "--module", "m"}, ""},
      {"module alone", {"--module", "m"}, ""},
      {"level without module", {"--service", "s", "--level", "x"}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g.gateway().ClearRequests();
    std::vector<std::string> args = {"service", "infrastructure", "logservice"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = g.Run(args);
    auto reqs = g.gateway().Requests();
    if (c.target.empty()) {
      EXPECT_TRUE(reqs.empty());
      EXPECT_EQ(o.status, 1);
      // The refusal line is the report's; the usage line and the help are printed.
      if (c.refusal.empty()) {
        EXPECT_EQ(o.errors.empty() ? "" : o.errors[0], "Incorrect usage of flags") << o.report.dump();
        EXPECT_EQ(o.out.rfind("NAME:", 0), 0u) << o.out;
      } else {
        device::testing::ExpectRefusedWith(o, c.refusal);
      }
      if (c.refusal.empty()) {
        EXPECT_NE(o.out.find("--service, --svc"), std::string::npos) << o.out;
      }
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, testing::BASE_PATH + c.target);
    EXPECT_EQ(reqs[0].method, c.target.find('?') == std::string::npos ? "GET" : "POST");
    EXPECT_EQ(o.status, 0) << o.out;
  }

  // A module list that is no JSON is an unexpected error: 255.
  g.gateway().On("GET", GatewayEnv::Path("logs/s/modules"), Reply::Text(200, "mods"));
  Outcome o = g.Run({"service", "infrastructure", "logservice", "--service", "s"});
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.out, SENDING + g.URL("logs/s/modules") + "\n");
}

TEST(ObjectStorePolicy, CreateSendsThePayloadAsItIs) {
  GatewayEnv g;
  const std::string path = GatewayEnv::Path("objectstore/policies");
  g.gateway().On("POST", path, Reply::Json(201, R"({"name":"p"})"));
  const std::string file = g.env().home() + "/policy.json";
  struct Case {
    const char* name;
    const char* text;  // nullptr: no payload flag
    bool warned;
  };
  for (const Case& c : std::vector<Case>{{"object", "{\"name\": \"p\"}\n", false},
                                         {"array", "[1]", true},
                                         {"plain text", "not json", true},
                                         {"two objects", "{} {}", true},
                                         {"no payload", nullptr, false}}) {
    SCOPED_TRACE(c.name);
    g.gateway().ClearRequests();
    std::vector<std::string> args = {"service", "objectstore", "policy", "create"};
    std::string want;
    std::vector<std::string> warnings;
    if (c.text) {
      fakes::WriteTestFile(file, c.text);
      args.insert(args.end(), {"--payload", file});
      want = "Payload file : " + file + ". Will pass it in request body..\n";
      // Sent all the same: a warning of the report, not part of the results.
      if (c.warned)
        warnings.push_back(std::string("The contents of Payload file doesn't seem to be valid JSON! \n ") + c.text +
                           " ");
    }
    want += SENDING + g.URL("objectstore/policies") + "\nSuccessfully created Policy\n{\"name\":\"p\"}\n";
    Outcome o = g.Run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.report["warnings"].get<std::vector<std::string>>(), warnings) << o.report.dump();
    auto reqs = g.gateway().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, c.text ? c.text : "");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  }
  Outcome o = g.Run({"service", "objectstore", "policy", "create", "--payload", g.env().home() + "/missing.json"});
  EXPECT_EQ(o.status, 255);
  EXPECT_TRUE(g.gateway().Requests().size() == 1u) << "nothing more sent";
}

TEST(Provisioning, RecordsAndTheirLines) {
  GatewayEnv g;
  namespace keys = dispatch::keys;
  const std::string file = g.env().home() + "/device.json";
  fakes::WriteTestFile(file, "{ \"id\" : \"d1\" }\n");
  g.OnAny(Reply::Json(200, R"({"z":1,"a":[1.0,{}],"e":[]})"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string method;
    std::string target;
    std::string body;
    std::string out;  // after the line of the URL
  };
  const std::string ds = "provisioning/dataschemas/";
  const std::string indented = "{\n\t\"z\": 1,\n\t\"a\": [\n\t\t1.0,\n\t\t{}\n\t],\n\t\"e\": []\n}\n";
  const std::vector<Case> cases = {
      {"create from a file",
       {"service", "infrastructure", "provisioning", "devices", "create", "--file", file},
       "POST",
       "provisioning/devices/",
       "{ \"id\" : \"d1\" }\n",
       "Successfully added the  device\n"},
      {"create inline",
       {"service", "infra", "prov", "dt", "cr", "{\"t\":1}"},
       "POST",
       "provisioning/devicetypes/",
       "{\"t\":1}",
       "Successfully added the  devicetype\n"},
      {"publish",
       {"service", "infra", "messaging", "topics", "publish", "{\"m\":1}"},
       "POST",
       "topics/publish/",
       "{\"m\":1}",
       "Successfully added the  publish\n"},
      {"update inline",
       {"service", "infra", "prov", "ds", "update", "s 1", "{\"v\":2}"},
       "PUT",
       ds + "s%201",
       "{\"v\":2}",
       "Successfully updated  dataschema\n"},
      {"info of one",
       {"service", "infra", "prov", "dt", "info", "t1"},
       "GET",
       "provisioning/devicetypes/t1",
       "",
       indented},
      {"info of the kind",
       {"service", "infra", "prov", "dt", "info"},
       "GET",
       "provisioning/devicetypes/",
       "",
       indented},
      {"delete 42",
       {"service", "infra", "prov", "ds", "delete", "42"},
       "DELETE",
       ds + "42",
       "",
       "Successfully Deleted  dataschema   42\n"},
      {"delete a topic",
       {"service", "infra", "messaging", "topics", "delete", "t/1"},
       "DELETE",
       "topics/t%2F1",
       "",
       "Successfully Deleted  delete   t/1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g.gateway().ClearRequests();
    Outcome o = g.Run(c.args);
    EXPECT_EQ(o.status, 0);
    auto reqs = g.gateway().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, testing::BASE_PATH + c.target);
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(o.out.substr(o.out.find('\n') + 1), c.out);
  }

  // The update key that no command forms, and the record checks of create and update.
  g.gateway().ClearRequests();
  Outcome o = g.RunKey(keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_UPDATE, {"d1"}, "", {{"file", file}});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Updating at  " + g.URL("provisioning/devices/d1") + "\nSuccessfully updated  device\n");
  EXPECT_EQ(g.gateway().Requests().at(0).body, "{ \"id\" : \"d1\" }\n");
  struct Refused {
    std::vector<std::string> args;
    std::string out;  // after the line printed before the record is taken, if any
  };
  const std::string specify = "Please specify a filename or enter the json input\n";
  for (const auto& r : std::vector<Refused>{
           {{"service", "infra", "prov", "ds", "create"}, specify},
           {{"service", "infra", "prov", "ds", "create", "a", "b"}, specify},
           {{"service", "infra", "prov", "ds", "update", "s1"}, specify},
           {{"service", "infra", "prov", "ds", "create", "--file", file + ".none"}, "open " + file + ".none"},
       }) {
    SCOPED_TRACE(r.args.back());
    g.gateway().ClearRequests();
    o = g.Run(r.args);
    EXPECT_EQ(o.status, 1);
    // The refusal is the report's error, after what was printed.
    EXPECT_NE(device::testing::Shown(o).find(r.out), std::string::npos) << o.report.dump();
    EXPECT_TRUE(g.gateway().Requests().empty());
    ASSERT_TRUE(o.report.is_object()) << o.out;
    EXPECT_FALSE(o.report["success"].get<bool>());
  }
}

// A record from a file to a gateway that takes the request and never answers: a small file is
// gone at once, so only the reply time-out ends the wait, and nothing is sent again.
TEST(Provisioning, ARecordFromAFileToAnUnansweringGatewayEndsWithTheReplyTimeOut) {
  GatewayEnv g;
  const std::string file = g.env().home() + "/device.json";
  fakes::WriteTestFile(file, "{ \"id\" : \"d1\" }\n");
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      {{"service", "infrastructure", "provisioning", "devices", "create", "--file", file},
       "POST",
       "provisioning/devices/"},
      {{"service", "infra", "prov", "ds", "update", "s1", "--file", file}, "PUT", "provisioning/dataschemas/s1"},
      {{"service", "infra", "messaging", "topics", "publish", "--file", file}, "POST", "topics/publish/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    g.gateway().ClearRequests();
    device::testing::Unanswered gateway;
    g.gateway().On(c.method, GatewayEnv::Path(c.endpoint), gateway.Route());
    Outcome o = g.Run(c.args);
    EXPECT_EQ(o.status, 255) << o.out;
    const std::string limit =
        GatewayEnv::Path(c.endpoint) + "\": reply time-out: no reply within 1 seconds of sending the request";
    ASSERT_EQ(o.errors.size(), 1u) << o.out << o.report.dump();
    EXPECT_TRUE(o.errors[0].size() > limit.size() &&
                o.errors[0].compare(o.errors[0].size() - limit.size(), limit.size(), limit) == 0)
        << o.errors[0];
    EXPECT_EQ(g.gateway().Count(c.method, GatewayEnv::Path(c.endpoint)), 1u) << "sent once";
  }
}
TEST(Provisioning, NotFoundLines) {
  GatewayEnv g;
  g.OnAny(Reply::Status(404));
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {{"service", "infra", "prov", "dt", "info", "t1"}, "Error. devicetype not found!\n"},
           {{"service", "infra", "prov", "ds", "update", "s1", "{}"}, "Error. dataschema  s1 not found!\n"},
           {{"service", "infra", "prov", "dev", "delete", "d1"}, "Error. App d1 not found!\n"},
           {{"service", "infra", "metrics", "cpu"}, "Error. Page  not found!\n"},
           {{"service", "infra", "metrics"}, "Error. App  not found!\n"},
       }) {
    SCOPED_TRACE(c.line);
    Outcome o = g.Run(c.args);
    EXPECT_EQ(o.out.substr(o.out.find('\n') + 1), "");
    EXPECT_EQ(o.errors, std::vector<std::string>{c.line.substr(0, c.line.size() - 1)});
    EXPECT_EQ(o.status, 1);
    ASSERT_TRUE(o.report.is_object());
    EXPECT_FALSE(o.report["success"].get<bool>());
  }
  // An info reply that is no JSON says so and is no failure.
  g.gateway().On("GET", "*", Reply::Text(200, "plain"));
  Outcome o = g.Run({"service", "infra", "prov", "dt", "info", "t1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.rfind("JSON parse error: ", o.out.size()), o.out.find('\n') + 1) << o.out;
  EXPECT_EQ(o.out.substr(o.out.size() - 2), "\n\n");
}

TEST(GatewayMetrics, TheMenuFromZero) {
  GatewayEnv g;
  const std::string list = GatewayEnv::Path("metrics");
  g.gateway().On("GET", list, Reply::Json(200, R"(["cpu","mem","disk"])"));
  g.gateway().On("GET", GatewayEnv::Path("metrics/*"), [](const fakes::RecordedRequest& r) {
    return Reply::Json(200, "{\"name\":\"" + r.path.substr(r.path.rfind('/') + 1) + "\",\"v\":1.0}");
  });
  const std::string menu =
      g.URL("metrics") + "\n0 .  cpu\n1 .  mem\n2 .  disk\nEnter the serial Number of the required metric\n";
  struct Case {
    const char* input;
    std::string out;  // after the menu
    int status;
    std::string chosen;  // empty: no request for a metric
  };
  const std::vector<Case> cases = {
      {"0\n", "{\n\t\"name\": \"cpu\",\n\t\"v\": 1.0\n}\n", 0, "cpu"},
      {"2\n", "{\n\t\"name\": \"disk\",\n\t\"v\": 1.0\n}\n", 0, "disk"},
      {"a word\n", "{\n\t\"name\": \"cpu\",\n\t\"v\": 1.0\n}\n", 0, "cpu"},
      {"", "{\n\t\"name\": \"cpu\",\n\t\"v\": 1.0\n}\n", 0, "cpu"},
      {"5\n", "Invalid choice [5]\n", 1, ""},
      {"-1\n", "Invalid choice [-1]\n", 1, ""},
      {"3\n", "Invalid choice [3]\n", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    g.gateway().ClearRequests();
    Outcome o = g.Run({"service", "infrastructure", "metrics"}, c.input);
    if (c.status == 0) {
      EXPECT_EQ(o.out, menu + c.out);
    } else {
      // The refusal is the report's; the report starts on a line of its own after the prompt.
      EXPECT_EQ(o.out, testing::BeforeReport(menu));
      EXPECT_TRUE(testing::ErrorsHold(o, c.out.substr(0, c.out.size() - 1)));
    }
    EXPECT_EQ(o.status, c.status);
    auto reqs = g.gateway().Requests();
    ASSERT_EQ(reqs.size(), c.chosen.empty() ? 1u : 2u);
    if (!c.chosen.empty()) {
      EXPECT_EQ(reqs[1].path, GatewayEnv::Path("metrics/" + c.chosen));
      EXPECT_EQ(reqs[1].Header("X-Token-Id"), fakes::TEST_TOKEN);
      EXPECT_EQ(reqs[1].Header("Authorization"), std::string("Bearer ") + testing::GATEWAY_TOKEN);
    } else {
      EXPECT_TRUE(testing::ReportHas(o.report, "Error occurred : Invalid choice, retry")) << o.report.dump();
    }
  }

  // A named metric: no menu, no device token.
  g.gateway().ClearRequests();
  Outcome o = g.Run({"service", "infrastructure", "metrics", "mem"});
  EXPECT_EQ(o.out, g.URL("metrics") + "\n{\n\t\"name\": \"mem\",\n\t\"v\": 1.0\n}\n");
  ASSERT_EQ(g.gateway().Requests().size(), 1u);
  EXPECT_FALSE(g.gateway().Requests()[0].HasHeader("X-Token-Id"));

  g.gateway().On("GET", list, Reply::Json(200, "[]"));
  o = g.Run({"service", "infrastructure", "metrics"}, "0\n");
  EXPECT_EQ(o.out, g.URL("metrics") + "\nNo metrics are available\n");
  EXPECT_EQ(o.status, 1);

  g.gateway().On("GET", list, Reply::Json(200, R"({"cpu":1})"));
  o = g.Run({"service", "infrastructure", "metrics"}, "0\n");
  EXPECT_EQ(o.status, 1) << "a list that is no list of texts";
}

// The chosen metric is reported as a named one: a 401 clears the token without the two lines.
TEST(GatewayMetrics, TheChosenMetricRefusedClearsTheToken) {
  GatewayEnv g;
  g.gateway().On("GET", GatewayEnv::Path("metrics"), Reply::Json(200, R"(["cpu"])"));
  struct Case {
    Reply reply;
    std::string out;
    std::string token;
    std::string logged;
  };
  for (const auto& c : std::vector<Case>{
           {Reply::Status(401), "", "", "Error occurred : Invalid Access token. Please retry! "},
           {Reply::Status(404), "Error. Page  not found!\n", testing::GATEWAY_TOKEN, ""},
           {Reply::Json(500, R"({"m":1})"), "", testing::GATEWAY_TOKEN, "Error. Server returned 500"},
           {Reply::Text(200, "no json"), "error", testing::GATEWAY_TOKEN, ""},
       }) {
    SCOPED_TRACE(c.reply.status);
    g.env().WriteConfig(g.Config());
    g.gateway().On("GET", GatewayEnv::Path("metrics/cpu"), c.reply);
    Outcome o = g.Run({"service", "infrastructure", "metrics"}, "0\n");
    const std::string menu = g.URL("metrics") + "\n0 .  cpu\nEnter the serial Number of the required metric\n";
    if (c.out.empty()) {
      EXPECT_EQ(o.out, menu);
    } else {
      device::testing::ExpectRefusedWith(o, c.out, menu);
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(g.StoredToken(), c.token);
    if (!c.logged.empty()) {
      EXPECT_TRUE(testing::ReportHas(o.report, c.logged)) << o.report.dump();
    }
  }
}

TEST(GatewayDebugDump, ShowsNoBearerToken) {
  GatewayEnv g;
  auto c = g.Config();
  c.global.debug = true;
  g.env().WriteConfig(c);
  g.gateway().On("GET", GatewayEnv::Path("objectstore/policies"), Reply::Json(200, "[]"));
  ::testing::internal::CaptureStderr();
  Outcome o = g.Run({"service", "objectstore", "policy", "list"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(err.find("objectstore/policies"), std::string::npos) << "the request was dumped: " << err;
  EXPECT_EQ(err.find(testing::GATEWAY_TOKEN), std::string::npos) << err;
}

}  // namespace
}  // namespace zarn::platform
