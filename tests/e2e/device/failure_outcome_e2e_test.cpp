// The ways a device command fails, run as build/zarnctl against the fake device in both modes:
// the exit status and the report tell the same outcome, a failed report names its error, and in
// non-interactive mode standard output is the command's results followed by one JSON document.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "e2e/e2e_env.hpp"
#include "fakes/device_env.hpp"
#include "fakes/fake_server.hpp"
#include "fixtures/saved_image_fixture.hpp"

namespace zarn::e2e {
namespace {

using fakes::DeviceEnv;
using fakes::Reply;

const std::string TOKEN_PATH = DeviceEnv::ApiPath("tokenservice");
const std::string STATE_PATH = DeviceEnv::ApiPath("apps/a1/state");
const std::string INSTALL_PATH = DeviceEnv::ApiPath("apps");
const Reply INSTALLED{201, "created", "text/plain", {{"Content-Location", "/apps/a1"}}};

// An lxc package, which the install uploads unchanged.
const std::string LXC_YAML =
    "descriptor-schema-version: \"2.10\"\ninfo: {name: demo, version: \"1.0\"}\n"
    "app: {type: lxc, cpuarch: x86_64, kernel-version: \"4.4\", startup: {rootfs: r.img, target: /sbin/init}}\n";
// A descriptor that its schema refuses: the install cannot read the package, and uploads it as it is.
const std::string BAD_SCHEMA_YAML = "descriptor-schema-version: \"2.10\"\ninfo: {name: 7}\napp: {type: lxc}\n";

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::function<void(DeviceEnv&, config::ConfigFile&, testing::TestDir&)> prepare;
  int status;
  // What the command prints as its results ahead of the report in non-interactive mode.
  std::string results;
  std::string input = "";
  // A line that the report's "errors" holds, in non-interactive mode.
  std::string reportError = "";
};

std::vector<Case> failures() {
  return {
      {"a refusal before any request",
       {"application", "stop", ".."},
       [](DeviceEnv&, config::ConfigFile&, testing::TestDir&) {},
       1,
       ""},
      {"a device refusal",
       {"application", "stop", "a1"},
       [](DeviceEnv& env, config::ConfigFile&, testing::TestDir&) {
         env.device().On("POST", STATE_PATH, Reply::Status(418));
       },
       1,
       ""},
      {"a 401 twice",
       {"application", "stop", "a1"},
       [](DeviceEnv& env, config::ConfigFile&, testing::TestDir&) {
         env.device().On("POST", STATE_PATH, Reply::Json(401, "{}"));
       },
       1,
       ""},
      {"a transport failure",
       {"application", "stop", "a1"},
       [](DeviceEnv&, config::ConfigFile& file, testing::TestDir&) {
         file.profiles["default"].host_port = fakes::UnusedLoopbackPort();
       },
       255,
       ""},
      // The refreshed token cannot be stored: a folder stands where the save takes its lock.
      {"a configuration that cannot be saved",
       {"application", "stop", "a1"},
       [](DeviceEnv& env, config::ConfigFile&, testing::TestDir& home) {
         env.device().On("POST", STATE_PATH, Reply::Json(401, "{}"));
         std::filesystem::create_directory(home / ".zarnctlcfg.yaml.lock");
       },
       255,
       ""},
      // The docker group's hook fills in the missing daemon settings and cannot save them: the
      // command ends there, before its own arguments are looked at. The hook speaks before the
      // output mode is chosen.
      {"a hook that fails",
       {"docker", "package", "img"},
       [](DeviceEnv&, config::ConfigFile& file, testing::TestDir& home) {
         file.global.dockerconfig = {};
         std::filesystem::create_directory(home / ".zarnctlcfg.yaml.lock");
       },
       255,
       "Saving current configuration\n"},
      // A menu's refusal is the report's error; the prompt before it keeps its own line.
      {"an invalid choice in a menu",
       {"platform", "velkmetrics"},
       [](DeviceEnv& env, config::ConfigFile&, testing::TestDir&) {
         env.device().On("GET", DeviceEnv::ApiPath("velkmetrics"), Reply::Json(200, R"(["cpu","mem"])"));
       },
       1,
       "Available Metrics:\n------------------------\n1. cpu\n2. mem\n3. all\n"
       "Choose the metrics file you want to download [1-3] : \n",
       "4\n",
       "Invalid metrics id chosen. index :  4\nRetry!"},
      // The install is refused; the run goes on to activate and start what the device holds.
      {"a step that went on after a refusal",
       {"application", "run", "a1", "app.tar"},
       [](DeviceEnv& env, config::ConfigFile&, testing::TestDir& home) {
         env.device().On("GET", DeviceEnv::ApiPath("apps/a1"), Reply::Status(404));
         env.device().On("POST", INSTALL_PATH, Reply::Status(418));
         env.device().On("POST", STATE_PATH, Reply::Text(200, "done"));
         ASSERT_TRUE(fixtures::WriteTar(home / "work/app.tar", {fixtures::File("package.yaml", LXC_YAML)}));
       },
       1,
       "App a1 is done\nApp a1 is done\n"},
      {"a fallback that answered a failed step",
       {"application", "install", "a1", "bad.tar"},
       [](DeviceEnv& env, config::ConfigFile&, testing::TestDir& home) {
         env.device().On("POST", INSTALL_PATH, INSTALLED);
         ASSERT_TRUE(fixtures::WriteTar(home / "work/bad.tar", {fixtures::File("package.yaml", BAD_SCHEMA_YAML)}));
       },
       0,
       "Installation Successful. App is available at : /apps/a1 \ncreated\n"},
  };
}

// One failure, both modes: the same status, and in non-interactive mode the results and then
// one report that says what the status says.
TEST(FailureOutcome, StatusAndReportTellTheSameOutcome) {
  for (const Case& c : failures()) {
    for (const bool nonInteractive : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (nonInteractive ? ", non-interactive" : ", interactive"));
      DeviceEnv env;
      testing::TestDir home;
      ASSERT_FALSE(util::CreateDirIfNotExist(home / "tmp"));
      ASSERT_FALSE(util::CreateDirIfNotExist(home / "work"));
      env.device().On("POST", TOKEN_PATH, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
      config::ConfigFile file = env.DefaultConfig();
      c.prepare(env, file, home);
      auto text = config::EncodeConfig(file);
      ASSERT_TRUE(text.ok());
      home.write(".zarnctlcfg.yaml", *text, 0600);

      std::vector<std::string> args = c.args;
      if (nonInteractive) args.insert(args.begin(), "--non-interactive-mode");
      ZarnctlRun how;
      how.timeoutSeconds = 120;
      how.cwd = home / "work";
      how.input = c.input;
      auto r = RunZarnctl(home, args, how);
      EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
      if (!nonInteractive) continue;

      // The tool's own refusal lines are in the report, not ahead of it.
      ASSERT_EQ(r.out.rfind(c.results + "{", 0), 0u) << "the results, then the report: " << r.out;
      auto report = nlohmann::json::parse(r.out.substr(c.results.size()), nullptr, false);
      ASSERT_TRUE(report.is_object()) << "one JSON document after the results: " << r.out;
      EXPECT_EQ(report["success"], c.status == 0) << r.out;
      if (c.status != 0) {
        EXPECT_FALSE(report["errors"].empty()) << "a failed report names its error: " << r.out;
        if (!c.reportError.empty()) {
          EXPECT_NE(report["errors"].dump().find(nlohmann::json(c.reportError).dump()), std::string::npos) << r.out;
        }
      } else {
        EXPECT_TRUE(report["errors"].empty()) << r.out;
      }
    }
  }
}

}  // namespace
}  // namespace zarn::e2e
