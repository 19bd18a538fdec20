// The network group on the device: networks, hosting bridges, payload files, the network
// configuration, the default network and the registries.
#include <gtest/gtest.h>

#include "device/device_fixture.hpp"
#include "platform/platform_fixture.hpp"
#include "fakes/test_pki.hpp"

namespace zarn::platform {
namespace {

using device::testing::ExpectShownWithRefusal;
using device::testing::Outcome;
using device::testing::ReportHas;
using device::testing::RequestsTo;
using device::testing::RunCli;
using device::testing::StatusSpec;
using fakes::DeviceEnv;
using fakes::Reply;

// Every command of the table is run against each of these. Which of them count as success differs
// by command: 201 does for creating and editing a bridge, but not for the rest.
const std::vector<int> STATUSES = {200, 201, 204, 302, 401, 404, 500};
// The two lengths are not interchangeable: the details of one network or bridge use the shorter
// line, the configuration, registries and default network the longer one.
const std::string HYPHENS_29 = "-----------------------------\n";
const std::string HYPHENS_37 = "-------------------------------------\n";

// The command prints this before it looks at the contents, so it also comes ahead of the message
// for a payload that is refused.
std::string announcement(const std::string& path) {
  return "Payload file : " + path + ". Will pass it as application/json in request body..\n";
}

// The reply is taken by value and returned, so a header can be added inside an initializer without
// a named variable.
Reply withHeader(Reply r, const std::string& name, const std::string& value) {
  r.headers.emplace_back(name, value);
  return r;
}

// One description per command feeds a shared check, which runs it for each status. A new command
// of this group needs an entry here with its success statuses, its output and its own text for
// 404, if it has one.
TEST(NetworkStatuses, EveryHandlerMapsTheStatusesOfItsTable) {
  DeviceEnv env;
  const std::string payload = env.home() + "/payload.json";
  fakes::WriteTestFile(payload, R"({"a":1})");
  // The members are out of order so that the expected output, sorted and indented by one blank per
  // level, shows that the document was parsed and written anew. An empty array stays on one line.
  const std::string doc = R"({"b":1,"a":[]})";
  const std::string docOut = "{\n \"a\": [],\n \"b\": 1\n}\n";
  // The id 9007199254740993 is 2^53 + 1, which a double cannot hold: printed through one it would
  // end in 2. Creating a bridge prints the reply as it came, and editing one ignores the reply, so
  // its text need not be JSON. The place of a new bridge is taken from the Content-Location
  // header, not from the body.
  const std::vector<std::pair<const char*, StatusSpec>> specs = {
      {"list",
       {.args = {"platform", "network", "list"},
        .method = "GET",
        .endpoint = "platform/networks",
        .successes = {200},
        .success = Reply::Json(200, R"([{"name":"mynet","network_type":"nat","source_linux_bridge":"br0"}])"),
        .successOut = "List of networks: \n 1. name=>mynet           :: type=>nat, source_bridge=>br0\n"}},
      {"info",
       {.args = {"platform", "network", "info", "n1"},
        .method = "GET",
        .endpoint = "platform/networks/n1",
        .successes = {200},
        .success = Reply::Json(200, R"({"name":"n1","id":9007199254740993})"),
        .successOut =
            "Details of the network: n1\n" + HYPHENS_29 + "{\n \"id\": 9007199254740993,\n \"name\": \"n1\"\n}\n",
        .notFound = "Error. Network n1 not found!\n"}},
      {"bridge list",
       {.args = {"platform", "network", "bridge", "list"},
        .method = "GET",
        .endpoint = "platform/networks/hosting_bridges",
        .successes = {200},
        .success = Reply::Json(200, R"([{"id":"b1"}])"),
        .successOut = "List of hosting bridges: \n[\n {\n  \"id\": \"b1\"\n }\n]\n"}},
      {"bridge info",
       {.args = {"platform", "network", "bridge", "info", "b1"},
        .method = "GET",
        .endpoint = "platform/networks/hosting_bridges/b1",
        .successes = {200},
        .success = Reply::Json(200, doc),
        .successOut = "Bridge Details: \n" + HYPHENS_29 + docOut,
        .notFound = "Error. Bridge b1 not found!\n"}},
      {"bridge create",
       {.args = {"platform", "network", "bridge", "create", payload},
        .method = "POST",
        .endpoint = "platform/networks/hosting_bridges",
        .successes = {200, 201},
        .success = withHeader(Reply::Json(200, R"({"id":"b7"})"), "Content-Location", "/hb/b7"),
        .successOut = "Network creation successful. Bridge is available at :  /hb/b7\n{\"id\":\"b7\"}\n",
        .notFound = "Resource not found!",
        .before = announcement(payload)}},
      {"bridge edit",
       {.args = {"platform", "network", "bridge", "edit", "b1", payload},
        .method = "PUT",
        .endpoint = "platform/networks/hosting_bridges/b1",
        .successes = {200, 201},
        .success = Reply::Json(200, "ignored"),
        .successOut = "Operation successful!\n",
        .notFound = "Error. Bridge b1 not found!\n",
        .before = announcement(payload)}},
      {"bridge delete",
       {.args = {"platform", "network", "bridge", "delete", "br1"},
        .method = "DELETE",
        .endpoint = "platform/networks/hosting_bridges/br1",
        .successes = {200},
        .success = Reply::Text(200, ""),
        .successOut = "Networks on bridge br1 deleted successfully!\n",
        .notFound = "Error. Bridge br1 not found!\n"}},
      {"getconfig",
       {.args = {"platform", "network", "getconfig"},
        .method = "GET",
        .endpoint = "platform/network_config",
        .successes = {200},
        .success = Reply::Json(200, doc),
        .successOut = "Current Network Configuration: \n" + HYPHENS_37 + docOut}},
      {"getmacregistry",
       {.args = {"platform", "network", "getmacregistry"},
        .method = "GET",
        .endpoint = "platform/macregistry",
        .successes = {200},
        .success = Reply::Json(200, doc),
        .successOut = "Mac Registry: \n" + HYPHENS_37 + docOut}},
      {"getportregistry",
       {.args = {"platform", "network", "getportregistry"},
        .method = "GET",
        .endpoint = "platform/portregistry",
        .successes = {200},
        .success = Reply::Json(200, doc),
        .successOut = "Port Registry: \n" + HYPHENS_37 + docOut}},
      {"getdefaultnetwork",
       {.args = {"platform", "network", "getdefaultnetwork"},
        .method = "GET",
        .endpoint = "platform/networks/default_network",
        .successes = {200},
        .success = Reply::Json(200, doc),
        .successOut = "Default Network: \n" + HYPHENS_37 + docOut}},
      {"setconfig",
       {.args = {"platform", "network", "setconfig", payload},
        .method = "PUT",
        .endpoint = "platform/network_config",
        .successes = {200},
        .success = Reply::Json(200, doc),
        .successOut = "Updated Network Configuration: \n" + HYPHENS_37 + docOut,
        .before = announcement(payload)}},
      {"setdefaultnetwork",
       {.args = {"platform", "network", "setdefaultnetwork", payload},
        .method = "PUT",
        .endpoint = "platform/networks/default_network",
        .successes = {200},
        .success = Reply::Json(200, doc),
        .successOut = "Default Network: \n" + HYPHENS_37 + docOut,
        .before = announcement(payload)}},
  };
  for (const auto& entry : specs) {
    SCOPED_TRACE(entry.first);
    // The table is constant, so the statuses and the check are added to a copy.
    StatusSpec spec = entry.second;
    spec.statuses = STATUSES;
    // An announcement marks the commands that send a payload file, and only those have a request
    // body to look at.
    if (!spec.before.empty()) {
      const std::string path = DeviceEnv::ApiPath(spec.endpoint);
      // The path is local to this block and gone by the time the check runs, so it is captured by
      // value, as is the method. The environment outlives the call and is captured by reference.
      spec.check = [&env, method = spec.method, path](int, const Outcome&) {
        for (const auto& r : RequestsTo(env, method, path)) {
          EXPECT_EQ(r.body, R"({"a":1})");
          EXPECT_EQ(r.Header("Content-Type"), "application/json");
        }
      };
    }
    device::testing::StatusTable(env, spec);
  }
}

TEST(NetworkList, TheLineOfEachNetwork) {
  DeviceEnv env;
  std::string twelve = "[";
  std::string twelveOut = "List of networks: \n";
  // Builds the reply and the expected text side by side, with enough entries to reach two digits.
  for (int i = 1; i <= 12; ++i) {
    twelve += std::string(i > 1 ? "," : "") + R"({"name":"n)" + std::to_string(i) +
              R"(","network_type":"nat","source_linux_bridge":"br0"})";
    // Numbers are right-aligned to two places and names padded to 15 characters: "n1" takes 13
    // blanks and "n10" takes 12, followed by the blank before the colons.
    twelveOut += (i < 10 ? " " : "") + std::to_string(i) + ". name=>n" + std::to_string(i) +
                 std::string(i < 10 ? 13 : 12, ' ') + " :: type=>nat, source_bridge=>br0\n";
  }
  twelve += "]";
  struct Case {
    const char* what;
    std::string reply;
    std::string out;
    int status;
  };
  // The name with the umlaut has 4 characters in 5 bytes and gets 11 blanks of padding, where
  // counting bytes would give 10. Absent and null members both print as <nil>, and 1000000 as
  // 1e+06. In the list with a bad second element not even the first line is printed, so the
  // elements are checked before any output.
  const std::vector<Case> cases = {
      {"empty", "[]", "No networks available\n", 0},
      {"null", "null", "No networks available\n", 0},
      {"only the first value is read", "[] trailing text", "No networks available\n", 0},
      {"twelve", twelve, twelveOut, 0},
      {"padded by characters, not bytes", R"([{"name":"m\u00fcll","network_type":"nat","source_linux_bridge":"br0"}])",
       "List of networks: \n 1. name=>m\xc3\xbcll            :: type=>nat, source_bridge=>br0\n", 0},
      {"a longer name is not cut",
       R"([{"name":"a-very-long-network-name","network_type":"nat","source_linux_bridge":"br0"}])",
       "List of networks: \n 1. name=>a-very-long-network-name :: type=>nat, source_bridge=>br0\n", 0},
      {"absent, null and numbers in the plain form", R"([{"network_type":1000000,"source_linux_bridge":null}])",
       "List of networks: \n 1. name=><nil>           :: type=>1e+06, source_bridge=><nil>\n", 0},
      {"an element that is no object", R"([{"name":"a"},1])", "", 255},
      {"an object", R"({"name":"a"})", "", 255},
      {"no JSON", "<html>", "", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.device().On("GET", DeviceEnv::ApiPath("platform/networks"), Reply::Json(200, c.reply));
    Outcome o = RunCli(env, {"platform", "network", "list"});
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.status, c.status);
  }
}

TEST(NetworkInfo, AReplyThatIsNoObjectOrHasNoName) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("platform/networks/n1");
  // The status is 200 and the text is valid JSON, but an array cannot be shown as a network. That
  // is reported as a refusal with status 1, not as the unexpected failure that the list gives.
  env.device().On("GET", path, Reply::Json(200, R"([{"name":"n1"}])"));
  Outcome o = RunCli(env, {"platform", "network", "info", "n1"});
  device::testing::ExpectRefusedWith(o, "Error getting information for the network: n1\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(o.report["success"].get<bool>());

  // The heading takes the name from the reply and not from the command line, so without a name it
  // shows <nil> although "n1" was asked for. The rest of the object is still printed and the
  // command succeeds.
  env.device().On("GET", path, Reply::Json(200, R"({"mtu":1500})"));
  o = RunCli(env, {"platform", "network", "info", "n1"});
  EXPECT_EQ(o.out, "Details of the network: <nil>\n" + HYPHENS_29 + "{\n \"mtu\": 1500\n}\n");
  EXPECT_EQ(o.status, 0);
}

// A command that went on to its end after the device's refusal announces the profile it
// borrowed back, as one that succeeded; one that ended at a refusal does not.
TEST(NetworkInfo, ABorrowedProfileIsAnnouncedBackUnlessTheCommandEnded) {
  DeviceEnv env;
  auto config = env.DefaultConfig();
  // The borrowed profile leads to the same fake device as the default one, so the reply set below
  // serves it too.
  config.profiles["lab"] = env.DeviceProfile();
  env.WriteConfig(config);
  env.device().On("GET", DeviceEnv::ApiPath("platform/networks/n1"), Reply::Json(200, R"([{"name":"n1"}])"));
  struct Case {
    const char* what;
    std::string id;
    bool announced;
  };
  // The id "n1" gets the array reply, which the command reports and then carries on from. The id
  // ".." is refused and ends the command; as a path segment it would mean the parent of the
  // networks path.
  for (const Case& c : {Case{"went on", "n1", true}, Case{"ended", "..", false}}) {
    SCOPED_TRACE(c.what);
    Outcome o = testing::RunInteractive(env, {"--profile", "lab", "platform", "network", "info", c.id});
    // Both runs fail with the same status, so only the second announcement tells them apart.
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("Activating Profile  lab\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Activating Profile  default\n") != std::string::npos, c.announced) << o.out;
  }
}

TEST(BridgeList, EmptyAndOtherKinds) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("platform/networks/hosting_bridges");
  // Null is treated as a list without entries, as it is for networks.
  for (const char* reply : {"[]", "null"}) {
    SCOPED_TRACE(reply);
    env.device().On("GET", path, Reply::Json(200, reply));
    Outcome o = RunCli(env, {"platform", "network", "bridge", "list"});
    EXPECT_EQ(o.out, "No hosting bridges available\n");
    EXPECT_EQ(o.status, 0);
  }
  env.device().On("GET", path, Reply::Json(200, R"({"id":"b1"})"));
  EXPECT_EQ(RunCli(env, {"platform", "network", "bridge", "list"}).status, 255);
}

// The file must hold one JSON object or null, and the text itself is sent, not a rewritten form of
// it. A file that fails this is echoed to the user and no request is made.
TEST(NetworkPayload, SentByteForByteOrRefusedBeforeAnyRequest) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("platform/networks/hosting_bridges");
  // The reply is not JSON, and the command still succeeds and prints it unchanged.
  env.device().On("POST", path, Reply::Json(201, "created"));
  const std::string file = env.home() + "/bridge.json";
  struct Case {
    const char* what;
    std::string text;
    bool sent;
  };
  // The first text has blanks, a tab, a CRLF, members out of order and the number 1.50, each of
  // which would change if the payload were parsed and written again. The word null passes the
  // check and is sent as those four characters, not as {}. A second value after the object is
  // refused as well, so the whole file is read and not just its first value.
  const std::vector<Case> cases = {
      {"member order and spaces kept", " \n{ \"z\" : 1,\t\"a\":[ 2 ,3],  \"n\":1.50 }\r\n", true},
      {"null stands for an empty object", "null", true},
      {"an array", R"([{"a":1}])", false},
      {"two objects", R"({"a":1} {"b":2})", false},
      {"an empty file", "", false},
      {"only white space", " \n", false},
      {"a string", R"("text")", false},
      {"broken JSON", R"({"a":1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Creating a bridge is repeated for each text, so requests of the case before would add to the
    // count.
    env.device().ClearRequests();
    fakes::WriteTestFile(file, c.text);
    Outcome o = RunCli(env, {"platform", "network", "bridge", "create", file});
    auto reqs = RequestsTo(env, "POST", path);
    if (c.sent) {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].body, c.text);
      EXPECT_EQ(o.status, 0);
      // No "Content-Location": the value is empty, after the blank that joins it.
      EXPECT_EQ(o.out, announcement(file) + "Network creation successful. Bridge is available at :  \ncreated\n");
      continue;
    }
    // The check precedes the request, so a refused file leaves the device as it was.
    EXPECT_TRUE(reqs.empty());
    ExpectShownWithRefusal(
        o, announcement(file) + "The contents of Payload file doesn't seem to be valid JSON! \n " + c.text + " \n",
        "The contents of Payload file");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(ReportHas(o.report, "Invalid payload! Not valid JSON")) << o.report.dump();
  }

  env.device().ClearRequests();
  // A file that cannot be read is an unexpected failure with 255, unlike one that is read and
  // turned down, which gives 1.
  Outcome o = RunCli(env, {"platform", "network", "setconfig", env.home() + "/missing.json"});
  EXPECT_EQ(o.status, 255);
  EXPECT_TRUE(env.device().Requests().empty());
}

TEST(NetworkPaths, AnIdIsOneEscapedSegment) {
  DeviceEnv env;
  const std::string payload = env.home() + "/p.json";
  fakes::WriteTestFile(payload, "{}");
  // The slash of "a/b c" becomes %2F and the blank %20. Left as it is, the slash would split the
  // id into two segments and address another path.
  const std::string escaped = "a%2Fb%20c";
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string target;  // below the API prefix, as sent
  };
  // Covers the commands that put an id into the path, with one from the device group to show that
  // the same rule holds there.
  const std::vector<Case> cases = {
      {{"platform", "network", "info", "a/b c"}, "GET", "platform/networks/" + escaped},
      {{"platform", "network", "bridge", "info", "a/b c"}, "GET", "platform/networks/hosting_bridges/" + escaped},
      {{"platform", "network", "bridge", "edit", "a/b c", payload},
       "PUT",
       "platform/networks/hosting_bridges/" + escaped},
      {{"platform", "network", "bridge", "delete", "a/b c"}, "DELETE", "platform/networks/hosting_bridges/" + escaped},
      {{"platform", "device", "list", "a/b c"}, "GET", "platform/devices/" + escaped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    env.device().ClearRequests();
    // The wildcard answers whatever path is asked for, so a wrongly built target is still recorded
    // and shows up in the comparison. The outcome of the run does not matter here.
    env.device().On(c.method, "*", Reply::Status(404));
    (void)RunCli(env, c.args);
    auto reqs = env.device().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, DeviceEnv::ApiPath(c.target));
  }
}

// The documents are printed whatever their kind, so a plain value is as good as an object. Text
// that is no JSON fails before the banner, and nothing is printed.
TEST(PlatformDocument, AnyKindOfValueAndNoJson) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("platform/network_config");
  struct Case {
    const char* reply;
    std::string printed;  // after the banner; empty: an unexpected failure (255)
  };
  const std::vector<Case> cases = {
      {"null", "null"},
      {R"("text <&>")", R"("text \u003c\u0026\u003e")"},
      {"18446744073709551615", "18446744073709551615"},
      {R"([1,{"y":true,"x":[]}])", "[\n 1,\n {\n  \"x\": [],\n  \"y\": true\n }\n]"},
      {"", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    env.device().On("GET", path, Reply::Json(200, c.reply));
    Outcome o = RunCli(env, {"platform", "network", "getconfig"});
    if (c.printed.empty()) {
      EXPECT_EQ(o.status, 255);
      EXPECT_EQ(o.out, "");
      continue;
    }
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Current Network Configuration: \n" + HYPHENS_37 + c.printed + "\n");
  }

  // The change is applied, but a reply that is no JSON is still an unexpected failure (255).
  const std::string payload = env.home() + "/p.json";
  fakes::WriteTestFile(payload, "{}");
  // The device accepts the PUT with 200 but sends an empty body, where the command expects the
  // updated configuration to print.
  env.device().On("PUT", path, Reply::Json(200, ""));
  Outcome o = RunCli(env, {"platform", "network", "setconfig", payload});
  EXPECT_EQ(o.status, 255);
  // The announcement went out before the request and stays, while the banner is missing because
  // the reply is parsed before anything of it is printed.
  EXPECT_EQ(o.out, announcement(payload));
}

}  // namespace
}  // namespace zarn::platform
