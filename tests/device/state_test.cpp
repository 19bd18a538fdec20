// State changes of applications and services, and the activation payload as it is sent.
#include <gtest/gtest.h>

#include "device_fixture.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;

// These tests run application and service state commands through the command line against a fake
// device and compare what is printed, what the report holds and which request arrived. Simple
// status handling goes to the shared StatusTable, while the other tests set a route, call RunCli
// and read the recorded requests. The activation tests follow the payload from file and flags to
// the exact body bytes, and end with payloads that must stop the command before anything is sent.
TEST(StateChange, ApplicationStartStatuses) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"application", "start", "a1"},
                             .method = "POST",
                             .endpoint = "apps/a1/state",
                             .successes = {200},
                             .success = Reply::Text(200, "STARTED"),
                             .successOut = "App a1 is STARTED\n",
                             .notFound = "Error. App a1 not found!\n"});
}

// The id holds a space, and the message repeats it as typed. Asking for a status is a POST to the
// same state endpoint that changes use.
TEST(StateChange, ServiceStatusStatuses) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"service", "status", "s 1"},
                             .method = "POST",
                             .endpoint = "service-bundles/s 1/state",
                             .successes = {200},
                             .success = Reply::Text(200, "RUNNING"),
                             .successOut = "Service s 1 is RUNNING\n",
                             .notFound = "Error. Service s 1 not found!\n"});
}

// Activation without options, for both kinds of object. The two tables share one environment but
// name different endpoints, so neither depends on the other's route.
TEST(StateChange, ActivationStatuses) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"application", "activate", "a1"},
                             .method = "POST",
                             .endpoint = "apps/a1/state",
                             .successes = {200},
                             .success = Reply::Text(200, "ACTIVATED"),
                             .successOut = "App a1 is ACTIVATED\n",
                             .notFound = "Error. App a1 not found!\n"});
  testing::StatusTable(env, {.args = {"service", "activate", "s1"},
                             .method = "POST",
                             .endpoint = "service-bundles/s1/state",
                             .successes = {200},
                             .success = Reply::Text(200, "ACTIVATED"),
                             .successOut = "Service s1 is ACTIVATED\n",
                             .notFound = "Error. Service s1 not found!\n"});
}

TEST(StateChange, EveryActionGoesToItsObjectWithoutBody) {
  DeviceEnv env;
  // The wildcard answers whatever path a command picks, so a wrong path shows up in the target
  // comparison below. The reply text "ok" also proves that the printed state is the device's
  // answer and not a word derived from the action.
  env.device().On("POST", "*", Reply::Text(200, "ok"));
  struct Case {
    std::vector<std::string> args;
    std::string target;
    std::string out;
  };
  const std::string api = fakes::TEST_API_PREFIX;
  // Ids are percent-encoded in the target but printed as typed: a/1 travels as a%2F1, so it stays
  // one path segment, and s?1 as s%3F1, since a bare question mark would begin the query early.
  const std::vector<Case> cases = {
      {{"application", "stop", "a/1"}, api + "apps/a%2F1/state?action=stop", "App a/1 is ok\n"},
      {{"application", "restart", "a1"}, api + "apps/a1/state?action=restart", "App a1 is ok\n"},
      {{"application", "deactivate", "a1"}, api + "apps/a1/state?action=deactivate", "App a1 is ok\n"},
      {{"service", "start", "s1"}, api + "service-bundles/s1/state?action=start", "Service s1 is ok\n"},
      {{"service", "deactivate", "s?1"}, api + "service-bundles/s%3F1/state?action=deactivate", "Service s?1 is ok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Only the recorded requests are dropped; the route set before the loop stays. Without this
    // the count of one would fail from the second case on.
    env.device().ClearRequests();
    Outcome o = RunCli(env, c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.out);
    auto reqs = env.device().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
    EXPECT_FALSE(reqs[0].HasHeader("X-DebugMode"));
    EXPECT_EQ(reqs[0].Header("X-Token-Id"), fakes::TEST_TOKEN);
  }
}

// Checks how the body is built: the payload file, if given, is merged with
// startup.runtime_options, to which --rm is added unless automatic delete is disabled. Each case
// also fixes the headers that go with that body.
TEST(StateChange, ActivationBodies) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("apps/a1/state");
  env.device().On("POST", path, Reply::Text(200, "ACTIVATED"));
  const std::string payload = env.home() + "/payload.json";
  struct Case {
    const char* name;
    std::string file;  // the payload file's text; empty: no payload option
    std::vector<std::string> flags;
    std::string body;  // as the device receives it, byte for byte
    bool debug;
  };
  // A merge rewrites the JSON compactly with sorted keys, so memory before cpu in the file arrives
  // as cpu before memory. Options are joined by a space: "-p 80:80" becomes "-p 80:80 --rm". With
  // automatic delete disabled and no options, the file goes out untouched, spaces and final
  // newline included. The number 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
  // shows that integers are not converted. "--rmi" already contains the text "--rm", so nothing is
  // appended.
  const std::vector<Case> cases = {
      {"no options", "", {}, R"({"startup":{"runtime_options":"--rm"}})", false},
      {"no automatic delete", "", {"--disable-auto-instance-delete"}, "", false},
      {"resources and options",
       R"({"resources": {"memory": 64, "cpu": 100}})",
       {"--docker-opts=--cap-drop setfcap"},
       R"({"resources":{"cpu":100,"memory":64},"startup":{"runtime_options":"--cap-drop setfcap --rm"}})",
       false},
      {"existing options",
       R"({"startup":{"runtime_options":"-p 80:80"}})",
       {},
       R"({"startup":{"runtime_options":"-p 80:80 --rm"}})",
       false},
      {"no automatic delete keeps the file's bytes",
       "{ \"n\": 1 }\n",
       {"--disable-auto-instance-delete"},
       "{ \"n\": 1 }\n",
       false},
      {"a large integer survives the merge",
       R"({"n":9007199254740993})",
       {},
       R"({"n":9007199254740993,"startup":{"runtime_options":"--rm"}})",
       false},
      {"--rm inside a longer option", "", {"-d=--rmi"}, R"({"startup":{"runtime_options":"--rmi"}})", false},
      {"debug", "", {"--debug"}, R"({"startup":{"runtime_options":"--rm"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.device().ClearRequests();
    std::vector<std::string> args = {"application", "activate"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::string printed;
    // An empty text means the command gets no --payload at all, and then no "Payload file" line is
    // expected either.
    if (!c.file.empty()) {
      fakes::WriteTestFile(payload, c.file);
      args.insert(args.end(), {"--payload", payload});
      printed = "Payload file : " + payload + ". Will pass it as application/json in request body..\n";
    }
    // The id is the positional argument and comes after all the flags.
    args.push_back("a1");
    Outcome o = RunCli(env, args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, printed + "App a1 is ACTIVATED\n");
    auto reqs = RequestsTo(env, "POST", path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Param("action"), "activate");
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].Header("Content-Type"), c.body.empty() ? "" : "application/json");
    // Header gives an empty string for a missing header too, so presence is checked separately. A
    // request without a body must carry no Content-Type at all.
    EXPECT_EQ(reqs[0].HasHeader("Content-Type"), !c.body.empty());
    EXPECT_EQ(reqs[0].Header("X-DebugMode"), c.debug ? "on" : "");
    EXPECT_EQ(reqs[0].HasHeader("X-DebugMode"), c.debug);
  }
}

TEST(StateChange, RemovalAskedForTwiceIsSentWithAWarning) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("apps/a1/state");
  env.device().On("POST", path, Reply::Text(200, "ACTIVATED"));
  // The first flag stops the tool from adding --rm, but the user's own options still go out as
  // given. The body therefore holds a single --rm, and the conflict is only reported as a warning.
  Outcome o = RunCli(env, {"application", "activate", "--disable-auto-instance-delete", "--docker-opts=--rm", "a1"});
  EXPECT_EQ(o.status, 0);
  auto reqs = RequestsTo(env, "POST", path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"startup":{"runtime_options":"--rm"}})");
  ASSERT_TRUE(o.report.is_object()) << o.out;
  // Comparing the whole array also proves that there is no second warning.
  EXPECT_EQ(
      o.report["warnings"],
      nlohmann::json::array({"WARNING --rm is part of runtime options and it will auto delete container instance"}));
}

// The service command declares the payload and the debug switch ("on" or "off") alone: its
// run-time options are "--rm".
TEST(StateChange, ServiceActivation) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("service-bundles/s1/state");
  env.device().On("POST", path, Reply::Text(200, "ACTIVATED"));
  const std::string payload = env.home() + "/payload.json";
  fakes::WriteTestFile(payload, R"({"resources":{"cpu":10}})");
  // Here --debug takes a value, while the application command uses it as a bare flag.
  Outcome o = RunCli(env, {"service", "activate", "--debug", "on", "--payload", payload, "s1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Payload file : " + payload +
                       ". Will pass it as application/json in request body..\nService s1 is ACTIVATED\n");
  auto reqs = RequestsTo(env, "POST", path);
  ASSERT_EQ(reqs.size(), 1u);
  // The file's resources are kept and the startup part is added beside them, just as in the
  // application's merge.
  EXPECT_EQ(reqs[0].body, R"({"resources":{"cpu":10},"startup":{"runtime_options":"--rm"}})");
  EXPECT_EQ(reqs[0].Header("X-DebugMode"), "on");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

// The payload must be exactly one JSON object. Anything else ends with status 1, an explanation in
// the report and no request to the device.
TEST(StateChange, APayloadThatIsNoObjectStopsTheActivation) {
  DeviceEnv env;
  const std::string payload = env.home() + "/payload.json";
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    std::string out;
    std::string message;
  };
  // null and [1] are valid JSON but not objects, and "{} {}" has text after the first object, so
  // all of them get the same message as broken JSON. The rejected text is echoed between spaces
  // and line breaks. A missing file has nothing to echo and gets its own message with the path.
  const std::vector<Case> cases = {
      {"no JSON", "{oops", "The contents of Payload file doesn't seem to be valid JSON! \n {oops \n",
       "Error occurred : Invalid payload! Not valid JSON"},
      {"null", "null", "The contents of Payload file doesn't seem to be valid JSON! \n null \n",
       "Error occurred : Invalid payload! Not valid JSON"},
      {"an array", "[1]", "The contents of Payload file doesn't seem to be valid JSON! \n [1] \n",
       "Error occurred : Invalid payload! Not valid JSON"},
      {"an object and more", "{} {}", "The contents of Payload file doesn't seem to be valid JSON! \n {} {} \n",
       "Error occurred : Invalid payload! Not valid JSON"},
      {"no file", nullptr, "", "Unable to find/read activation payload file, " + payload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so the previous file must go first; otherwise the last case would
    // find "{} {}" instead of no file. The result is ignored because in the first case there is
    // nothing to remove.
    std::remove(payload.c_str());
    if (c.text) fakes::WriteTestFile(payload, c.text);
    Outcome o = RunCli(env, {"application", "activate", "--payload", payload, "a1"});
    EXPECT_EQ(o.status, 1);
    // The "Payload file" line is expected in every case, even when the file does not exist, so it
    // is printed before the contents are judged.
    testing::ExpectShownWithRefusal(
        o, "Payload file : " + payload + ". Will pass it as application/json in request body..\n" + c.out,
        "The contents of Payload file");
    EXPECT_TRUE(env.device().Requests().empty());
    ASSERT_TRUE(o.report.is_object()) << o.out;
    EXPECT_FALSE(o.report["success"].get<bool>());
    EXPECT_TRUE(testing::ReportHas(o.report, c.message)) << o.report.dump();
  }
}

}  // namespace
}  // namespace zarn::device
