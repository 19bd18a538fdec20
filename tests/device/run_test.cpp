// Run and reinstall: the state probe, the steps from the reported state on, the undo of run's
// own work, and the requests in order.
#include <gtest/gtest.h>

#include <filesystem>

#include "device_fixture.hpp"
#include "files_fixture.hpp"
#include "fixtures/saved_image_fixture.hpp"
#include "remembering_device.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RunCli;

const std::string INFO = DeviceEnv::ApiPath("apps/a1");

// An lxc package: installed unchanged, without asking the device for its capabilities.
void writeArchive(const std::string& path) {
  const std::string yaml =
      "descriptor-schema-version: \"2.10\"\ninfo: {name: demo, version: \"1.0\"}\n"
      "app: {type: lxc, cpuarch: x86_64, kernel-version: \"4.4\", startup: {rootfs: r.img, target: /sbin/init}}\n";
  ASSERT_TRUE(fixtures::WriteTar(path, {fixtures::File("package.yaml", yaml)})) << path;
}

// The device's requests in order, below the API prefix ("GET apps/a1", "POST apps/a1/state?action=start"),
// the token service left out.
std::vector<std::string> steps(DeviceEnv& env) {
  std::vector<std::string> out;
  const std::string prefix = fakes::TEST_API_PREFIX;
  for (const auto& r : env.device().Requests()) {
    if (r.path == DeviceEnv::ApiPath("tokenservice")) continue;
    std::string target = r.target.rfind(prefix, 0) == 0 ? r.target.substr(prefix.size()) : r.target;
    out.push_back(r.method + " " + target);
  }
  return out;
}

// The device of one run: every step answers with success unless a case says otherwise.
void answerSteps(DeviceEnv& env, const std::string& endpoint, const std::string& id) {
  const std::string base = DeviceEnv::ApiPath(endpoint);
  env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  env.device().On("POST", base, Reply::Text(201, "installed"));
  env.device().On("POST", base + "/" + id + "/state", Reply::Text(200, "done"));
  env.device().On("DELETE", base + "/" + id, Reply::Text(200, "removed"));
}

const std::string GET_INFO = "GET apps/a1";
const std::string INSTALL = "POST apps";
const std::string ACTIVATE = "POST apps/a1/state?action=activate";
const std::string START = "POST apps/a1/state?action=start";
const std::string DEACTIVATE = "POST apps/a1/state?action=deactivate";
const std::string UNINSTALL = "DELETE apps/a1";

TEST(Run, FromTheProbedStateOn) {
  DeviceEnv env;
  testing::InFreshDir dir;
  writeArchive("app.tar");
  answerSteps(env, "apps", "a1");
  struct Case {
    const char* name;
    Reply info;
    std::vector<std::string> want;  // the requests after the probe
    int status;
    std::string logged;  // a line of the report; empty: none checked
  };
  auto state = [](const char* s) { return Reply::Json(200, std::string(R"({"id":"a1","state":")") + s + "\"}"); };
  const std::vector<Case> cases = {
      {"not found", Reply::Status(404), {INSTALL, ACTIVATE, START}, 0, "No App with given appid exists on the device"},
      {"deployed", state("DEPLOYED"), {ACTIVATE, START}, 0, "Found the App in DEPLOYED state"},
      {"activated", state("ACTIVATED"), {START}, 0, ""},
      {"running", state("RUNNING"), {}, 0, ""},
      {"stopped", state("STOPPED"), {}, 0, "Found the App in STOPPED state"},
      {"an array",
       Reply::Json(200, "[1]"),
       {INSTALL, ACTIVATE, START},
       0,
       "Error while deserializing JSON response from server"},
      {"no JSON", Reply::Json(200, "x"), {INSTALL, ACTIVATE, START}, 0, "Unable to unmarshal response from the server"},
      {"another status",
       Reply::Json(500, "{}"),
       {INSTALL, ACTIVATE, START},
       0,
       "Received an error response from the server"},
      {"no text state",
       Reply::Json(200, R"({"id":"a1","state":7})"),
       {},
       1,
       "holds no state: run cannot choose a step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.device().On("GET", INFO, c.info);
    env.device().ClearRequests();
    Outcome o = RunCli(env, {"application", "run", "a1", "app.tar"});
    EXPECT_EQ(o.status, c.status) << o.out << o.report.dump();
    std::vector<std::string> want = {GET_INFO};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(steps(env), want);
    if (!c.logged.empty()) {
      EXPECT_TRUE(testing::ReportHas(o.report, c.logged)) << o.report.dump();
    }
  }

  // 401: the dispatcher asks for a token and runs the handler once more, which reads the state again.
  env.device().On("GET", INFO, Reply::Status(401));
  env.device().ClearRequests();
  Outcome o = RunCli(env, {"application", "run", "a1", "app.tar"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(steps(env), (std::vector<std::string>{GET_INFO, GET_INFO}));

  // A refused connection counts as not found; the install then fails as unexpected (255).
  auto file = env.DefaultConfig();
  file.profiles["default"].host_port = 1;
  env.WriteConfig(file);
  env.device().ClearRequests();
  o = RunCli(env, {"application", "run", "a1", "app.tar"});
  EXPECT_EQ(o.status, 255);
  EXPECT_TRUE(testing::ErrorsHold(o, "Unable to check if an app with appid a1 already exists on the device"))
      << o.report.dump();
  EXPECT_TRUE(steps(env).empty());
}

// A failed step undoes only what this run did; a refusal a step printed counts as done but ends
// the command with 1.
TEST(Run, FailedStepsUndoOnlyTheRunsOwnWork) {
  DeviceEnv env;
  testing::InFreshDir dir;
  writeArchive("app.tar");
  struct Case {
    const char* name;
    const char* state;  // empty: not found
    int install = 201;  // the statuses of the steps
    int activate = 200;
    int start = 200;
    int uninstall = 200;
    std::vector<std::string> want;
    int status;
  };
  const std::vector<Case> cases = {
      {"activation fails after the install", "", 201, 500, 200, 200, {INSTALL, ACTIVATE, UNINSTALL}, 1},
      {"start fails after the install", "", 201, 200, 500, 200, {INSTALL, ACTIVATE, START, DEACTIVATE, UNINSTALL}, 1},
      {"activation of a deployed one fails", "DEPLOYED", 201, 500, 200, 200, {ACTIVATE}, 1},
      {"start of a deployed one fails", "DEPLOYED", 201, 200, 500, 200, {ACTIVATE, START, DEACTIVATE}, 1},
      {"start of an activated one fails", "ACTIVATED", 201, 200, 500, 200, {START}, 1},
      {"a refused install is not undone", "", 418, 500, 200, 200, {INSTALL, ACTIVATE}, 1},
      {"a refused activation is not undone", "", 201, 404, 500, 200, {INSTALL, ACTIVATE, START, UNINSTALL}, 1},
      {"a refused start goes on", "", 201, 200, 418, 200, {INSTALL, ACTIVATE, START}, 1},
      {"an undo that fails is an unexpected failure", "", 201, 500, 200, 500, {INSTALL, ACTIVATE, UNINSTALL}, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = DeviceEnv::ApiPath("apps");
    env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), Reply::Json(200, R"({"token":{"id":"fresh"}})"));
    env.device().On("GET", INFO,
                    *c.state ? Reply::Json(200, std::string(R"({"state":")") + c.state + "\"}") : Reply::Status(404));
    env.device().On("POST", base, Reply::Text(c.install, "installed"));
    env.device().On("POST", base + "/a1/state", [&](const fakes::RecordedRequest& r) {
      const std::string action = r.Param("action");
      const int status = action == "activate" ? c.activate : action == "start" ? c.start : 200;
      return status == 500 ? Reply::Json(500, R"({"message":"down"})") : Reply::Text(status, action + "d");
    });
    env.device().On("DELETE", base + "/a1",
                    c.uninstall == 500 ? Reply::Json(500, R"({"message":"busy"})") : Reply::Text(200, "removed"));
    env.device().ClearRequests();
    Outcome o = RunCli(env, {"application", "run", "a1", "app.tar"});
    EXPECT_EQ(o.status, c.status) << o.out << o.report.dump();
    std::vector<std::string> want = {GET_INFO};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(steps(env), want);
  }
}

// A 401 on a step is the dispatcher's: nothing is taken back, and the rerun after the refreshed
// token goes on from the state the device reports, so that each change is taken once. A 401 that
// stays ends the rerun with 1, with nothing taken back either.
TEST(Run, A401OnAStepIsTheDispatchersAndTheRerunGoesOnFromTheDevice) {
  struct Case {
    std::string refused;  // the step answered 401
    std::string state;    // of a1 on the device before; empty: none
    int times = 1;
    std::string group = "application";  // a service's state is read in the rerun alone
  };
  std::vector<Case> cases;
  for (const char* step : {"upload a1", "activate a1", "start a1"}) cases.push_back({step, ""});
  for (const char* step : {"activate a1", "start a1"}) cases.push_back({step, "DEPLOYED"});
  for (const char* step : {"activate a1", "start a1"}) cases.push_back({step, "", 100});
  for (const char* step : {"activate a1", "start a1"}) cases.push_back({step, "", 1, "service"});
  for (const auto& c : cases) {
    const bool persists = c.times > 1;
    SCOPED_TRACE(c.group + " " + c.refused + (c.state.empty() ? " of a new one" : " of a deployed one") +
                 (persists ? ", persisting" : ""));
    DeviceEnv env;
    testing::InFreshDir dir;
    writeArchive("app.tar");
    testing::RememberingDevice device(env.device(), c.refused, c.times);
    if (!c.state.empty()) device.Holds("apps", "a1", c.state);

    Outcome o = RunCli(env, {c.group, "run", "a1", "app.tar"});

    std::vector<std::string> steps = {"activate a1", "start a1"};
    if (c.state.empty()) steps.insert(steps.begin(), "upload a1");
    testing::ExpectTakenOnce(device, o, steps, c.refused, persists, "a1");
  }
}

// A failed start is taken back, and the take-back is cut short by a 401: the rerun goes on from
// the state the device reports, so that what the take-back undid is done again, and ends with
// the start's own error when it fails once more.
TEST(Run, TheRerunAfterACutShortTakeBackGoesOnFromTheDevice) {
  struct Case {
    std::string group;
    std::string refused;  // the take-back's step answered 401 once
    int startFailures;    // how often the start answers 500
    std::vector<std::string> taken;
  };
  std::vector<Case> cases;
  for (const char* group : {"application", "service"}) {
    cases.push_back({group, "remove a1", 1, {"upload a1", "activate a1", "deactivate a1", "activate a1", "start a1"}});
    cases.push_back({group,
                     "remove a1",
                     100,
                     {"upload a1", "activate a1", "deactivate a1", "activate a1", "deactivate a1", "remove a1"}});
    cases.push_back({group, "deactivate a1", 1, {"upload a1", "activate a1", "start a1"}});
    cases.push_back({group, "deactivate a1", 100, {"upload a1", "activate a1", "deactivate a1", "remove a1"}});
  }
  for (const auto& c : cases) {
    const bool fails = c.startFailures > 1;
    SCOPED_TRACE(c.group + " " + c.refused + (fails ? ", the start failing again" : ""));
    DeviceEnv env;
    testing::InFreshDir dir;
    writeArchive("app.tar");
    testing::RememberingDevice device(env.device(), c.refused);
    device.Fails("start a1", c.startFailures);

    Outcome o = RunCli(env, {c.group, "run", "a1", "app.tar"});

    EXPECT_EQ(device.Taken(), c.taken) << o.out << o.report.dump();
    EXPECT_TRUE(device.TakenWithAnOldToken().empty());
    EXPECT_EQ(o.status, fails ? 1 : 0) << o.out << o.report.dump();
    EXPECT_EQ(device.StateOf("a1"), fails ? "" : "RUNNING");
    const std::string shown = o.out + o.report.dump();
    EXPECT_EQ(shown.find("Error. Server returned 500") != std::string::npos, fails) << shown;
    EXPECT_EQ(shown.find("Server returned 409"), std::string::npos) << shown;
  }
}

// A device that acts on a step and then answers 401: the rerun finds the step done on the device
// and goes on from there, sending no step again.
TEST(Run, TheRerunTakesTheDevicesWordForAStepThatWasDoneBeforeA401) {
  for (const char* group : {"application", "service"}) {
    for (const char* step : {"upload a1", "activate a1", "start a1"}) {
      SCOPED_TRACE(std::string(group) + " " + step);
      DeviceEnv env;
      testing::InFreshDir dir;
      writeArchive("app.tar");
      testing::RememberingDevice device(env.device(), step);
      device.ActsBeforeRefusing();

      Outcome o = RunCli(env, {group, "run", "a1", "app.tar"});

      testing::ExpectTakenOnce(device, o, {"upload a1", "activate a1", "start a1"}, step, false, "a1");
    }
  }
}

// The rerun's state read answered 500: the first run may have sent any step, so the rerun sends
// none again and ends with 1, naming the read that failed.
TEST(Run, ARerunWhoseStateReadFailsSendsNoStepAgain) {
  for (const char* group : {"application", "service"}) {
    for (const char* step : {"upload a1", "activate a1", "start a1"}) {
      SCOPED_TRACE(std::string(group) + " " + step);
      const bool app = std::string(group) == "application";
      DeviceEnv env;
      testing::InFreshDir dir;
      writeArchive("app.tar");
      testing::RememberingDevice device(env.device(), step);
      const std::string info = DeviceEnv::ApiPath(std::string(app ? "apps" : "service-bundles") + "/a1");
      env.device().On("GET", info, [&](const fakes::RecordedRequest&) {
        return device.Refusals() > 0 ? Reply::Json(500, R"({"message":"down"})") : Reply::Status(404);
      });

      Outcome o = RunCli(env, {group, "run", "a1", "app.tar"});

      std::vector<std::string> before = {"upload a1", "activate a1", "start a1"};
      before.erase(std::find(before.begin(), before.end(), step), before.end());
      EXPECT_EQ(device.Taken(), before) << o.out << o.report.dump();
      EXPECT_EQ(env.device().Count("GET", info), app ? 2u : 1u);
      EXPECT_EQ(o.status, 1) << o.out << o.report.dump();
      EXPECT_EQ(o.errors, std::vector<std::string>{std::string("Unable to check if ") +
                                                   (app ? "an app with appid" : "a service with id") +
                                                   " a1 already exists on the device"})
          << o.report.dump();
      EXPECT_EQ((o.out + o.report.dump()).find("409"), std::string::npos) << o.out << o.report.dump();
    }
  }
}

// A device whose state read keeps answering 500, and a token that expired: the 401 of the
// capability read comes before the run sends any step, so its rerun goes on as a first run would
// and ends as the command does with a valid token.
TEST(Run, ARerunBeforeAnyStepEndsAsTheRunWithAValidToken) {
  for (const char* group : {"application", "service"}) {
    const bool app = std::string(group) == "application";
    for (bool expired : {false, true}) {
      SCOPED_TRACE(std::string(group) + (expired ? ", the token expired" : ""));
      DeviceEnv env;
      testing::InFreshDir dir;
      writeArchive("app.tar");
      std::filesystem::create_directory("repo");
      testing::RememberingDevice device(env.device(), "");
      env.device().On("GET", DeviceEnv::ApiPath("platform/sysinfo"),
                      Reply::Json(200, R"({"cpu":{"cpu_arch":"x86_64"}})"));
      const Reply capability =
          Reply::Json(200, R"({"compute_nodes":[{"supported_app_types":["lxc"],"installed_services":[]}]})");
      env.device().On("GET", DeviceEnv::ApiPath("platform/capability"),
                      expired ? fakes::Sequence({Reply::Status(401), capability}) : fakes::Sequence({capability}));
      env.device().On("GET", DeviceEnv::ApiPath(std::string(app ? "apps" : "service-bundles") + "/a1"),
                      Reply::Json(500, R"({"message":"down"})"));

      Outcome o = RunCli(env, {group, "run", "--rd", "--src", "repo", "a1", "app.tar"});

      EXPECT_EQ(env.device().Count("GET", DeviceEnv::ApiPath("platform/capability")), expired ? 2u : 1u);
      EXPECT_EQ(o.status, 0) << o.out << o.report.dump();
      EXPECT_EQ(device.Taken(), (std::vector<std::string>{"upload a1", "activate a1", "start a1"})) << o.out;
      EXPECT_EQ(device.StateOf("a1"), "RUNNING");
    }
  }
}

// The lines of the state read, on the screen: the application's in its run, the service's in its
// rerun.
TEST(Run, TheStateReadsLinesOnTheScreen) {
  for (const char* group : {"application", "service"}) {
    SCOPED_TRACE(group);
    const bool app = std::string(group) == "application";
    DeviceEnv env;
    testing::InFreshDir dir;
    writeArchive("app.tar");
    testing::RememberingDevice device(env.device(), "upload a1");

    Outcome o = RunCli(env, {group, "run", "a1", "app.tar"}, "", true);

    EXPECT_EQ(o.status, 0) << o.out;
    for (const std::string& line :
         {std::string("Checking to see if ") + (app ? "an App with given appid" : "a Service with given id") +
              " already exists on the device\n",
          std::string(app ? "No App with given appid" : "No Service with given id") + " exists on the device\n"}) {
      EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
    }
  }
}

// A 401 on the uninstall: the rerun does not stop the application again.
TEST(Reinstall, A401IsTheDispatchersAndTheRerunSendsNoStepAgain) {
  for (const char* step : {"stop a1", "remove a1", "upload a1"}) {
    SCOPED_TRACE(step);
    DeviceEnv env;
    testing::InFreshDir dir;
    writeArchive("app.tar");
    testing::RememberingDevice device(env.device(), step);
    device.Holds("apps", "a1", "RUNNING");
    Outcome o = testing::RunKey(env, "application-reinstall", {"a1", "app.tar"});
    EXPECT_EQ(o.status, 0) << o.out << o.report.dump();
    EXPECT_EQ(device.Taken(), (std::vector<std::string>{"stop a1", "remove a1", "upload a1"})) << o.out;
    EXPECT_TRUE(device.TakenWithAnOldToken().empty());
    EXPECT_EQ(device.StateOf("a1"), "DEPLOYED");
  }
}

TEST(Run, ConsoleOfARunningApplication) {
  DeviceEnv env;
  testing::InFreshDir dir;
  env.device().On("GET", INFO, Reply::Json(200, R"({"state":"RUNNING"})"));
  env.device().On("GET", INFO + "/console", Reply::Status(404));
  Outcome o = RunCli(env, {"application", "run", "--console", "a1", "app.tar"});
  testing::ExpectRefusedWith(o, "Error. App a1 not found!\n", "Application a1 is Running. Getting console access...\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(steps(env), (std::vector<std::string>{GET_INFO, "GET apps/a1/console"}));

  // The console's error is an unexpected failure (255).
  env.device().On("GET", INFO + "/console", Reply::Json(500, "{}"));
  o = RunCli(env, {"application", "run", "--console", "a1", "app.tar"});
  EXPECT_EQ(o.status, 255);
}

TEST(Run, AServiceIsInstalledActivatedAndStartedWithoutAProbe) {
  DeviceEnv env;
  testing::InFreshDir dir;
  fakes::WriteTestFile(dir.file("svc.tar"), "service package");
  answerSteps(env, "service-bundles", "s1");
  Outcome o = RunCli(env, {"service", "run", "s1", "svc.tar"});
  EXPECT_EQ(o.status, 0) << o.out << o.report.dump();
  EXPECT_EQ(steps(env),
            (std::vector<std::string>{"POST service-bundles", "POST service-bundles/s1/state?action=activate",
                                      "POST service-bundles/s1/state?action=start"}));
}

TEST(Reinstall, StopsUninstallsAndInstallsUnderTheKeysGroup) {
  DeviceEnv env;
  testing::InFreshDir dir;
  writeArchive("app.tar");
  answerSteps(env, "apps", "a1");
  answerSteps(env, "service-bundles", "s1");
  Outcome o = testing::RunKey(env, "application-reinstall", {"a1", "app.tar"});
  EXPECT_EQ(o.status, 0) << o.out << o.report.dump();
  EXPECT_EQ(steps(env), (std::vector<std::string>{"POST apps/a1/state?action=stop", UNINSTALL, INSTALL}));

  env.device().ClearRequests();
  o = testing::RunKey(env, "service-reinstall", {"s1", "app.tar"});
  EXPECT_EQ(o.status, 0) << o.out << o.report.dump();
  EXPECT_EQ(steps(env), (std::vector<std::string>{"POST service-bundles/s1/state?action=stop",
                                                  "DELETE service-bundles/s1", "POST service-bundles"}));

  // A missing application is installed after the two not-found lines; a stop answered 500 ends it.
  env.device().On("POST", DeviceEnv::ApiPath("apps/a1/state"), Reply::Status(404));
  env.device().On("DELETE", DeviceEnv::ApiPath("apps/a1"), Reply::Status(404));
  env.device().ClearRequests();
  o = testing::RunKey(env, "application-reinstall", {"a1", "app.tar"});
  EXPECT_EQ(o.out.rfind("Installation Successful.", 0), 0u) << o.out;
  EXPECT_EQ(o.errors, (std::vector<std::string>{"Error. App a1 not found!", "Error. App a1 not found!"}))
      << o.report.dump();
  EXPECT_EQ(o.status, 1) << "the printed refusals end the command with 1";
  EXPECT_EQ(steps(env), (std::vector<std::string>{"POST apps/a1/state?action=stop", UNINSTALL, INSTALL}));
  env.device().On("POST", DeviceEnv::ApiPath("apps/a1/state"), Reply::Json(500, "{}"));
  env.device().ClearRequests();
  o = testing::RunKey(env, "application-reinstall", {"a1", "app.tar"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(steps(env), (std::vector<std::string>{"POST apps/a1/state?action=stop"}));
}

}  // namespace
}  // namespace zarn::device
