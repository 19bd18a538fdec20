// The ways a device command fails, run as build/zarnctl against the fake device in both modes:
// the exit status and the report tell the same outcome, a failed report names its error, and in
// non-interactive mode standard output is the command's results followed by one JSON document.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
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
  // What the command prints as its results ahead of the report in non-interactive mode;
  // "{device}" stands for the fake device's URL.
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
      // The tool's own refusals of the platform commands are the report's errors.
      {"a certificate that is not there",
       {"platform", "certificate", "set", "none.crt"},
       [](DeviceEnv&, config::ConfigFile&, testing::TestDir&) {},
       1,
       "",
       "",
       "cert [none.crt] not found. Please check the path"},
      {"a key that is not there",
       {"platform", "certificate", "set", "dev.crt", "none.key"},
       [](DeviceEnv&, config::ConfigFile&, testing::TestDir& home) { home.write("work/dev.crt", "cert"); },
       1,
       "",
       "",
       "key [none.key] not found. Please check the path"},
      // The certificate that cannot be saved is shown instead.
      {"a certificate file that cannot be made",
       {"platform", "certificate", "get", "no/such/dir/device.crt"},
       [](DeviceEnv& env, config::ConfigFile&, testing::TestDir&) {
         env.device().On("GET", DeviceEnv::ApiPath("platform/certificate"), Reply::Text(200, "PEM"));
       },
       1,
       "SSL/TLS Certificate that is being used by the device:\n------------------------\nPEM\n",
       "",
       "Unable to create file  no/such/dir/device.crt"},
      {"a trust anchor that is not there",
       {"platform", "signedpackages", "trustanchor", "set", "none.tgz"},
       [](DeviceEnv&, config::ConfigFile&, testing::TestDir&) {},
       1,
       "",
       "",
       "Trust anchor package [none.tgz] not found. Please check the path"},
      // The gateway's set-up finds no registration on the device; the fake device is the gateway.
      {"a gateway registration that is not found",
       {"service", "infrastructure", "metrics", "m1"},
       [](DeviceEnv& env, config::ConfigFile& file, testing::TestDir&) {
         file.profiles["default"].middleware = {"127.0.0.1", std::to_string(env.device().port()), "/api/v1/mw/",
                                                "https", ""};
         env.device().On("POST", DeviceEnv::ApiPath("oauth/clients"), Reply::Status(404));
       },
       1,
       "Obtaining access token.. \n",
       "",
       "Error. URL for registeration of app is not found!"},
      {"a gateway token refused",
       {"service", "infrastructure", "messaging", "topics", "create", "t"},
       [](DeviceEnv& env, config::ConfigFile& file, testing::TestDir&) {
         file.profiles["default"].middleware = {"127.0.0.1", std::to_string(env.device().port()), "/api/v1/mw/",
                                                "https", "gw"};
         env.device().On("POST", "/api/v1/mw/topics/t", Reply::Status(401));
       },
       1,
       "Sending HTTP request to  -  {device}/api/v1/mw/topics/t\n",
       "",
       "Bearer Access token is invalid\nPlease retry the same function"},
      // scp fails: the command to run by hand stays a result.
      {"a copy that scp could not make",
       {"platform", "scp", "app.tar"},
       [](DeviceEnv& env, config::ConfigFile& file, testing::TestDir& home) {
         file.profiles["default"].ssh_port = 2222;
         env.device().On("POST", DeviceEnv::ApiPath("platform/scpservice"),
                         Reply::Json(200, R"({"private_key":"KEY","user_name":"root"})"));
         home.write("bin/scp", "#!/bin/sh\nexit 1\n", 0755);
       },
       1,
       "Downloaded scp keys to pscp.pem\nRunning command : [scp -P 2222 -r -i pscp.pem -- app.tar root@127.0.0.1:/]\n"
       "scp -P 2222 -r -i pscp.pem -- app.tar root@127.0.0.1:/\n",
       "",
       "Error running command automatically. Try running manually.."},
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
      // A row's own programs (home/bin) come first.
      how.path = home / "bin";
      how.path += ":" + std::string(std::getenv("PATH"));
      how.cwd = home / "work";
      how.input = c.input;
      auto r = RunZarnctl(home, args, how);
      EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
      if (!nonInteractive) continue;

      std::string results = c.results;
      if (auto at = results.find("{device}"); at != std::string::npos) {
        results.replace(at, 8, env.device().url());
      }
      // The tool's own refusal lines are in the report, not ahead of it.
      // A row that fails here goes no further; the others still run.
      if (r.out.rfind(results + "{", 0) != 0) {
        ADD_FAILURE() << "the results, then the report: " << r.out;
        continue;
      }
      auto report = nlohmann::json::parse(r.out.substr(results.size()), nullptr, false);
      if (!report.is_object()) {
        ADD_FAILURE() << "one JSON document after the results: " << r.out;
        continue;
      }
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
