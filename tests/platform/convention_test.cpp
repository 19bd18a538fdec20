// The gateway request convention, one handler per request kind, and the objects of the rows.
#include <gtest/gtest.h>

#include <algorithm>

#include "dispatch/command_map.hpp"
#include "dispatch/keys.hpp"
#include "fakes/raw_server.hpp"
#include "gateway_fixture.hpp"
#include "platform/gateway/rest.hpp"
#include "platform/handlers.hpp"

namespace zarn::platform {
namespace {

using testing::GatewayEnv;
using testing::Outcome;
using testing::Reply;

struct Kind {
  const char* name;
  std::vector<std::string> args;  // the command line, or the arguments of key
  std::string key;                // a key that no command forms
  std::string method;
  std::string endpoint;  // below the base path, as the gateway receives it
  std::vector<int> successes;
  std::string before;  // printed before the status is handled, from the URL
  std::string success;
  bool perReply = false;  // "HTTP response - <status>" follows every reply
};

Outcome run(GatewayEnv& g, const Kind& k) { return k.key.empty() ? g.Run(k.args) : g.RunKey(k.key, k.args); }

std::vector<Kind> kinds(GatewayEnv& g) {
  const std::string sending = "Sending HTTP request to  -  ";
  return {
      {"module list",
       {"service", "infrastructure", "logservice", "--service", "s1"},
       "",
       "GET",
       "logs/s1/modules",
       {200, 201},
       sending + g.URL("logs/s1/modules") + "\n",
       "-------------HTTP Response----------------\n{\n \"m\": 1\n}"},
      {"module level",
       {"service", "infra", "logservice", "--svc", "s1", "--mod", "m 1", "--lvl", "debug"},
       "",
       "POST",
       "logs/s1/modules/m 1",
       {200, 201},
       sending + g.URL("logs/s1/modules/m%201?level=debug") + "\n",
       "Successfully changed the log level of  m 1  to  debug\n"},
      {"logger level",
       {"s1", "root"},
       dispatch::keys::SERVICE_INFRASTRUCTURE_LOGGER_GET_LEVEL,
       "GET",
       "logs/s1/loggers/root",
       {200, 201},
       sending + g.URL("logs/s1/loggers/root") + "\n",
       "{\"m\":1}\n",
       true},
      {"logger change",
       {"s1", "root", "warn"},
       dispatch::keys::SERVICE_INFRASTRUCTURE_LOGGER_SET_LEVEL,
       "POST",
       "logs/s1/loggers/root",
       {200, 201},
       sending + g.URL("logs/s1/loggers/root?level=warn") + "\n",
       "Successfully changed the log level\n{\"m\":1}\n"},
      {"policy list",
       {"service", "objectstore", "policy", "list"},
       "",
       "GET",
       "objectstore/policies",
       {200, 201},
       sending + g.URL("objectstore/policies") + "\n",
       "Object store policies are as follows: \n{\"m\":1}\n"},
      {"policy delete",
       {"service", "objectstore", "policy", "delete", "p/1 x"},
       "",
       "DELETE",
       "objectstore/policies/p/1 x",
       {200, 204},
       sending + g.URL("objectstore/policies/p%2F1%20x") + "\n",
       "Successfully deleted Policy\n{\"m\":1}\n"},
      {"policy create",
       {"service", "objectstore", "policy", "create"},
       "",
       "POST",
       "objectstore/policies",
       {200, 201},
       sending + g.URL("objectstore/policies") + "\n",
       "Successfully created Policy\n{\"m\":1}\n"},
      {"record update",
       {"ds1", "{\"a\":1}"},
       dispatch::keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_UPDATE,
       "PUT",
       "provisioning/devices/ds1",
       {200},
       "Updating at  " + g.URL("provisioning/devices/ds1") + "\n",
       "Successfully updated  device\n"},
      {"record create",
       {"service", "infrastructure", "provisioning", "dataschemas", "create", "{\"a\":1}"},
       "",
       "POST",
       "provisioning/dataschemas/",
       {200, 201},
       "Sending https request to  " + g.URL("provisioning/dataschemas/") + "\n",
       "Successfully added the  dataschema\n"},
  };
}

// Each status once per kind: the success output, the two lines and the cleared token of a 401
// (no rerun), the logged 500, and other statuses with a JSON reply (1) and without one (255).
TEST(GatewayConvention, EveryRequestKindOverTheStatuses) {
  GatewayEnv g;
  struct Status {
    int status;
    Reply reply;
  };
  // The bodies of the success statuses serve as the unexpected replies of the others.
  const std::vector<Status> statuses = {
      {200, Reply::Json(200, R"({"m":1})")},
      {201, Reply::Json(201, R"({"m":1})")},
      {204, Reply::Status(204)},
      {302, Reply::Json(302, R"({"m":1})")},
      {401, Reply::Json(401, R"({"m":1})")},
      {418, Reply::Json(418, R"({"m":1})")},
      {418, Reply::Text(418, "teapot")},
      {500, Reply::Json(500, R"({"message":"down"})")},
  };
  for (const Kind& k : kinds(g)) {
    for (const Status& s : statuses) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(s.status) + " " + s.reply.contentType);
      g.env().WriteConfig(g.Config());
      g.gateway().ClearRequests();
      g.gateway().On(k.method, testing::GatewayEnv::Path(k.endpoint), s.reply);
      Outcome o = run(g, k);
      const bool ok = std::find(k.successes.begin(), k.successes.end(), s.status) != k.successes.end();
      std::string want = k.before + (k.perReply ? "HTTP response -  " + std::to_string(s.status) + "\n" : "");
      int exit = 1;
      if (ok) {
        // An empty 204 prints empty texts where a body would go.
        std::string out = k.success;
        if (s.status == 204) out.replace(out.find("{\"m\":1}"), 7, "");
        want += out;
        exit = 0;
      } else if (s.status == 401) {
        // The 401 lines are the report's.
        EXPECT_EQ(o.errors.empty() ? "" : o.errors[0],
                  "Bearer Access token is invalid\nPlease retry the same function");
      } else if (s.status != 500) {
        // The status line is the report's; the reply is printed.
        EXPECT_EQ(o.errors.empty() ? "" : o.errors[0],
                  "Error processing command. Server returned  " + std::to_string(s.status));
        if (!s.reply.body.empty() && s.reply.body[0] == '{') {
          want += "-------------HTTP Response----------------\n{\n \"m\": 1\n}";
        } else {
          exit = 255;
        }
      }
      EXPECT_EQ(o.out, testing::BeforeReport(want));
      EXPECT_EQ(o.status, exit);
      ASSERT_TRUE(o.report.is_object()) << o.out;
      EXPECT_EQ(o.report["success"].get<bool>(), ok);
      auto reqs = g.gateway().Requests();
      ASSERT_EQ(reqs.size(), 1u) << "one request, no rerun";
      EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + testing::GATEWAY_TOKEN);
      EXPECT_FALSE(reqs[0].HasHeader("X-Token-Id"));
      EXPECT_EQ(g.StoredToken(), s.status == 401 ? "" : testing::GATEWAY_TOKEN);
      if (s.status == 401) {
        EXPECT_TRUE(testing::ReportHas(o.report, "Error occurred : Invalid Access token. Please retry! "))
            << o.report.dump();
      }
      if (s.status == 500) {
        EXPECT_TRUE(testing::ReportHas(o.report, "Error. Server returned 500\n{\n \"message\": \"down\"\n}"))
            << o.report.dump();
      }
    }
  }
  EXPECT_TRUE(g.device().Requests().empty()) << "the gateway's token is never refreshed at the device";
}

// A success reply that breaks off after its head: the error's text and 1, not an unexpected error's 255.
TEST(GatewayConvention, AReplyThatBreaksOffEndsWith1) {
  GatewayEnv g;
  fakes::RawServer raw([](int fd, const std::atomic<bool>&) {
    fakes::RawServer::ReadHead(fd);
    fakes::RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n[\"cp");
  });
  auto c = g.Config();
  c.profiles["default"].middleware.mw_urlscheme = "http";
  c.profiles["default"].middleware.mw_port = std::to_string(raw.port());
  g.env().WriteConfig(c);
  Outcome o = g.Run({"service", "objectstore", "policy", "list"});
  EXPECT_EQ(o.status, 1);
  const std::string sending = "Sending HTTP request to  -  " + raw.url() + "/api/v1/mw/objectstore/policies\n";
  ASSERT_EQ(o.out.rfind(sending, 0), 0u) << o.out;
  EXPECT_EQ(o.out, sending);
  EXPECT_TRUE(!o.errors.empty() && o.errors[0].find("objectstore/policies") != std::string::npos)
      << "the error's text: " << o.report.dump();
  ASSERT_TRUE(o.report.is_object()) << o.out;
  EXPECT_FALSE(o.report["success"].get<bool>());

  // No reply at all is an unexpected error, 255, its line in the report only.
  fakes::RawServer closing([](int fd, const std::atomic<bool>&) { fakes::RawServer::ReadHead(fd); });
  c.profiles["default"].middleware.mw_port = std::to_string(closing.port());
  g.env().WriteConfig(c);
  o = g.Run({"service", "objectstore", "policy", "list"});
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.out, "Sending HTTP request to  -  " + closing.url() + "/api/v1/mw/objectstore/policies\n");
  ASSERT_TRUE(o.report.is_object()) << o.out;
  EXPECT_FALSE(o.report["success"].get<bool>());
  EXPECT_TRUE(testing::ReportHas(o.report, "Error processing command : ")) << o.report.dump();
}

// An empty token (cleared by an earlier 401) is sent as "Bearer " alone.
TEST(GatewayConvention, AnEmptyTokenIsSentAsBearerAlone) {
  GatewayEnv g;
  g.env().WriteConfig(g.Config(""));
  g.gateway().On("GET", testing::GatewayEnv::Path("objectstore/policies"), Reply::Status(401));
  Outcome o = g.Run({"service", "objectstore", "policy", "list"});
  EXPECT_EQ(o.status, 1);
  auto reqs = g.gateway().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The server drops the blank that ends a header value; the request holds it.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer");
  EXPECT_EQ(g.StoredToken(), "");
  auto cfg = g.env().LoadConfig();
  net::Request req = gateway::NewRequest(*cfg, "GET", "metrics");
  EXPECT_EQ(req.headers, (net::Headers{{"Authorization", "Bearer "}}));
}

TEST(GatewayUrl, BracketsAnIPv6Address) {
  GatewayEnv g;
  auto c = g.Config();
  c.profiles["default"].middleware.mw_ip = "fd00::7";
  g.env().WriteConfig(c);
  auto cfg = g.env().LoadConfig();
  auto port = std::to_string(g.gateway().port());
  EXPECT_EQ(gateway::URL(*cfg, session::DevicePath("metrics")), "https://[fd00::7]:" + port + "/api/v1/mw/metrics");
}

// The rows are the rule written out: the gateway path of a provisioning or topic key is its words
// from the third up to, not including, the last (the act), "messaging" left out; the word its
// lines name a record by is the fourth of those words less one final "s".
TEST(GatewayRows, EveryRowBindsTheObjectItsKeyNames) {
  std::vector<std::string> seen;
  for (const auto& row : Handlers()) {
    SCOPED_TRACE(row.key);
    const auto* object = dispatch::BoundParam<gateway::GatewayObject>(row.handler);
    const bool named = row.key.starts_with("service-infrastructure-provisioning-") ||
                       row.key.starts_with("service-infrastructure-messaging-topics-");
    ASSERT_EQ(object != nullptr, named);
    if (!object) continue;
    std::vector<std::string> words;
    for (size_t start = 0; start <= row.key.size();) {
      const size_t dash = std::min(row.key.find('-', start), row.key.size());
      if (std::string word = row.key.substr(start, dash - start); word != "messaging") words.push_back(word);
      start = dash + 1;
    }
    std::string path;
    for (size_t i = 2; i + 1 < words.size(); ++i) path += (path.empty() ? "" : "/") + words[i];
    EXPECT_EQ(object->path, path);
    std::string word = words.at(3);
    if (word.back() == 's') word.pop_back();
    // The topic creation names no record in its lines and binds no word.
    if (row.key != dispatch::keys::SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_CREATE) {
      EXPECT_EQ(object->word, word);
    }
    seen.push_back(row.key);
  }
  for (const char* key : {dispatch::keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_UPDATE,
                          dispatch::keys::SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_PUBLISH_CREATE,
                          dispatch::keys::SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_CREATE}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), key), seen.end()) << key;
  }
}

}  // namespace
}  // namespace zarn::platform
