/*
 * Runs the dispatcher against a fake device and checks the error it returns, the requests the
 * device saw and the text it printed. A test registers a handler under a key, loads a config, puts
 * the global flags into the context and dispatches; in non-interactive mode the outcome is then
 * read from the JSON report in the captured output. Much of the file turns on one path: a handler
 * returns an AuthenticationError, the dispatcher asks the token service for a new token, saves it
 * and runs the handler once more. The command map, the log, the output modes and the Gateway
 * set-up are shared by the whole process, so tests reset them around their work.
 */
#include "dispatch/command_map.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "dispatch/errors.hpp"
#include "fakes/device_env.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "net/http_client.hpp"
#include "session/device_session.hpp"
#include "session/status.hpp"
#include "support/fake_context.hpp"
#include "support/transport_failures.hpp"
#include "util/format.hpp"

namespace zarn::dispatch {
namespace {

using fakes::DeviceEnv;
using fakes::Reply;

// Both paths are used as the fake device sees them, with the API prefix that ApiPath adds; the
// handlers name only the part after it, such as apps/a1/status.
const std::string STATUS_PATH = DeviceEnv::ApiPath("apps/a1/status");
const std::string TOKEN_PATH = DeviceEnv::ApiPath("tokenservice");

// The report that the dispatcher printed: the lines from "{" to "}" at the start of a line.
nlohmann::json reportOf(const std::string& out) {
  // rfind with position 0 can match only at the start, so this asks whether the output opens with
  // the report. Otherwise the match begins at the newline before the brace, and the increment
  // below steps over it.
  size_t start = out.rfind("{\n", 0) == 0 ? 0 : out.find("\n{\n");
  if (start == std::string::npos) return nullptr;
  if (start > 0) ++start;
  // A newline inside a JSON string is written as an escape, so a reply body quoted in a message
  // cannot end the report early. For "x\n{\n \"a\": 1\n}\n" start is 2 and end is 11, and the 11
  // characters taken run from the opening brace to the closing one.
  size_t end = out.find("\n}\n", start);
  if (end == std::string::npos) return nullptr;
  // With exceptions off, text that is not JSON gives a discarded value. Like the null returned
  // above, it is not an object, so the callers' is_object check covers both.
  return nlohmann::json::parse(out.substr(start, end - start + 2), nullptr, false);
}

// The report must be an object that has debug_messages, as operator[] on a const json needs the
// key to exist; callers assert is_object first. The needle may be any part of a message.
bool hasMessage(const nlohmann::json& report, const std::string& needle) {
  for (const auto& m : report["debug_messages"]) {
    if (m.get<std::string>().find(needle) != std::string::npos) return true;
  }
  return false;
}

// GoogleTest builds a new fixture for each test, so the device, the context and the run counter
// start fresh. The state shared by the process does not, which is why it is reset both before and
// after.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetLog();
    logging::SetNonInteractiveMode(false);
    net::SetDebugDump(false);
    // The tests reuse the key test-status, and a row left behind could hold a lambda whose
    // captured fixture is gone.
    CommandMap().clear();
    ctx.name = "test-status";
  }
  void TearDown() override {
    CommandMap().clear();
    logging::SetNonInteractiveMode(false);
    logging::ResetLog();
    net::SetDebugDump(false);
  }

  // A handler that asks the device for a status with the active profile's token.
  void registerStatusHandler() {
    // A 401 becomes the error kind that makes the dispatcher fetch a token, and any other status
    // counts as success. The session is built inside the handler, so a rerun reads the token that
    // the refresh has put into cfg; one built outside would send the rejected token again.
    RegisterHandler("test-status", [this](CommandContext&, config::ConfigManager& cfg) -> util::Error {
      ++runs;
      logging::Log().Debug("handler run %d\n", runs);
      auto session = session::DeviceSession::FromProfile(cfg);
      auto resp = session.Send(session.NewRequest("GET", "apps/a1/status"));
      if (!resp) return logging::FailUnexpected(resp.error());
      if (resp->status == 401) return NewAuthenticationError();
      return {};
    });
  }

  // GoogleTest allows one stdout capture at a time, so a test must not call this while its own
  // capture is open. Output that is not asked for is swallowed.
  util::Error dispatch(config::ConfigManager& cfg, std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    util::Error err = Dispatcher(ctx, cfg);
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return err;
  }

  // Gives the tokens in the order of the requests. Calls to the token service are filtered out, so
  // the list has one entry for each status request of a handler.
  std::vector<std::string> tokensSent() {
    std::vector<std::string> out;
    for (const auto& r : env.device().Requests()) {
      if (r.path == STATUS_PATH) out.push_back(r.Header("X-Token-Id"));
    }
    return out;
  }

  DeviceEnv env;
  FakeContext ctx;
  int runs = 0;
};

TEST_F(DispatcherTest, RejectedTokenIsRefreshedAndTheCommandRunsOnceMore) {
  registerStatusHandler();
  // The first status request gets the 401 and the second the 200, which makes the two runs of the
  // handler end differently.
  env.device().On("GET", STATUS_PATH, fakes::Sequence({Reply::Status(401), Reply::Json(200, "{}")}));
  env.device().On("POST", TOKEN_PATH, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  auto cfg = env.LoadConfig();
  // This flag makes the dispatcher print the JSON report that reportOf looks for.
  ctx.globals["non-interactive-mode"] = "true";

  std::string out;
  util::Error err = dispatch(*cfg, &out);

  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(env.device().Count("POST", TOKEN_PATH), 1u);
  EXPECT_EQ(tokensSent(), (std::vector<std::string>{fakes::TEST_TOKEN, "fresh"}));
  // The config is read from disk again, which shows that the new token was saved and not just used
  // in memory.
  EXPECT_EQ(env.ReadConfig().profiles["default"].auth_token, "fresh");

  auto report = reportOf(out);
  ASSERT_TRUE(report.is_object()) << out;
  EXPECT_TRUE(report["success"].get<bool>());
  EXPECT_TRUE(hasMessage(report, "handler run 2"));
  EXPECT_FALSE(hasMessage(report, "handler run 1")) << "the first run's messages are dropped";
  EXPECT_FALSE(hasMessage(report, "Oops, access token expired"));
}

TEST_F(DispatcherTest, RetryThatFailsAgainIsAnError) {
  registerStatusHandler();
  // A single reply instead of a sequence: the fresh token is refused as well. The counts below
  // show that the dispatcher then gives up after one refresh and one rerun and does not loop.
  env.device().On("GET", STATUS_PATH, Reply::Status(401));
  env.device().On("POST", TOKEN_PATH, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  auto cfg = env.LoadConfig();
  ctx.globals["non-interactive-mode"] = "true";

  std::string out;
  util::Error err = dispatch(*cfg, &out);

  EXPECT_TRUE(err.Is<AuthenticationError>()) << err.Text();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(env.device().Count("POST", TOKEN_PATH), 1u);
  EXPECT_EQ(tokensSent(), (std::vector<std::string>{fakes::TEST_TOKEN, "fresh"}));
  auto report = reportOf(out);
  ASSERT_TRUE(report.is_object()) << out;
  EXPECT_FALSE(report["success"].get<bool>());
  EXPECT_TRUE(hasMessage(report, "Could not complete your command : Cannot authenticate with Velk."));
}

// A token request that fails ends the command there with 1: nothing goes again with the rejected
// token, and the report names why no new token came.
TEST_F(DispatcherTest, AFailedRefreshEndsTheCommandWithItsOwnError) {
  struct Case {
    const char* name;
    Reply token;
    std::string told;  // the report's message after "Unable to get access token"
  };
  const std::vector<Case> cases = {
      {"the credentials rejected", Reply::Status(401),
       "Error occurred : Cannot authenticate with Velk. Recheck your credentials."},
      {"a 500", Reply::Json(500, R"({"message":"down"})"), "Error. Server returned 500\n{\n \"message\": \"down\"\n}"},
      {"another status", Reply::Status(503), "Error occurred : Server returned 503"},
  };
  registerStatusHandler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request counts below are per case, so the requests of the case before must go first.
    env.device().ClearRequests();
    env.device().On("GET", STATUS_PATH, Reply::Status(401));
    env.device().On("POST", TOKEN_PATH, c.token);
    auto cfg = env.LoadConfig();
    runs = 0;
    logging::ResetLog();
    ctx.globals["non-interactive-mode"] = "true";

    std::string out;
    util::Error err = dispatch(*cfg, &out);

    // A token service that answers with a refusal ends the command with 1. Not reaching it, or not
    // being able to read its reply, ends with 255, as the DispatcherExit tests check.
    EXPECT_EQ(logging::ExitStatusOf(err), 1) << err.Text();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(env.device().Count("POST", TOKEN_PATH), 1u);
    EXPECT_EQ(tokensSent(), std::vector<std::string>{fakes::TEST_TOKEN});
    EXPECT_EQ(env.ReadConfig().profiles["default"].auth_token, fakes::TEST_TOKEN);
    auto report = reportOf(out);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_FALSE(report["success"].get<bool>());
    auto messages = report["debug_messages"].get<std::vector<std::string>>();
    // The size is unsigned, so with fewer than two messages the index size() - 2 below would wrap
    // round; the assertion stops the test before that.
    ASSERT_GE(messages.size(), 2u) << out;
    EXPECT_EQ(messages[messages.size() - 2], "Unable to get access token") << out;
    EXPECT_EQ(messages.back(), c.told) << out;
    EXPECT_FALSE(report["errors"].empty()) << out;
  }
}

// An override is active only while its command runs, yet a token refreshed in that time has to be
// saved under the overriding profile. The test runs without the report, so the lines announcing
// each profile are plain output and their order can be compared.
TEST_F(DispatcherTest, ProfileOverrideLastsForOneCommand) {
  registerStatusHandler();
  env.device().On("GET", STATUS_PATH, fakes::Sequence({Reply::Status(401), Reply::Json(200, "{}")}));
  env.device().On("POST", TOKEN_PATH, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  auto file = env.DefaultConfig();
  file.profiles["other"] = env.DeviceProfile("token-other");
  env.WriteConfig(file);
  auto cfg = env.LoadConfig();
  ctx.globals["profile"] = "other";

  std::string out;
  util::Error err = dispatch(*cfg, &out);

  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(tokensSent(), (std::vector<std::string>{"token-other", "fresh"}));
  size_t on = out.find("Activating Profile  other");
  size_t back = out.find("Activating Profile  default");
  ASSERT_NE(on, std::string::npos) << out;
  ASSERT_NE(back, std::string::npos) << out;
  EXPECT_LT(on, back);

  auto saved = env.ReadConfig();
  EXPECT_EQ(saved.global.active, "default") << "the override is never written as the active profile";
  EXPECT_EQ(saved.profiles["other"].auth_token, "fresh");
  // The default profile keeps its token: the refresh belongs to the profile that the command ran
  // with.
  EXPECT_EQ(saved.profiles["default"].auth_token, fakes::TEST_TOKEN);
  EXPECT_EQ(cfg->GetCurrentProfileName(), "default");

  // A later save, after the command, records the real active profile again.
  testing::internal::CaptureStdout();
  // ActivateProfile makes a lasting change, unlike the override, so the save after it has to write
  // other as active. The capture only keeps its output off the test log.
  cfg->ActivateProfile("other");
  EXPECT_FALSE(cfg->Save());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(env.ReadConfig().global.active, "other");
}

// An unknown profile name is neither an error nor mentioned: the command goes on with the active
// profile and sends that profile's token.
TEST_F(DispatcherTest, OverrideNamingNoProfileIsIgnored) {
  registerStatusHandler();
  env.device().On("GET", STATUS_PATH, Reply::Json(200, "{}"));
  auto cfg = env.LoadConfig();
  ctx.globals["profile"] = "nope";

  std::string out;
  EXPECT_FALSE(dispatch(*cfg, &out));
  EXPECT_EQ(out.find("nope"), std::string::npos) << out;
  EXPECT_NE(out.find("Activating Profile  default"), std::string::npos) << out;
  EXPECT_EQ(tokensSent(), (std::vector<std::string>{fakes::TEST_TOKEN}));
}

// A refusal that a handler prints fails the command, unless it belongs to a run that a rejected
// token cut short and the rerun succeeds.
TEST_F(DispatcherTest, PrintedRefusalsFailTheCommandAcrossTheRerun) {
  struct Case {
    const char* name;
    std::vector<Reply> first;   // replies for the first object, in turn
    std::vector<Reply> second;  // and for the second
    int runs;
    bool failed;
  };
  // In the fourth case the first run gets 404 for a1 and 401 for a2, so the token is refreshed;
  // the second run gets 200 twice and the command succeeds. In the fifth the first run gets 200
  // and 401, and the second gets 418 for a1, which no later run makes good, so the command fails.
  const std::vector<Case> cases = {
      {"a refusal", {Reply::Status(418)}, {Reply::Json(200, "{}")}, 1, true},
      {"a not-found line", {Reply::Status(404)}, {Reply::Json(200, "{}")}, 1, true},
      {"successes", {Reply::Json(200, "{}")}, {Reply::Json(200, "{}")}, 1, false},
      {"a refusal of the run that a rejected token ended",
       {Reply::Status(404), Reply::Json(200, "{}")},
       {Reply::Status(401), Reply::Json(200, "{}")},
       2,
       false},
      {"a refusal in the rerun",
       {Reply::Json(200, "{}"), Reply::Status(418)},
       {Reply::Status(401), Reply::Json(200, "{}")},
       2,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each object has its own sequence and is asked for once per run, so a case with two runs
    // lists two replies for each.
    env.device().On("GET", DeviceEnv::ApiPath("apps/a1/status"), fakes::Sequence(c.first));
    env.device().On("GET", DeviceEnv::ApiPath("apps/a2/status"), fakes::Sequence(c.second));
    env.device().On("POST", TOKEN_PATH, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
    auto cfg = env.LoadConfig();
    runs = 0;
    // Both objects are asked for in every run, as a handler that goes on after a refusal does.
    RegisterHandler("test-status", [this](CommandContext&, config::ConfigManager& handedCfg) -> util::Error {
      ++runs;
      auto session = session::DeviceSession::FromProfile(handedCfg);
      util::Error rejected;
      // The kept refusal lives for one run only. That is how a refusal of the run cut short is
      // forgotten when the rerun starts.
      session::KeptRefusal kept;
      for (const char* id : {"a1", "a2"}) {
        auto resp = session.Send(session.NewRequest("GET", session::DevicePath("apps").Segment(id).Fixed("/status")));
        if (!resp) return logging::FailUnexpected(resp.error());
        util::Error st = session::HandleReplyStatus(*resp, {200}, session::NotFound{"App", id});
        if (st.Is<AuthenticationError>()) rejected = st;
        (void)kept.Keep(st);  // the other kinds are none here
      }
      // The rejected token goes before a kept refusal. If the refusal were returned first, the
      // dispatcher would see an ordinary failure and would not refresh the token.
      return rejected ? rejected : kept.Or({});
    });
    logging::ResetLog();
    ctx.globals["non-interactive-mode"] = "true";

    std::string out;
    util::Error err = dispatch(*cfg, &out);

    EXPECT_TRUE(!err || err.Is<session::RequestRefused>()) << err.Text();
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(logging::ExitStatusOf(err) != 0, c.failed);
    auto report = reportOf(out);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_EQ(report["success"].get<bool>(), !c.failed) << out;
  }
}

// A handler that returns a Refused or Unexpected error has printed what it had to say: the
// dispatcher adds no line of its own, prints the failed report and hands the kind back for its
// status, in a run after a rejected token too. The profile that an override replaced comes back
// without the line that announces it, as the command ends there; after a refusal that the
// command went on from to its end, it is announced back in the report as after a success.
TEST_F(DispatcherTest, ReturnedKindsEndTheCommandWithTheirStatus) {
  using Step = std::function<util::Error(int run)>;
  // A step is the handler's body and gets the number of the run, so one case can ask for a token
  // in run 1 and end in another way in run 2. The status is 0 for success, 1 for a refusal and 255
  // for an unexpected error.
  struct Case {
    const char* name;
    Step step;
    int runs;
    int status;
    std::vector<std::string> messages;  // the report's debug messages
    std::vector<std::string> errors;    // the texts of the report's errors
  };
  // The report of a rerun starts with the rerun.
  static const std::string DISPATCHED[] = {"Currently active profile : default",
                                           "Overriding profile to other for this command", "Command Name: test-status"};
  // LineOf sets no space between the text and the number, so run 1 reads "Error: refused1" and run
  // 2 "Error: refused2". The number shows which run the report's error came from.
  const Step refusal = [](int run) {
    logging::Log().Debug("run %d\n", run);
    return logging::Refuse(logging::LineOf("Error: refused", run));
  };
  const Step unexpected = [](int run) {
    logging::Log().Debug("run %d\n", run);
    return logging::FailUnexpected(util::Error::New("gone"));
  };
  // Sprintln puts a space between its operands, next to those already in the texts, so run 1 gives
  // "Error. Record  1  not found!" with two spaces on each side of the number.
  const Step wentOn = [](int run) {
    logging::Log().Debug("run %d\n", run);
    return logging::Refuse<logging::StepRefused>(util::Sprintln("Error. Record ", run, " not found!"));
  };
  // Names its error in the report itself: the report holds that one alone.
  const Step named = [](int) {
    // The element is attached to the log entry by hand with its own error text. ElementMade then
    // keeps the refusal from adding a second error, and its text turns up among the debug messages
    // instead.
    auto element = logging::Log().withFields({{"source file", "f.yaml"}});
    element->Messages.push_back({{"error", "Error: unreadable"}, {"details", ""}});
    logging::Log().NewEntry()->Details.push_back(element);
    return logging::Refuse("Error: refused\n", logging::ShownAs::ElementMade);
  };
  // The rerun cases expect neither the lines in DISPATCHED nor "run 1", because the messages
  // gathered before the rerun are dropped. The last case has no messages at all, since its step
  // logs nothing.
  const std::vector<Case> cases = {
      {"a refusal", refusal, 1, 1, {DISPATCHED[0], DISPATCHED[1], DISPATCHED[2], "run 1"}, {"Error: refused1"}},
      {"a refusal the command went on after",
       wentOn,
       1,
       1,
       {DISPATCHED[0], DISPATCHED[1], DISPATCHED[2], "run 1"},
       {"Error. Record  1  not found!"}},
      {"an unexpected error",
       unexpected,
       1,
       255,
       {DISPATCHED[0], DISPATCHED[1], DISPATCHED[2], "run 1", "Error processing command : gone"},
       {"gone"}},
      {"a refusal that named its error",
       named,
       1,
       1,
       {DISPATCHED[0], DISPATCHED[1], DISPATCHED[2], "Error: refused"},
       {"Error: unreadable"}},
      {"a refusal of the rerun",
       [&](int run) { return run == 1 ? NewAuthenticationError() : refusal(run); },
       2,
       1,
       {"run 2"},
       {"Error: refused2"}},
      {"an unexpected error of the rerun",
       [&](int run) { return run == 1 ? NewAuthenticationError() : unexpected(run); },
       2,
       255,
       {"run 2", "Error processing command : gone"},
       {"gone"}},
      {"a rerun that succeeds",
       [](int run) { return run == 1 ? NewAuthenticationError() : util::Error(); },
       2,
       0,
       {},
       {}},
  };
  env.device().On("POST", TOKEN_PATH, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  auto file = env.DefaultConfig();
  file.profiles["other"] = env.DeviceProfile();
  env.WriteConfig(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = env.LoadConfig();
    runs = 0;
    // The counter goes up before the call, so the first run is number 1.
    RegisterHandler("test-status", [&](CommandContext&, config::ConfigManager&) { return c.step(++runs); });
    logging::ResetLog();
    ctx.globals["non-interactive-mode"] = "true";
    ctx.globals["profile"] = "other";

    std::string out;
    util::Error err = dispatch(*cfg, &out);

    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(logging::ExitStatusOf(err), c.status) << err.Text();
    EXPECT_EQ(cfg->GetCurrentProfileName(), "default");
    // The report is the last thing printed; a command that went on to its end announces the
    // profile back as the report's last message.
    const bool ranThrough = c.status == 0 || err.Is<logging::StepRefused>();
    EXPECT_TRUE(out.ends_with("}\n")) << out;
    auto report = reportOf(out);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_EQ(report["success"].get<bool>(), c.status == 0) << out;
    std::vector<std::string> messages = c.messages;
    // Inside the report this line has one space before the name, while the tests that read it as
    // plain output expect two.
    if (ranThrough) messages.push_back("Activating Profile default");
    EXPECT_EQ(report["debug_messages"].get<std::vector<std::string>>(), messages) << out;
    // Each entry of errors has its own list of error_messages; the texts are flattened into one
    // list, so a case need not say how they are grouped.
    std::vector<std::string> errors;
    for (const auto& e : report["errors"]) {
      for (const auto& m : e["error_messages"]) errors.push_back(m["error"].get<std::string>());
    }
    EXPECT_EQ(errors, c.errors) << out;
  }
}

TEST_F(DispatcherTest, HandlerErrorsAreLoggedAndReturned) {
  struct Case {
    const char* name;
    util::Error err;
    std::string lastMessage;
  };
  // An ordinary error gets the prefix "Error occurred : ", while a server error is logged as it
  // stands. Its JSON body is laid out again with one space of indent and sorted keys, so
  // {"b":1,"a":[2]} is shown with a before b.
  const std::vector<Case> cases = {
      {"ordinary", util::Error::New("boom"), "Error occurred : boom"},
      {"server 500", NewServer500Error(500, "application/json", R"({"b":1,"a":[2]})"),
       "Error. Server returned 500\n{\n \"a\": [\n  2\n ],\n \"b\": 1\n}"},
  };
  auto cfg = env.LoadConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ResetLog();
    // Registering a key again has to replace the row of the pass before, or the second case would
    // still return boom. The lambda refers to the case instead of copying it, so it must not run
    // after this test's body.
    RegisterHandler("test-status", [&](CommandContext&, config::ConfigManager&) { return c.err; });
    ctx.globals["non-interactive-mode"] = "true";
    std::string out;
    util::Error err = dispatch(*cfg, &out);
    EXPECT_EQ(err.Text(), c.err.Text());
    auto report = reportOf(out);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_FALSE(report["success"].get<bool>());
    ASSERT_FALSE(report["debug_messages"].empty());
    EXPECT_EQ(report["debug_messages"].back().get<std::string>(), c.lastMessage);
  }
}

// The map is empty here, so the lookup fails before the device is asked for anything. The failure
// appears both as a message and in the report's errors.
TEST_F(DispatcherTest, UnknownKeyIsReportedAsFailed) {
  auto cfg = env.LoadConfig();
  ctx.name = "application-nope";
  ctx.globals["non-interactive-mode"] = "true";
  std::string out;
  util::Error err = dispatch(*cfg, &out);
  EXPECT_EQ(err.Text(), "Cannot process command : application-nope");
  auto report = reportOf(out);
  ASSERT_TRUE(report.is_object()) << out;
  EXPECT_FALSE(report["success"].get<bool>());
  EXPECT_FALSE(report["errors"].empty()) << "a failed report names its error";
  EXPECT_TRUE(hasMessage(report, "Cannot process command : application-nope"));
  EXPECT_TRUE(env.device().Requests().empty());
}

// A handler receives the command's own key and its arguments unchanged and in order, including
// arguments beyond the first.
TEST_F(DispatcherTest, ArgumentsAndKeyReachTheHandler) {
  std::vector<std::string> gotArgs;
  std::string gotKey;
  RegisterHandler("service-info", [&](CommandContext& handed, config::ConfigManager&) {
    gotArgs = handed.Args();
    gotKey = handed.Name();
    return util::Error();
  });
  auto cfg = env.LoadConfig();
  ctx.name = "service-info";
  ctx.args = {"svc1", "extra"};
  EXPECT_FALSE(dispatch(*cfg));
  EXPECT_EQ(gotKey, "service-info");
  EXPECT_EQ(gotArgs, ctx.args);
}

// A profile without an API prefix makes the dispatcher try one with a GET on the token service.
// The prefix is stored when the reply is 200 or 401; after other replies it stays empty. The probe
// never fails the command: the handler runs once in each case and the dispatch returns no error.
TEST_F(DispatcherTest, ApiPrefixProbe) {
  struct Case {
    const char* name;
    Reply reply;
    std::string storedPrefix;
    std::vector<std::string> printed;
  };
  const std::vector<Case> cases = {
      {"200 keeps the prefix", Reply::Json(200, "{}"), fakes::TEST_API_PREFIX, {}},
      {"401 keeps the prefix", Reply::Status(401), fakes::TEST_API_PREFIX, {}},
      {"404 says the prefix is wrong",
       Reply::Status(404),
       "",
       {"Server returned 404 with " + env.device().url() + TOKEN_PATH +
        ". Is your API Prefix wrong?\n"
        "Try recreating the profile with correct value for api prefix..\n"}},
      {"500 prints the reply",
       Reply::Json(500, R"({"message":"down"})"),
       "",
       {"Error. Server returned 500\n{\n \"message\": \"down\"\n}\n"}},
      {"other statuses say nothing", Reply::Status(403), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = env.DefaultConfig();
    // The prefix is emptied again in every pass, since a case that stored it would leave the next
    // one nothing to probe.
    file.profiles["default"].api_prefix = "";
    env.WriteConfig(file);
    env.device().ClearRequests();
    env.device().On("GET", TOKEN_PATH, c.reply);
    runs = 0;
    // No need is given with this row, and the probe still takes place, so it is what a plain
    // registration gets.
    RegisterHandler("test-status", [&](CommandContext&, config::ConfigManager&) {
      ++runs;
      return util::Error();
    });
    auto cfg = env.LoadConfig();
    std::string out;
    EXPECT_FALSE(dispatch(*cfg, &out));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(env.device().Count("GET", TOKEN_PATH), 1u);
    // The handler sends nothing, so the first request is the probe. It must carry neither the
    // token nor the login.
    auto tokenReq = env.device().Requests().front();
    EXPECT_FALSE(tokenReq.HasHeader("X-Token-Id"));
    EXPECT_FALSE(tokenReq.HasHeader("Authorization"));
    EXPECT_EQ(env.ReadConfig().profiles["default"].api_prefix, c.storedPrefix);
    for (const auto& p : c.printed) EXPECT_NE(out.find(p), std::string::npos) << out;
    // A reply that is not to be reported must leave no trace, whereas the loop above would pass
    // with nothing to look for.
    if (c.printed.empty()) {
      EXPECT_EQ(out.find("Server returned"), std::string::npos) << out;
    }
  }
}

TEST_F(DispatcherTest, RowsThatNeedNoDeviceSkipTheProbe) {
  auto file = env.DefaultConfig();
  file.profiles["default"].api_prefix = "";
  // With an empty prefix and this port, a row that needed the device would have to be probed at an
  // address other than the fake device's. The rows below must run all the same.
  file.profiles["default"].host_port = fakes::UnusedLoopbackPort();
  env.WriteConfig(file);
  auto cfg = env.LoadConfig();
  for (const char* key : {"showguide", "package", "vm-package", "vm-parse"}) {
    SCOPED_TRACE(key);
    bool ran = false;
    RegisterHandler(
        key,
        [&](CommandContext&, config::ConfigManager&) {
          ran = true;
          return util::Error();
        },
        Needs::NoDevice);
    ctx.name = key;
    EXPECT_FALSE(dispatch(*cfg));
    EXPECT_TRUE(ran);
  }
}

TEST_F(DispatcherTest, DebugDumpShowsNoSecret) {
  registerStatusHandler();
  env.device().On("GET", STATUS_PATH, fakes::Sequence({Reply::Status(401), Reply::Json(200, "{}")}));
  env.device().On("POST", TOKEN_PATH, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  auto file = env.DefaultConfig();
  file.global.debug = true;
  env.WriteConfig(file);
  auto cfg = env.LoadConfig();

  // The dump goes to stderr. GoogleTest captures that stream separately, so dispatch may capture
  // stdout at the same time.
  testing::internal::CaptureStderr();
  util::Error err = dispatch(*cfg);
  std::string dump = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(err);
  // The two request lines must be present, as an empty dump would also contain none of the values
  // searched for below. The refresh is part of the scenario so that both the old and the new token
  // pass through the dump.
  EXPECT_NE(dump.find("POST " + TOKEN_PATH + " HTTP/1.1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("GET " + STATUS_PATH + " HTTP/1.1"), std::string::npos) << dump;
  auto credentials = file.profiles["default"].auth_keys;
  for (const std::string& secret :
       {std::string(fakes::TEST_PASSWORD), credentials, std::string(fakes::TEST_TOKEN), std::string("fresh")}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << "leaked " << secret << " in\n" << dump;
  }
}

// The set-up that a Gateway row asks for: what it was given and what the active profile was then.
std::vector<std::string> g_setUps;
// Notes the profile name it was handed and the profile active at that moment, as in "lab on
// default". The printed line lets the test place the set-up among the rest of the output.
util::Error recordSetUp(config::ConfigManager& cfg, const std::string& profile) {
  util::Println("set-up");
  g_setUps.push_back(profile + " on " + cfg.GetCurrentProfileName());
  return {};
}

TEST_F(DispatcherTest, TheGatewaySetUpRunsOnceBeforeAGatewayRow) {
  auto file = env.DefaultConfig();
  file.profiles["lab"] = file.profiles["default"];
  env.WriteConfig(file);
  env.device().On("POST", TOKEN_PATH, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  SetGatewaySetUp(recordSetUp);
  struct Case {
    Needs needs;
    std::string profile;
    std::string out;  // before the handler's first run
    std::vector<std::string> setUps;
  };
  // The second case fixes the order: set-up, then the announcement of lab, then the handler. The
  // set-up is told lab while default is still active. An empty profile flag counts as no override,
  // so the first case hands over an empty name and announces nothing.
  for (const auto& c : std::vector<Case>{
           {Needs::Gateway, "", "set-up\n", {" on default"}},
           {Needs::Gateway, "lab", "set-up\nActivating Profile  lab\n", {"lab on default"}},
           {Needs::ApiPrefix, "lab", "Activating Profile  lab\n", {}},
           {Needs::NoDevice, "", "", {}},
       }) {
    SCOPED_TRACE(c.profile + " " + std::to_string(static_cast<int>(c.needs)));
    g_setUps.clear();
    runs = 0;
    // The first run is refused, so the handler runs twice.
    env.device().On("GET", STATUS_PATH, fakes::Sequence({Reply::Status(401), Reply::Json(200, "{}")}));
    RegisterHandler(
        "test-status",
        [this](CommandContext&, config::ConfigManager& cfg) -> util::Error {
          util::Println("handler");
          auto session = session::DeviceSession::FromProfile(cfg);
          auto resp = session.Send(session.NewRequest("GET", "apps/a1/status"));
          if (!resp) return logging::FailUnexpected(resp.error());
          // The counter is raised in every run, but only the first can ask for a token. That gives
          // two runs against one recorded set-up.
          return ++runs == 1 && resp->status == 401 ? NewAuthenticationError() : util::Error();
        },
        c.needs);
    ctx.globals["profile"] = c.profile;
    ctx.globals["non-interactive-mode"] = "true";  // the debug lines wait for the report
    auto cfg = env.LoadConfig();
    std::string out;
    EXPECT_FALSE(dispatch(*cfg, &out));
    EXPECT_EQ(runs, 2);
    // This compares the start of the output only, up to the first handler line; what the rerun and
    // the report add is left open.
    EXPECT_EQ(out.rfind(c.out + "handler\n", 0), 0u) << out;
    EXPECT_EQ(g_setUps, c.setUps);
  }
  // The set-up is shared by the process and TearDown does not remove it, so the test takes it out
  // itself.
  SetGatewaySetUp(nullptr);
}

// The two ways a set-up can end a command: a refusal, with status 1, and an unexpected error, with
// status 255.
util::Error refuseSetUp(config::ConfigManager&, const std::string&) { return logging::Refuse("set-up refused\n"); }
util::Error failSetUp(config::ConfigManager&, const std::string&) {
  return logging::FailUnexpected(util::Error::New("gone"));
}

// A set-up that ends the command ends it there: the handler does not run, the profile of the
// command is neither announced nor left active, and the failed report comes last with the
// kind's status.
TEST_F(DispatcherTest, AFailedGatewaySetUpEndsTheCommandBeforeTheHandler) {
  auto file = env.DefaultConfig();
  file.profiles["lab"] = file.profiles["default"];
  env.WriteConfig(file);
  struct Case {
    const char* name;
    GatewaySetUp setUp;
    int status;
    std::string out;      // before the report
    std::string message;  // in the report ("": none)
  };
  // Both cases expect nothing before the report, so a refusal's text must not be printed on its
  // own in this mode.
  for (const auto& c : std::vector<Case>{
           {"refused", refuseSetUp, 1, "", ""},
           {"unexpected", failSetUp, 255, "", "Error processing command : gone"},
       }) {
    SCOPED_TRACE(c.name);
    SetGatewaySetUp(c.setUp);
    runs = 0;
    RegisterHandler(
        "test-status",
        [this](CommandContext&, config::ConfigManager&) {
          ++runs;
          return util::Error();
        },
        Needs::Gateway);
    ctx.globals["profile"] = "lab";
    ctx.globals["non-interactive-mode"] = "true";
    logging::ResetLog();
    auto cfg = env.LoadConfig();
    std::string out;
    util::Error err = dispatch(*cfg, &out);
    EXPECT_EQ(logging::ExitStatusOf(err), c.status) << err.Text();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(cfg->GetCurrentProfileName(), "default");
    // The report has to open the output at once, which also rules out a line from the handler.
    EXPECT_EQ(out.rfind(c.out + "{\n", 0), 0u) << out;
    EXPECT_EQ(out.find("Activating Profile"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "}\n") << out;
    auto report = reportOf(out);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_FALSE(report["success"].get<bool>()) << out;
    if (!c.message.empty()) {
      EXPECT_TRUE(hasMessage(report, c.message)) << out;
    }
    EXPECT_TRUE(env.device().Requests().empty());
  }
  SetGatewaySetUp(nullptr);
}

// The tables are built when the map is first used, not when their source is named: a run that
// dispatches nothing builds none. A key in two tables keeps the first table's row.
int g_tableBuilds = 0;
// Counts how often the tables are asked for. They are static because the map's source hands out
// pointers to them, which have to outlive this call.
const std::vector<const HandlerTable*>& countedTables() {
  ++g_tableBuilds;
  static const HandlerTable first = {
      {"test-first", [](CommandContext&, config::ConfigManager&) { return util::Error::New("first"); },
       Needs::NoDevice},
      {"test-both", [](CommandContext&, config::ConfigManager&) { return util::Error::New("first"); }, Needs::NoDevice},
  };
  static const HandlerTable second = {
      {"test-both", [](CommandContext&, config::ConfigManager&) { return util::Error::New("second"); },
       Needs::NoDevice},
  };
  static const std::vector<const HandlerTable*> tables = {&first, &second};
  return tables;
}

TEST_F(DispatcherTest, TablesGoIntoTheMapAtTheFirstDispatch) {
  g_tableBuilds = 0;
  // Naming the source must not call it, so the counter is still 0 on the next line. The dispatches
  // in the loop are what bring the rows in.
  FillCommandMapOnFirstUse(countedTables);
  EXPECT_EQ(g_tableBuilds, 0);
  auto cfg = env.LoadConfig();
  // The shared key goes first: it returns "first" only if the second table did not overwrite the
  // row.
  for (const char* key : {"test-both", "test-first"}) {
    SCOPED_TRACE(key);
    ctx.name = key;
    EXPECT_EQ(dispatch(*cfg).Text(), "first");
  }
  EXPECT_EQ(g_tableBuilds, 1);
  // Three rows with two distinct keys make a map of 2. The counter is checked again because
  // CommandMap() is itself a use of the map and must not build the tables anew.
  EXPECT_EQ(CommandMap().size(), 2u);
  EXPECT_EQ(g_tableBuilds, 1);
  EXPECT_TRUE(env.device().Requests().empty());
}

// Runs the dispatcher on a command whose handler always asks for a new token; gives the status
// the command ends with (as the entry point gives it) and what it printed.
std::pair<int, std::string> dispatchNeedingNewToken(config::ConfigManager& cfg, bool nonInteractive) {
  // The callers are plain tests without the fixture, so the map and the log are reset here before
  // each dispatch. The handler asks for a token every time, which sends each call to the token
  // service.
  CommandMap().clear();
  RegisterHandler("test-status", [](CommandContext&, config::ConfigManager&) { return NewAuthenticationError(); });
  FakeContext ctx;
  ctx.name = "test-status";
  if (nonInteractive) ctx.globals["non-interactive-mode"] = "true";
  logging::ResetLog();
  testing::internal::CaptureStdout();
  // The capture is already open here, so it also takes in what is printed while the error is
  // turned into a status.
  int status = logging::RunToExit([&] { return logging::ExitStatusOf(Dispatcher(ctx, cfg)); });
  return {status, testing::internal::GetCapturedStdout()};
}

// Failures to reach the device or to read its token reply end the command as unexpected (status 255).
TEST(DispatcherExit, TransportFailuresEndWith255) {
  for (const auto& c : support::TransportFailures()) {
    SCOPED_TRACE(c.name);
    // Each failure gets its own device and config, so nothing that one case set up reaches the
    // next.
    DeviceEnv env;
    auto cfg = c.loadInto(env);
    auto [status, out] = dispatchNeedingNewToken(*cfg, false);
    EXPECT_EQ(status, 255) << out;
    EXPECT_NE(out.find("Error processing command : "), std::string::npos) << out;
  }
  // No TearDown runs for these tests, so the handler and the log entries are removed by hand.
  CommandMap().clear();
  logging::ResetLog();
}

// A token reply cut off or holding a byte JSON refuses still carries the token: the decoding
// failure names neither it nor a part of it, on the screen or in the report.
TEST(DispatcherExit, UndecodableTokenReplyShowsNoToken) {
  const std::string token = "SECRET-TOKEN-1";
  // The first body stops right after the token, without the closing quote. The second has a raw
  // control byte inside the string, which JSON forbids, and the third has a byte that is not valid
  // UTF-8. In each the token has already gone by when the decoder fails.
  for (const std::string& body : {R"({"token":{"id":")" + token, R"({"token":{"id":")" + token + "\x01\"}}",
                                  R"({"token":{"id":")" + token + "\xff\"}}"}) {
    SCOPED_TRACE(body);
    DeviceEnv env;
    env.device().On("POST", TOKEN_PATH, Reply::Json(200, body));
    auto cfg = env.LoadConfig();
    auto [status, out] = dispatchNeedingNewToken(*cfg, true);
    EXPECT_EQ(status, 255) << out;
    EXPECT_NE(out.find("Unable to decode the token service reply"), std::string::npos) << out;
    // The search is for the first part of the token alone, so a message that quotes just a piece
    // of it is caught too.
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
    // The helper was called in non-interactive mode, and without the fixture that setting would
    // stay on for later tests.
    logging::SetNonInteractiveMode(false);
  }
  CommandMap().clear();
  logging::ResetLog();
}

}  // namespace
}  // namespace zarn::dispatch
