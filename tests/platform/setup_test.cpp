// The gateway set-up before a gateway command and "nbi init": settings found on the
// device, the registered client and its token, and the configuration file read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "fakes/raw_server.hpp"
#include "gateway_fixture.hpp"
#include "net/http_client.hpp"
#include "platform/gateway/setup.hpp"

namespace zarn::platform {
namespace {

using testing::GatewayEnv;
using testing::Outcome;
using testing::Reply;

const char* const CAPABILITY = R"({"compute_nodes":[
  {"installed_services":[{"id":"first-gw","provides":[{"id":"x-nbi-1"}]},{"id":"plain","provides":[{"id":"db"}]}]},
  {"installed_services":[{"id":"gw 2","provides":[{"id":"web"},{"id":"nbi"}]},{"id":"caps","provides":[{"id":"NBI"}]}]}
]})";

std::string serviceRecord(const std::string& tcp) {
  return R"({"id":"gw 2","networkinfo":{"eth0":{"port_mappings":{"tcp":)" + tcp + "}}}}";
}

const std::string CLIENT = R"({"client_id":"cid","client_secret":"csecret-77"})";

const std::string TOKEN_SERVICE = fakes::DeviceEnv::ApiPath("tokenservice");
const char* const FRESH_TOKEN = "fresh-1";

// The device's side of a successful set-up; its token service hands out FRESH_TOKEN.
void deviceAnswers(GatewayEnv& g, const std::string& tcp) {
  g.device().On("POST", TOKEN_SERVICE, Reply::Json(200, std::string(R"({"token":{"id":")") + FRESH_TOKEN + "\"}}"));
  g.device().On("GET", fakes::DeviceEnv::ApiPath("platform/capability"), Reply::Json(200, CAPABILITY));
  g.device().On("GET", fakes::DeviceEnv::ApiPath("service-bundles/gw 2"), Reply::Json(200, serviceRecord(tcp)));
  g.device().On("POST", fakes::DeviceEnv::ApiPath("oauth/clients"), Reply::Json(200, CLIENT));
  g.device().On("POST", fakes::DeviceEnv::ApiPath("oauth/tokens"), Reply::Json(200, R"({"access_token":"gwtok"})"));
}

TEST(GatewaySetup, AProfileFromEmptySettings) {
  GatewayEnv g;
  auto file = g.env().DefaultConfig();
  file.global.active = "lab";
  file.profiles["lab"] = file.profiles["default"];
  g.env().WriteConfig(file);
  deviceAnswers(g, "[[80,8080],[443,40001],[443],[],[443,40002]]");
  auto cfg = g.env().LoadConfig();
  device::testing::RunScope scope("");
  net::SetDebugDump(false);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(gateway::CheckMiddlewareProfile(*cfg));
  EXPECT_FALSE(gateway::CheckMiddlewareAccessToken(*cfg));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Initializing NorthBound interface profile\n"
            "Service id idenitified is  gw 2\n"
            "NorthBound service port mapping is  [443 40001]\n"
            "NorthBound service port mapping is  [443 40002]\n"
            "Saving current configuration\n"
            "Registration Successful for application  zarnctl_lab\n"
            "Obtaining access token.. \n"
            "Successfully obtained Access Token\n"
            "Saving current configuration\n");

  auto reqs = g.device().Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].target, fakes::DeviceEnv::ApiPath("service-bundles/gw%202"));
  const auto& reg = reqs[2];
  EXPECT_EQ(reg.path, fakes::DeviceEnv::ApiPath("oauth/clients"));
  EXPECT_EQ(reg.body, "app_id=zarnctl_lab");
  EXPECT_EQ(reg.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reg.Header("X-Token-Id"), fakes::TEST_TOKEN);
  EXPECT_FALSE(reg.HasHeader("Authorization"));
  const auto& tok = reqs[3];
  EXPECT_EQ(tok.path, fakes::DeviceEnv::ApiPath("oauth/tokens"));
  EXPECT_EQ(tok.body, "grant_type=client_credentials");
  EXPECT_EQ(tok.Header("Authorization"), "Basic Y2lkOmNzZWNyZXQtNzc=");  // cid:csecret-77
  EXPECT_FALSE(tok.HasHeader("X-Token-Id"));

  auto back = g.env().ReadConfig();
  EXPECT_EQ(back.profiles["lab"].middleware,
            (config::Middleware{"127.0.0.1", "40002", "/api/v1/mw/", "https", "gwtok"}));
  EXPECT_EQ(back.profiles["default"].middleware, config::Middleware{});
  struct stat st {};
  ASSERT_EQ(::stat(g.env().ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The hook before a gateway command: what it asks of the device, what it prints, how the
// command ends and what the file holds afterwards. A 401 of Velk to a request of the discovery or
// the registration obtains a device token and sends that request once more; a second 401 ends
// the command.
TEST(GatewaySetup, TheHookBeforeACommand) {
  GatewayEnv g;
  const std::string gwPort = std::to_string(g.gateway().port());
  g.gateway().On("GET", GatewayEnv::Path("metrics/m1"), [](const fakes::RecordedRequest& r) {
    return Reply::Json(200, "{\"auth\":\"" + r.Header("Authorization") + "\"}");
  });
  const std::string caps = fakes::DeviceEnv::ApiPath("platform/capability");
  const std::string record = fakes::DeviceEnv::ApiPath("service-bundles/gw 2");
  const std::string clients = fakes::DeviceEnv::ApiPath("oauth/clients");
  const std::string tokens = fakes::DeviceEnv::ApiPath("oauth/tokens");
  const std::string setUp = "Initializing NorthBound interface profile\nService id idenitified is  gw 2\n";
  const std::string mapping = "NorthBound service port mapping is  [443 " + gwPort + "]\n";
  const std::string obtained =
      "Registration Successful for application  zarnctl_default\nObtaining access token.. \n"
      "Successfully obtained Access Token\n";
  const std::string noPort = "No port mapping of the NorthBound service was found\n";
  const std::string auth = "Cannot authenticate with Velk. Recheck your credentials.\n";
  // A device route that replaces the successful one: POST for the oauth paths and the token
  // service, GET otherwise.
  struct Change {
    Change(std::string p, Reply reply)
        : path(std::move(p)), route([reply](const fakes::RecordedRequest&) { return reply; }) {}
    Change(std::string p, fakes::Route r) : path(std::move(p)), route(std::move(r)) {}
    std::string path;
    fakes::Route route;
  };
  struct Case {
    const char* name;
    config::Middleware stored;
    std::vector<Change> changes;
    std::string out;                 // before the gateway command's output
    std::vector<std::string> asked;  // device paths requested, in order
    std::string token;               // "": the command fails, the file stays
  };
  const config::Middleware complete{"127.0.0.1", gwPort, "/api/v1/mw/", "https", "kept"};
  config::Middleware noToken = complete;
  noToken.mw_access_token = "";
  const config::Middleware onlyPort{"", gwPort, "", "", "kept"};
  const std::vector<Case> cases = {
      {"token set", complete, {}, "", {}, "kept"},
      {"no token", noToken, {}, obtained, {clients, tokens}, "gwtok"},
      {"only the port", onlyPort, {}, "Initializing NorthBound interface profile\n", {}, "kept"},
      {"empty settings", {}, {}, setUp + mapping + obtained, {caps, record, clients, tokens}, "gwtok"},
      {"capability 401",
       {},
       {{caps, Reply::Status(401)}},
       "Initializing NorthBound interface profile\n" + auth,
       {caps, TOKEN_SERVICE, caps},
       ""},
      {"capability 401 once",
       {},
       {{caps, fakes::Sequence({Reply::Status(401), Reply::Json(200, CAPABILITY)})}},
       setUp + mapping + obtained,
       {caps, TOKEN_SERVICE, caps, record, clients, tokens},
       "gwtok"},
      {"capability 500",
       {},
       {{caps, Reply::Json(500, R"({"m":1})")}},
       "Initializing NorthBound interface profile\nError. Server returned 500\n{\n \"m\": 1\n}\n",
       {caps},
       ""},
      {"capability 418",
       {},
       {{caps, Reply::Status(418)}},
       "Initializing NorthBound interface profile\nError processing command. Server returned  418\n" + noPort,
       {caps},
       ""},
      {"no nbi service",
       {},
       {{caps,
         Reply::Json(200, R"({"compute_nodes":[{"installed_services":[{"id":"a","provides":[{"id":"NBI"}]}]}]})")}},
       "Initializing NorthBound interface profile\nService id idenitified is  \nMiddleware Service not found on Velk\n",
       {caps},
       ""},
      {"record 401", {}, {{record, Reply::Status(401)}}, setUp + auth, {caps, record, TOKEN_SERVICE, record}, ""},
      {"record 401 once",
       {},
       {{record, fakes::Sequence({Reply::Status(401), Reply::Json(200, serviceRecord("[[443," + gwPort + "]]"))})}},
       setUp + mapping + obtained,
       {caps, record, TOKEN_SERVICE, record, clients, tokens},
       "gwtok"},
      {"record 404",
       {},
       {{record, Reply::Status(404)}},
       setUp + "Error. 404 Not found!\n" + noPort,
       {caps, record},
       ""},
      {"record 418",
       {},
       {{record, Reply::Json(418, R"({"m":1})")}},
       setUp +
           "Error processing command. Server returned  418\n-------------HTTP Response----------------\n{\n \"m\": "
           "1\n}\n" +
           noPort,
       {caps, record},
       ""},
      {"record of another shape",
       {},
       {{record, Reply::Json(200, R"({"networkinfo":{"eth0":{"port_mappings":{"tcp":[["443"]]}}}})")}},
       setUp + "JSON unmarsahl error  a port of \"tcp\" is no integer\n",
       {caps, record},
       ""},
      {"no 443 pair",
       {},
       {{record, Reply::Json(200, serviceRecord("[[80,8080],[443]]"))}},
       setUp + noPort,
       {caps, record},
       ""},
      {"registration 401", noToken, {{clients, Reply::Status(401)}}, auth, {clients, TOKEN_SERVICE, clients}, ""},
      {"registration 401 once",
       noToken,
       {{clients, fakes::Sequence({Reply::Status(401), Reply::Json(200, CLIENT)})}},
       obtained,
       {clients, TOKEN_SERVICE, clients, tokens},
       "gwtok"},
      {"token service refuses",
       noToken,
       {{clients, Reply::Status(401)}, {TOKEN_SERVICE, Reply::Status(401)}},
       auth,
       {clients, TOKEN_SERVICE},
       ""},
      {"registration 404",
       noToken,
       {{clients, Reply::Status(404)}},
       "Error. URL for registeration of app is not found!\nObtaining access token.. \n"
       "Error obtaining access token:  <nil>\n",
       {clients},
       ""},
      {"registration no JSON",
       noToken,
       {{clients, Reply::Text(200, "secret-in-garbage")}},
       "Registration Successful for application  zarnctl_default\nUnmarshalling error the reply is no JSON\n"
       "Obtaining access token.. \nError obtaining access token:  <nil>\n",
       {clients},
       ""},
      {"token 401",
       noToken,
       {{tokens, Reply::Status(401)}},
       "Registration Successful for application  zarnctl_default\nObtaining access token.. \n"
       "Error obtaining access token:  Cannot authenticate with Velk. Recheck your credentials.\n",
       {clients, tokens},
       ""},
      {"token 418",
       noToken,
       {{tokens, Reply::Status(418)}},
       "Registration Successful for application  zarnctl_default\nObtaining access token.. \n"
       "Error processing command in obtaining access token. Server returned  418\n"
       "Error obtaining access token:  <nil>\n",
       {clients, tokens},
       ""},
      {"token without access_token",
       noToken,
       {{tokens, Reply::Json(200, R"({"token":"x"})")}},
       obtained + "Error obtaining access token:  <nil>\n",
       {clients, tokens},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = g.Config();
    file.profiles["default"].middleware = c.stored;
    g.env().WriteConfig(file);
    const std::string before = fakes::ReadTestFile(g.env().ConfigPath());
    g.device().ClearRequests();
    g.gateway().ClearRequests();
    deviceAnswers(g, "[[80,8080],[443," + gwPort + "]]");
    for (const auto& change : c.changes) {
      const bool post = change.path == clients || change.path == tokens || change.path == TOKEN_SERVICE;
      g.device().On(post ? "POST" : "GET", change.path, change.route);
    }
    Outcome o = g.Run({"service", "infrastructure", "metrics", "m1"});
    std::vector<std::string> asked;
    bool refreshed = false;
    for (const auto& r : g.device().Requests()) {
      asked.push_back(r.path);
      if (r.path == TOKEN_SERVICE) {
        refreshed = true;
      } else if (r.path != tokens) {
        EXPECT_EQ(r.Header("X-Token-Id"), refreshed ? FRESH_TOKEN : fakes::TEST_TOKEN) << r.path;
      }
    }
    EXPECT_EQ(asked, c.asked);
    if (c.token.empty()) {
      // The set-up's refusal lines are the report's errors, in the order shown, and the last
      // of them ends what it shows; the other lines are printed.
      std::string printed;
      size_t matched = 0;
      for (size_t at = 0; at < c.out.size();) {
        const std::string error = matched < o.errors.size() ? o.errors[matched] + "\n" : "";
        if (!error.empty() && c.out.compare(at, error.size(), error) == 0) {
          ++matched;
          at += error.size();
          continue;
        }
        const size_t end = std::min(c.out.find('\n', at), c.out.size() - 1) + 1;
        printed += c.out.substr(at, end - at);
        at = end;
      }
      EXPECT_EQ(o.out, printed) << o.report.dump();
      EXPECT_EQ(matched, o.errors.size()) << o.report.dump();
      ASSERT_FALSE(o.errors.empty());
      EXPECT_EQ(c.out.rfind(o.errors.back() + "\n"), c.out.size() - o.errors.back().size() - 1) << o.report.dump();
      EXPECT_EQ(o.status, 1);
      ASSERT_TRUE(o.report.is_object()) << o.out;
      EXPECT_FALSE(o.report["success"].get<bool>());
      EXPECT_TRUE(g.gateway().Requests().empty());
      const bool tokenRefused = std::any_of(c.changes.begin(), c.changes.end(),
                                            [](const Change& change) { return change.path == TOKEN_SERVICE; });
      if (!refreshed || tokenRefused) {
        EXPECT_EQ(fakes::ReadTestFile(g.env().ConfigPath()), before);
      } else {
        // Only the device token that the refresh obtained is new.
        auto back = g.env().ReadConfig();
        EXPECT_EQ(back.profiles["default"].auth_token, FRESH_TOKEN);
        back.profiles["default"].auth_token = file.profiles["default"].auth_token;
        EXPECT_EQ(back, file);
      }
      EXPECT_EQ(o.out.find("csecret"), std::string::npos);
      continue;
    }
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, c.out + g.URL("metrics") + "\n{\n\t\"auth\": \"Bearer " + c.token + "\"\n}\n");
    EXPECT_EQ(g.env().ReadConfig().profiles["default"].middleware,
              (config::Middleware{"127.0.0.1", gwPort, "/api/v1/mw/", "https", c.token}));
  }
}

// A request to the device that fails before any reply ends the set-up and the command with 255,
// whether the discovery or the registration sends it: nothing reaches the gateway and the file
// stays as it was.
TEST(GatewaySetup, AFailedRequestToTheDeviceEndsWith255) {
  GatewayEnv g;
  // Closes each connection at once: no handshake, no reply.
  fakes::RawServer closing([](int, const std::atomic<bool>&) {});
  config::Middleware noToken = g.Config().profiles["default"].middleware;
  noToken.mw_access_token = "";
  struct Case {
    const char* name;
    config::Middleware stored;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"the discovery", {}, "Initializing NorthBound interface profile\n"},
           {"the registration", noToken, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto file = g.Config();
    file.profiles["default"].middleware = c.stored;
    file.profiles["default"].host_port = closing.port();
    g.env().WriteConfig(file);
    const std::string before = fakes::ReadTestFile(g.env().ConfigPath());
    Outcome o = g.Run({"service", "infrastructure", "metrics", "m1"});
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, c.out);
    ASSERT_TRUE(o.report.is_object()) << o.out;
    EXPECT_FALSE(o.report["success"].get<bool>());
    EXPECT_TRUE(testing::ReportHas(o.report, "Error processing command : ")) << o.report.dump();
    EXPECT_TRUE(g.gateway().Requests().empty());
    EXPECT_EQ(fakes::ReadTestFile(g.env().ConfigPath()), before);
  }
  EXPECT_GT(closing.Accepted(), 1);
}

// What the set-up found cannot be saved (a folder where the save takes its lock): the command
// ends with 255 and a failed report naming the save, nothing reaches the gateway.
TEST(GatewaySetup, AFailedSaveEndsWith255) {
  GatewayEnv g;
  config::Middleware noToken = g.Config().profiles["default"].middleware;
  noToken.mw_access_token = "";
  const std::string lock = g.env().ConfigPath() + ".lock";
  for (const auto& [name, stored] : std::vector<std::pair<const char*, config::Middleware>>{
           {"the discovered settings", {}},
           {"the obtained token", noToken},
       }) {
    SCOPED_TRACE(name);
    auto file = g.Config();
    file.profiles["default"].middleware = stored;
    g.env().WriteConfig(file);
    const std::string before = fakes::ReadTestFile(g.env().ConfigPath());
    deviceAnswers(g, "[[443,40001]]");
    ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
    Outcome o = g.Run({"service", "infrastructure", "metrics", "m1"});
    ::rmdir(lock.c_str());
    EXPECT_EQ(o.status, 255);
    ASSERT_TRUE(o.report.is_object()) << o.out;
    EXPECT_FALSE(o.report["success"].get<bool>());
    EXPECT_TRUE(testing::ReportHas(o.report, "Error processing command : lock " + lock + ": Is a directory"))
        << o.report.dump();
    EXPECT_TRUE(g.gateway().Requests().empty());
    EXPECT_EQ(fakes::ReadTestFile(g.env().ConfigPath()), before);
  }
}

// A new profile holds no device token: Velk refuses the discovery until the hook has obtained
// one, once, and the command then completes.
TEST(GatewaySetup, AProfileWithoutADeviceTokenObtainsOne) {
  GatewayEnv g;
  auto file = g.env().DefaultConfig();
  file.profiles["default"].auth_token = "";
  g.env().WriteConfig(file);
  deviceAnswers(g, "[[443," + std::to_string(g.gateway().port()) + "]]");
  // Velk answers only the token that its token service handed out.
  auto onlyFresh = [](Reply reply) {
    return [reply](const fakes::RecordedRequest& r) {
      return r.Header("X-Token-Id") == FRESH_TOKEN ? reply : Reply::Status(401);
    };
  };
  g.device().On("GET", fakes::DeviceEnv::ApiPath("platform/capability"), onlyFresh(Reply::Json(200, CAPABILITY)));
  g.device().On("GET", fakes::DeviceEnv::ApiPath("service-bundles/gw 2"),
                onlyFresh(Reply::Json(200, serviceRecord("[[443," + std::to_string(g.gateway().port()) + "]]"))));
  g.device().On("POST", fakes::DeviceEnv::ApiPath("oauth/clients"), onlyFresh(Reply::Json(200, CLIENT)));
  g.gateway().On("GET", GatewayEnv::Path("metrics/m1"), Reply::Json(200, R"({"ok":1})"));
  Outcome o = g.Run({"service", "infrastructure", "metrics", "m1"});
  EXPECT_EQ(o.status, 0) << o.out;
  ASSERT_TRUE(o.report.is_object()) << o.out;
  EXPECT_TRUE(o.report["success"].get<bool>());
  EXPECT_EQ(g.device().Count("POST", TOKEN_SERVICE), 1u);
  EXPECT_EQ(g.device().Count("GET", fakes::DeviceEnv::ApiPath("platform/capability")), 2u);
  EXPECT_EQ(g.device().Count("POST", fakes::DeviceEnv::ApiPath("oauth/clients")), 1u);
  ASSERT_EQ(g.gateway().Requests().size(), 1u);
  EXPECT_EQ(g.gateway().Requests()[0].Header("Authorization"), "Bearer gwtok");
  auto back = g.env().ReadConfig();
  EXPECT_EQ(back.profiles["default"].auth_token, FRESH_TOKEN);
  EXPECT_EQ(back.profiles["default"].middleware.mw_access_token, "gwtok");
}

// With the global option "profile", the hook sets up the profile that the command then runs on;
// the profile active in the file keeps its settings and stays the active one.
TEST(GatewaySetup, TheHookSetsUpTheProfileOfTheCommand) {
  GatewayEnv g;
  const std::string gwPort = std::to_string(g.gateway().port());
  auto file = g.Config("a-token");
  file.profiles["lab"] = g.env().DeviceProfile();
  g.env().WriteConfig(file);
  deviceAnswers(g, "[[443," + gwPort + "]]");
  g.gateway().On("GET", GatewayEnv::Path("metrics/m1"), [](const fakes::RecordedRequest& r) {
    return Reply::Json(200, "{\"auth\":\"" + r.Header("Authorization") + "\"}");
  });
  Outcome o = g.Run({"--profile", "lab", "service", "infrastructure", "metrics", "m1"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("Registration Successful for application  zarnctl_lab\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"auth\": \"Bearer gwtok\""), std::string::npos) << o.out;
  EXPECT_EQ(g.device().Count("POST", fakes::DeviceEnv::ApiPath("oauth/clients")), 1u);
  auto back = g.env().ReadConfig();
  EXPECT_EQ(back.global.active, "default");
  EXPECT_EQ(back.profiles["lab"].middleware,
            (config::Middleware{"127.0.0.1", gwPort, "/api/v1/mw/", "https", "gwtok"}));
  EXPECT_EQ(back.profiles["default"].middleware, file.profiles["default"].middleware);

  // A name that the file has no profile of leaves the command on the active profile, as the
  // dispatcher does: its settings are complete, so the hook asks nothing.
  g.device().ClearRequests();
  o = g.Run({"--profile", "none", "service", "infrastructure", "metrics", "m1"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(g.device().Requests().empty());
  EXPECT_NE(o.out.find("\"auth\": \"Bearer a-token\""), std::string::npos) << o.out;
}

// Where the set-up comes in what a command line prints and asks: before a gateway command's own
// request and before the profile it runs on is announced; never for "nbi init", for the group
// named alone (its help) or for the object-store policies, which use what the profile holds.
TEST(GatewaySetup, ItsPlaceInACommandLine) {
  GatewayEnv g;
  const std::string gwPort = std::to_string(g.gateway().port());
  const std::string caps = fakes::DeviceEnv::ApiPath("platform/capability");
  const std::string record = fakes::DeviceEnv::ApiPath("service-bundles/gw 2");
  const std::string clients = fakes::DeviceEnv::ApiPath("oauth/clients");
  const std::string tokens = fakes::DeviceEnv::ApiPath("oauth/tokens");
  const std::string setUp =
      "Initializing NorthBound interface profile\nService id idenitified is  gw 2\n"
      "NorthBound service port mapping is  [443 " +
      gwPort + "]\n";
  auto obtained = [](const std::string& profile) {
    return "Registration Successful for application  zarnctl_" + profile +
           "\nObtaining access token.. \nSuccessfully obtained Access Token\n";
  };
  const std::string metric = g.URL("metrics") + "\n{\n\t\"auth\": \"Bearer gwtok\"\n}\n";
  const std::string prompts =
      "Enter the North bound gateway IP address[ 127.0.0.1 ] : \n"
      "Enter the North bound gateway Port[40001]: Enter the North bound gateway api prefix[/api/v1/mw/]:"
      "Enter the North bound gateway URL scheme[https]:Saving current configuration\n";
  g.gateway().On("GET", GatewayEnv::Path("metrics/m1"), [](const fakes::RecordedRequest& r) {
    return Reply::Json(200, "{\"auth\":\"" + r.Header("Authorization") + "\"}");
  });
  g.gateway().On("GET", GatewayEnv::Path("objectstore/policies"), Reply::Json(200, "{}"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;                 // how the output begins ("": only the requests are checked)
    std::vector<std::string> asked;  // device paths requested, in order
    size_t gatewayRequests;
    bool onlyTheToken = false;  // the settings are complete, only the gateway token is missing
  };
  const std::vector<Case> cases = {
      {"a gateway command",
       {"service", "infrastructure", "metrics", "m1"},
       setUp + obtained("default") + metric,
       {caps, record, clients, tokens},
       1},
      {"on another profile",
       {"--profile", "lab", "service", "infrastructure", "metrics", "m1"},
       setUp + obtained("lab") + "Activating Profile  lab\n" + metric,
       {caps, record, clients, tokens},
       1},
      {"nbi init", {"service", "infrastructure", "nbi", "init"}, prompts, {}, 0},
      {"the group alone", {"service", "infrastructure"}, "", {}, 0},
      {"an object-store policy", {"service", "objectstore", "policy", "list"}, "", {}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither profile holds gateway settings (or, where asked, the token).
    auto file = g.Config("");
    if (!c.onlyTheToken) file.profiles["default"].middleware = {};
    file.profiles["lab"] = g.env().DeviceProfile();
    g.env().WriteConfig(file);
    g.device().ClearRequests();
    g.gateway().ClearRequests();
    deviceAnswers(g, "[[443," + gwPort + "]]");
    Outcome o = g.Run(c.args, "\n\n\n\n");
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(o.out.find("Initializing"), c.asked.empty() ? std::string::npos : 0u) << o.out;
    std::vector<std::string> asked;
    for (const auto& r : g.device().Requests()) asked.push_back(r.path);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(g.gateway().Requests().size(), c.gatewayRequests);
  }
}

// A 401 of the gateway clears the token; the next command of the group registers again.
TEST(GatewaySetup, ARefusedTokenIsObtainedAgainByTheNextCommand) {
  GatewayEnv g;
  deviceAnswers(g, "[]");
  g.gateway().On("GET", GatewayEnv::Path("metrics/m1"),
                 fakes::Sequence({Reply::Status(401), Reply::Json(200, R"({"ok":1})")}));
  Outcome o = g.Run({"service", "infrastructure", "metrics", "m1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(g.StoredToken(), "");
  EXPECT_TRUE(g.device().Requests().empty());
  o = g.Run({"service", "infrastructure", "metrics", "m1"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(g.device().Count("POST", fakes::DeviceEnv::ApiPath("oauth/clients")), 1u);
  EXPECT_EQ(g.device().Count("POST", fakes::DeviceEnv::ApiPath("oauth/tokens")), 1u);
  EXPECT_EQ(g.StoredToken(), "gwtok");
  auto reqs = g.gateway().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer gwtok");
}

TEST(GatewaySetup, NbiInitTakesTheDefaultsOfEmptyAnswers) {
  GatewayEnv g;
  auto file = g.Config("kept");
  file.profiles["default"].host_ip = "10.1.2.3";
  file.profiles["default"].middleware.mw_ip = "old";
  g.env().WriteConfig(file);
  struct Case {
    const char* input;
    config::Middleware want;
  };
  for (const auto& c : std::vector<Case>{
           {"\n\n\n\n", {"10.1.2.3", "40001", "/api/v1/mw/", "https", "kept"}},
           {"", {"10.1.2.3", "40001", "/api/v1/mw/", "https", "kept"}},
           {" fd00::1 x\nport\napi\nhttp\n", {"fd00::1", "port", "api", "http", "kept"}},
       }) {
    SCOPED_TRACE(c.input);
    Outcome o = g.Run({"service", "infrastructure", "nbi", "init"}, c.input);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "Enter the North bound gateway IP address[ 10.1.2.3 ] : \n"
              "Enter the North bound gateway Port[40001]: Enter the North bound gateway api prefix[/api/v1/mw/]:"
              "Enter the North bound gateway URL scheme[https]:Saving current configuration\n");
    EXPECT_EQ(g.env().ReadConfig().profiles["default"].middleware, c.want);
    EXPECT_TRUE(g.device().Requests().empty());
  }
}

TEST(GatewaySetup, TheDebugDumpShowsNoCredentials) {
  GatewayEnv g;
  auto file = g.Config("");
  file.global.debug = true;
  g.env().WriteConfig(file);
  deviceAnswers(g, "[]");
  g.gateway().On("GET", GatewayEnv::Path("metrics/m1"), Reply::Json(200, "{}"));
  ::testing::internal::CaptureStderr();
  Outcome o = g.Run({"service", "infrastructure", "metrics", "m1"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(err.find("oauth/tokens"), std::string::npos) << "the requests were dumped: " << err;
  for (const char* secret : {"gwtok", "Y2lkOmNzZWNyZXQtNzc", "csecret", fakes::TEST_TOKEN}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in " << err;
  }
}

}  // namespace
}  // namespace zarn::platform
