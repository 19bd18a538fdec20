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

// The dependency walk of `application install --rd --src repo a1 app.tar`: an application that
// requires the service svc.x (or only uses it), a device that holds the services of `capability` and answers every
// activation and start of a service with `stateStatus`, and an empty local repository.
void prepareWalk(DeviceEnv& env, testing::TestDir& home, const std::string& capability, int stateStatus,
                 bool required = true) {
  env.device().On("GET", DeviceEnv::ApiPath("platform/capability"), Reply::Json(200, capability));
  env.device().On("POST", DeviceEnv::ApiPath("service-bundles/*"), Reply::Status(stateStatus));
  std::filesystem::create_directory(home / "work/repo");
  const std::string app =
      "descriptor-schema-version: \"2.10\"\ninfo: {name: root, version: \"1.0\"}\n"
      "app: {type: lxc, cpuarch: x86_64, kernel-version: \"4.4\", startup: {rootfs: r.img, target: /sbin/init}, "
      "depends-on: {packages: [], services: [{id: svc.x, required: " +
      std::string(required ? "true" : "false") + "}]}}\n";
  ASSERT_TRUE(fixtures::WriteTar(home / "work/app.tar", {fixtures::File("package.yaml", app)}));
}
// A Docker application's package in home/work/app.tar, made by `docker package` from
// helloImage, and the install's work folder home/work/wd, for a device that installs applications
// as layers: it names the image's layer missing, takes it, and answers the second install with 409.
fixtures::SavedImage helloImage() {
  return fixtures::BuildSavedImage({{"/bin/sh -c #(nop) ADD file:1 in / ",
                                     false,
                                     {fixtures::Dir("bin/"), fixtures::File("bin/hello", "#!hello", 0755)}},
                                    {"/bin/sh -c #(nop)  CMD [\"/bin/hello\"]", true}},
                                   {"hello:1"});
}
// The id of helloImage's layer, as the device names it.
std::string helloLayerId() { return helloImage().diffIds.at(0).substr(7); }

void prepareLayeredInstall(DeviceEnv& env, config::ConfigFile& file, testing::TestDir& home) {
  auto img = helloImage();
  env.device().On(
      "GET", DeviceEnv::ApiPath("platform/capability"),
      Reply::Json(200, R"({"compute_nodes":[{"supported_app_types":["docker"],"overlayfs_supported":true}]})"));
  ASSERT_FALSE(util::CreateDirIfNotExist(home / "image"));
  ASSERT_FALSE(util::CreateDirIfNotExist(home / "image/project"));
  ASSERT_TRUE(img.write(home / "image/hello.tar"));
  auto text = config::EncodeConfig(file);
  ASSERT_TRUE(text.ok());
  home.write(".zarnctlcfg.yaml", *text, 0600);
  auto made = RunZarnctl(home, {"docker", "package", home / "image/hello.tar", home / "image/project"}, 120);
  ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
  std::filesystem::copy_file(home / "image/project/package.tar", home / "work/app.tar");
  std::filesystem::remove_all(home / "image");
  ASSERT_FALSE(util::CreateDirIfNotExist(home / "work/wd"));
  const nlohmann::json missing = {
      {"errorcode", -1046}, {"message", "missing"}, {"description", "[\"" + helloLayerId() + "\"]"}};
  env.device().On("POST", INSTALL_PATH, fakes::Sequence({Reply::Json(400, missing.dump()), Reply::Status(409)}));
  env.device().On("PUT", DeviceEnv::ApiPath("layer_reg"), Reply::Text(201, "stored"));
}

std::string deviceService(const std::string& status) {
  return R"({"compute_nodes": [{"installed_services": [{"id": "dev1", "status": ")" + status +
         R"(", "provides": [{"id": "svc.x"}]}]}]})";
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::function<void(DeviceEnv&, config::ConfigFile&, testing::TestDir&)> prepare;
  int status;
  // What the command prints as its results ahead of the report in non-interactive mode;
  // "{device}" stands for the fake device's URL, "%home%" for the home folder.
  std::string results;
  std::string input = "";
  // A line that the report's "errors" holds, in non-interactive mode.
  std::string reportError = "";
};

const std::string NOT_RUNNING = "Service  dev1  is present in Velk but not running.\nRunning it now..\n";

// A failure of the dependency walk of prepareWalk: the walk's lines, with the device's services
// listed and what comes after the payload question, and the refusal. The payload question is
// answered with no choice.
Case walkRow(const char* name, const std::string& capability, int stateStatus, const std::string& listed,
             const std::string& after, std::string reportError) {
  return {name,
          {"application", "install", "--rd", "--src", "repo", "a1", "app.tar"},
          [capability, stateStatus](DeviceEnv& env, config::ConfigFile&, testing::TestDir& home) {
            prepareWalk(env, home, capability, stateStatus);
          },
          1,
          "Resolve Dependencies flag specified by user\nReading  app.tar ......\nParsing  app.tar .yaml\n"
          "Checking Velk for the already existing services\nExisting services in Velk are - \n" +
              listed +
              "Some of the services may require an activation payload.\n"
              "Choose one of the below options for passing the activation payload\n"
              "1.Pass a single activation payload for all services\n2.Pass different payloads for different "
              "services\n" +
              after,
          "\n",
          std::move(reportError)};
}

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
      // The tool's own refusals of device commands are the report's errors, as printed.
      {"an application archive that is not there",
       {"application", "install", "a1", "gone.tar"},
       [](DeviceEnv&, config::ConfigFile&, testing::TestDir&) {},
       1,
       "",
       "",
       "Specified archive gone.tar not found!"},
      {"an upgrade archive that is not there",
       {"service", "upgrade", "s1", "gone.tar"},
       [](DeviceEnv&, config::ConfigFile&, testing::TestDir&) {},
       1,
       "",
       "",
       "Specified archive gone.tar not found!"},
      {"a layer archive that is not there",
       {"layer", "add", "gone.tar.gz"},
       [](DeviceEnv&, config::ConfigFile&, testing::TestDir&) {},
       1,
       "",
       "",
       "Specified archive gone.tar.gz not found!"},
      {"a cartridge archive that is not there",
       {"cartridge", "install", "gone.tar"},
       [](DeviceEnv&, config::ConfigFile&, testing::TestDir&) {},
       1,
       "",
       "",
       "Specified cartridge archive gone.tar not found!"},
      {"an appdata file that is not there",
       {"application", "appdata", "upload", "a1", "gone.txt", "in/gone.txt"},
       [](DeviceEnv&, config::ConfigFile&, testing::TestDir&) {},
       1,
       "",
       "",
       "Specified file gone.txt not found!"},
      {"a Docker image to resolve dependencies of",
       {"application", "install", "--rd", "a1", "hello:1"},
       [](DeviceEnv&, config::ConfigFile&, testing::TestDir&) {},
       1,
       "",
       "",
       "Resolving dependencies needs a package archive (.tar, .tar.gz or .tgz), not the Docker image hello:1"},
      {"an activation payload that is no JSON",
       {"application", "activate", "--payload", "p.json", "a1"},
       [](DeviceEnv&, config::ConfigFile&, testing::TestDir& home) { home.write("work/p.json", "not json"); },
       1,
       "Payload file : p.json. Will pass it as application/json in request body..\n",
       "",
       "The contents of Payload file doesn't seem to be valid JSON! \n not json "},
      {"an invalid choice of log file",
       {"application", "logs", "delete", "a1"},
       [](DeviceEnv& env, config::ConfigFile&, testing::TestDir&) {
         env.device().On("GET", DeviceEnv::ApiPath("apps/a1/logs"), Reply::Json(200, R"([{"filename":"a.log"}])"));
       },
       1,
       "1. a.log\nChoose the log file you want to delete [1-1] : \n",
       "2\n",
       "Invalid file chosen. index :  2\nRetry!"},
      {"an invalid choice of core file",
       {"application", "cores", "download", "a1"},
       [](DeviceEnv& env, config::ConfigFile&, testing::TestDir&) {
         env.device().On("GET", DeviceEnv::ApiPath("apps/a1/corefiles"), Reply::Json(200, R"([["core.1",10]])"));
       },
       1,
       "Core file list:\n------------------------\n1. core.1 (10.000000 bytes)\n"
       "Choose the core file you want to download [1-1] : \n",
       "2\n",
       "Invalid file chosen. index :  2\nRetry!"},
      walkRow("a required device service whose activation the device answers 500", deviceService("DEPLOYED"), 500,
              "0 .  dev1\n", NOT_RUNNING, "Unable to activate service\n Error. Server returned 500"),
      walkRow("a required device service whose start the device answers 500", deviceService("STOPPED"), 500,
              "0 .  dev1\n", NOT_RUNNING, "Unable to start service\n Error. Server returned 500"),
      walkRow("a required service found nowhere", R"({"compute_nodes": []})", 200, "",
              "Resolving dependencies from the specified Local respository\n"
              "Searching the specified local repo for the dependencies..\n",
              "The service,  svc.x  is required but not found anywhere."),
      // A failed step of a service that nobody requires leaves the install to succeed: its lines
      // are a warning.
      {"an optional device service whose payload cannot be read",
       {"application", "install", "--rd", "--src", "repo", "a1", "app.tar"},
       [](DeviceEnv& env, config::ConfigFile&, testing::TestDir& home) {
         prepareWalk(env, home, deviceService("DEPLOYED"), 200, false);
         env.device().On("GET", DeviceEnv::ApiPath("platform/sysinfo"),
                         Reply::Json(200, R"({"cpu": {"cpu_arch": "x86_64"}})"));
         env.device().On("POST", INSTALL_PATH, INSTALLED);
       },
       0,
       "Resolve Dependencies flag specified by user\nReading  app.tar ......\nParsing  app.tar .yaml\n"
       "Checking Velk for the already existing services\nExisting services in Velk are - \n0 .  dev1\n"
       "Some of the services may require an activation payload.\n"
       "Choose one of the below options for passing the activation payload\n"
       "1.Pass a single activation payload for all services\n2.Pass different payloads for different services\n"
       "Enter the file path for activation payload\n" +
           NOT_RUNNING + "Using  none.json  for activation payload\n" + NOT_RUNNING +
           "Service dev1 is \nResolving dependencies from the specified Local respository\n"
           "Constructing a Dependency tree for root\n|_root\n"
           "Installation Successful. App is available at : /apps/a1 \ncreated\n",
       "1\nnone.json\n"},
      // The report names why the second install was sent, not only its refusal.
      {"a layered install that the device refuses after its missing layers",
       {"application", "install", "a1", "app.tar", "wd"},
       prepareLayeredInstall,
       1,
       "Installing layer  %home%/work/wd/zarn_layers/" + helloLayerId() + ".tar.gz\nstored\n",
       "",
       "layers missing on the target device"},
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
      if (auto at = results.find("%home%"); at != std::string::npos) results.replace(at, 6, home.path());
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
