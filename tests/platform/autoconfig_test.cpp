// The autoconfigcli group and "platform reset": the settings object built from the named flags,
// the misuse lines, the masked password, the banners and the reset without a body.
#include <gtest/gtest.h>

#include "platform_fixture.hpp"

namespace zarn::platform {
namespace {

using testing::DebugMessages;
using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;

// Initialised before main, so ApiPath has to work without a DeviceEnv object. Table rows further
// down hold the bare endpoint instead and pass it through ApiPath in the test.
const std::string SETTINGS = DeviceEnv::ApiPath("platform/autoconfigcli");
const std::string HYPHENS_37 = "-------------------------------------\n";

TEST(AutoconfigSet, TheNamedFlagsGiveTheBodyOrAMisuseLine) {
  DeviceEnv env;
  // The reply names b before a while the expected output lists a first, so a command that echoed
  // the reply as received would fail here.
  env.device().On("PUT", SETTINGS, Reply::Json(200, R"({"b":1,"a":true})"));
  const std::string success = "Autoconfigcl: \n" + HYPHENS_37 + "{\n \"a\": true,\n \"b\": 1\n}\n";
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string body;     // sent; empty: nothing sent
    std::string refusal;  // the misuse line otherwise
  };
  // Whether a flag is named decides what is sent, not its value: an empty host and port 0 both
  // appear in the body. Ports go out as numbers and enable or disable as one boolean. The row with
  // two mistakes pins the order of the checks: the enable/disable conflict is told before the bad
  // interface type. The type is matched by case, so VLAN is refused.
  const std::vector<Case> cases = {
      {"enable and a host",
       {"--enable", "--tovix-host", "10.0.0.1"},
       R"({"enabled":true,"tovix_host":"10.0.0.1"})",
       ""},
      {"disable alone", {"--disable"}, R"({"enabled":false})", ""},
      {"every flag, in the table's order whatever the command line's",
       {"--external-interface-type", "tag", "--external-interface", "Gi0/1", "--tovix-exec-password", "pw",
        "--tovix-port", "2323", "--tovix-host", "r1", "--enable"},
       R"({"enabled":true,"tovix_host":"r1","tovix_port":2323,"tovix_cli_exec_pwd":"pw",)"
       R"("external_interface":"Gi0/1","external_interface_type":"tag"})",
       ""},
      {"a quote, a backslash and a tab in the password",
       {"--tovix-exec-password", "a\"b\\c\td"},
       R"({"tovix_cli_exec_pwd":"a\"b\\c\td"})",
       ""},
      {"an empty host", {"--tovix-host="}, R"({"tovix_host":""})", ""},
      {"a port of 0 that is named", {"--tovix-port", "0"}, R"({"tovix_port":0})", ""},
      {"enable with disable and a bad type",
       {"--enable", "--disable", "--external-interface-type", "bad"},
       "",
       "Incorrect usage of flags. enable and disable flags are mutually exclusive\n"},
      {"a type in upper case",
       {"--tovix-host", "r1", "--external-interface-type", "VLAN"},
       "",
       "Incorrect usage of external-interface-type. Valid values are {intf|vlan|tag}\n"},
      {"no flag", {}, "", "Atleast 1 command option has to be provided. Use help -h\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One device serves all the rows, so requests left from the row before would spoil both the
    // count and the check that nothing was sent.
    env.device().ClearRequests();
    std::vector<std::string> args = {"platform", "autoconfigcli", "setconfig"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = RunCli(env, args);
    auto reqs = RequestsTo(env, "PUT", SETTINGS);
    if (c.body.empty()) {
      // Looks at requests of every kind, not just the PUT in reqs: a misused command must not
      // contact the device at all.
      EXPECT_TRUE(env.device().Requests().empty());
      device::testing::ExpectRefusedWith(o, c.refusal);
      EXPECT_EQ(o.status, 1);
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    // Compared as text, not as parsed JSON, so key order, number form and escapes all count.
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
    EXPECT_EQ(o.out, success);
    EXPECT_EQ(o.status, 0);
  }
}

TEST(AutoconfigSet, ThePasswordIsMaskedInTheDump) {
  DeviceEnv env;
  auto config = env.DefaultConfig();
  // The dump is expected on stderr only with debug on, so the config must be written before the
  // command runs.
  config.global.debug = true;
  env.WriteConfig(config);
  env.device().On("PUT", SETTINGS, Reply::Json(200, "{}"));
  ::testing::internal::CaptureStderr();
  // The password is s3","x, which holds quotes and a comma. A mask that stopped at the first quote
  // would leave its tail in the dump.
  Outcome o =
      RunCli(env, {"platform", "ac", "sc", "--enable", "--tovix-exec-password", "s3\",\"x", "--tovix-port", "23"});
  const std::string dump = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.status, 0) << o.out;
  auto reqs = RequestsTo(env, "PUT", SETTINGS);
  ASSERT_EQ(reqs.size(), 1u);
  // Masking must touch the dump alone: the device still gets the real password, with its quotes
  // escaped.
  EXPECT_EQ(reqs[0].body, R"({"enabled":true,"tovix_port":23,"tovix_cli_exec_pwd":"s3\",\"x"})");
  EXPECT_NE(dump.find(R"({"enabled":true,"tovix_port":23,"tovix_cli_exec_pwd":"******"})"), std::string::npos) << dump;
  // Searches the whole of stderr, so a password printed anywhere outside the masked body fails
  // too.
  EXPECT_EQ(dump.find("s3"), std::string::npos) << dump;
}

// One row per command, shared by the tests that run every command against the same replies.
struct Command {
  const char* what;
  std::vector<std::string> args;
  std::string method;
  std::string endpoint;
  std::string out;  // for the 200 reply {"b":1,"a":[]}
};

// The rows differ in how they print the same reply: the two GET commands end without a newline,
// setconfig adds one, and reset keeps the reply's own key order and spacing.
const std::vector<Command>& commands() {
  static const std::string indented = "{\n \"a\": [],\n \"b\": 1\n}";
  static const std::vector<Command> all = {
      {"getconfig",
       {"platform", "autoconfigcli", "getconfig"},
       "GET",
       "platform/autoconfigcli",
       "Autoconfigcli Info: \n" + HYPHENS_37 + indented},
      {"getdb",
       {"platform", "ac", "db", "getdb"},
       "GET",
       "platform/autoconfigcli/db",
       "Autoconfigcli DB Info: \n" + HYPHENS_37 + indented},
      {"setconfig",
       {"platform", "autoconfigcli", "setconfig", "--disable"},
       "PUT",
       "platform/autoconfigcli",
       "Autoconfigcl: \n" + HYPHENS_37 + indented + "\n"},
      {"reset", {"platform", "reset"}, "POST", "reset", "{\"b\":1,\"a\":[]}\n"},
  };
  return all;
}

TEST(Autoconfig, StatusesGoToProcessErrorCodes) {
  DeviceEnv env;
  for (const auto& c : commands()) {
    SCOPED_TRACE(c.what);
    const std::string path = DeviceEnv::ApiPath(c.endpoint);
    struct Case {
      Reply reply;
      std::vector<std::string> debug;  // empty: success
    };
    // Only 200 counts as success. 201 and 302 give two messages, the status and then the
    // description, while 500 puts both in one. 204 has no body to parse and fails for reset as
    // well, although reset prints a 200 reply as plain text.
    const std::vector<Case> cases = {
        {Reply::Json(200, R"({"b":1,"a":[]})"), {}},
        {Reply::Json(201, R"({"description":"d"})"), {"Server returned 201", "Error - d"}},
        {Reply::Json(302, R"({"description":"d"})"), {"Server returned 302", "Error - d"}},
        {Reply::Json(500, R"({"description":"down"})"), {"Server returned 500. Error: down"}},
        {Reply::Status(204), {"Cannot unmarshal response from server to JSON. Malformed response."}},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.reply.status);
      env.device().ClearRequests();
      env.device().On(c.method, path, k.reply);
      Outcome o = RunCli(env, c.args);
      ASSERT_EQ(RequestsTo(env, c.method, path).size(), 1u);
      if (k.debug.empty()) {
        EXPECT_EQ(o.out, testing::BeforeReport(c.out));
        EXPECT_EQ(o.status, 0);
        continue;
      }
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.status, 1);
      auto debug = DebugMessages(o.report);
      // Must stop the test when too few messages came, because the next line steps k.debug.size()
      // entries past begin(). Further messages may follow; only the leading ones are compared.
      ASSERT_GE(debug.size(), k.debug.size()) << o.report.dump();
      EXPECT_EQ(std::vector<std::string>(debug.begin(), debug.begin() + k.debug.size()), k.debug);
    }
    testing::ExpectErrorReplies(env, c.args, c.method, c.endpoint);
  }
}

TEST(Autoconfig, AReplyThatIsNoJsonEndsThroughCheckBeforeAnythingIsPrinted) {
  DeviceEnv env;
  for (const auto& c : commands()) {
    if (c.method == "POST") continue;  // the reset prints the reply as text
    SCOPED_TRACE(c.what);
    // JSON cut off after a key. Unlike the empty 204 reply, which ends with status 1, this ends
    // with 255, and not even the banner may have been printed by then.
    env.device().On(c.method, DeviceEnv::ApiPath(c.endpoint), Reply::Json(200, "{\"a\":"));
    Outcome o = RunCli(env, c.args);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
  }
}

TEST(PlatformReset, SendsNoBodyAndPrintsTheReplyAsText) {
  DeviceEnv env;
  // The reply is not JSON and holds angle brackets: it has to come out unescaped, with just a
  // newline added.
  env.device().On("POST", DeviceEnv::ApiPath("reset"), Reply::Text(200, "Reset <done>"));
  Outcome o = RunCli(env, {"platform", "reset"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Reset <done>\n");
  auto reqs = RequestsTo(env, "POST", DeviceEnv::ApiPath("reset"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "");
  // A POST without a body still has to state its length as 0, rather than leave the header out.
  EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
}

}  // namespace
}  // namespace zarn::platform
