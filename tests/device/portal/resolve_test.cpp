// The resolution that the install command runs before it installs a package: the package's
// descriptors, the device's services, the source step (a local repository folder or the portal),
// the stored CPU architecture and the walk.
#include "device/portal/resolve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/device_fixture.hpp"
#include "device/portal/resolve_env.hpp"
#include "device/remembering_device.hpp"
#include "fixtures/saved_image_fixture.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "util/files.hpp"

namespace zarn::device::portal {
namespace {

// An archive of the members (name, content), in order.
void writeMembers(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<fixtures::Member> files;
  for (const auto& [name, content] : members) files.push_back(fixtures::File(name, content));
  ASSERT_TRUE(fixtures::WriteTar(path, files)) << path;
}

void writeArchive(const std::string& path, const std::string& descriptor) {
  writeMembers(path, {{"pkg/package.yaml", descriptor}});
}

std::string descriptor(const std::string& name, const std::vector<std::string>& needs, const std::string& provides,
                       bool required) {
  std::string d = "info: {name: " + name + "}\napp:\n  type: paas\n  depends-on:\n    services:\n";
  for (const auto& n : needs) d += "      - {id: " + n + ", required: " + (required ? "true" : "false") + "}\n";
  if (!provides.empty()) d += "service-bundle: {provides: [{id: " + provides + "}]}\n";
  return d;
}

TEST(ResolveForInstall, SourcesAndWalk) {
  // %size: the size of the provider's archive.
  struct Case {
    const char* name;
    std::vector<std::string> needs;
    bool required;
    bool localRepo;
    std::string capability;
    int status;  // -1: returned
    std::vector<std::string> events;
    std::vector<std::string> lines;  // printed, in this order
    size_t portalRequests;
  };
  const std::string NONE = R"({"compute_nodes": []})";
  const std::string RUNNING = R"({"compute_nodes": [{"installed_services": [
      {"id": "dev", "status": "RUNNING", "provides": [{"id": "s1"}]}]}]})";
  const std::vector<Case> cases = {
      {"a provider from the local folder",
       {"s1"},
       true,
       true,
       NONE,
       -1,
       {"capability", "sysinfo", "upload p1 (%size bytes)", "activate p1 ", "start p1"},
       {"Searching the specified local repo for the dependencies..\n", "Unpacking  p1.tar\n", "|_root\n", "|_|_p1\n",
        "Installing the service  p1\n", "Resolved status of  p1  -  true\n"},
       0},
      {"a required dependency found nowhere",
       {"s9"},
       true,
       true,
       NONE,
       1,
       {"capability"},
       {"The service,  s9  is required but not found anywhere.\n", "There are unfound required dependencies\n",
        "Aborting App installation\n"},
       0},
      {"one not required is named and the walk stops at it",
       {"s9"},
       false,
       true,
       NONE,
       1,
       {"capability", "sysinfo"},
       {"The service,  s9  is not found in Velk/Vundportal/Localrepository.\n",
        "But is not required. Continuing App installation..\n",
        "Service Dependency  s9  not found. Please specify and install again\n"},
       0},
      {"everything provided: no source is asked",
       {"s1"},
       true,
       false,
       RUNNING,
       -1,
       {"capability", "sysinfo"},
       {"|_root\n"},
       0},
      {"the portal asked for what is missing",
       {"s1"},
       true,
       false,
       NONE,
       1,
       {"capability", "sysinfo"},
       {"Checking vund portal for the dependencies that are not in Velk \n",
        "The following services are available in the Vund portal\n",
        "Service Dependency  s1  not found. Please specify and install again\n"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveEnv env;
    env.WriteConfig();
    env.Capability(c.capability);
    env.PortalList("[]");
    env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/sysinfo"),
                    fakes::Reply::Json(200, R"({"cpu": {"cpu_arch": "x86_64"}})"));
    const std::string repo = env.env().home() + "/repo";
    std::filesystem::create_directory(repo);
    writeArchive(repo + "/p1.tar", descriptor("p1", {}, "s1", false));
    const std::string package = env.env().home() + "/root.tar";
    writeArchive(package, descriptor("root", c.needs, "", c.required));
    auto cfg = env.env().LoadConfig();
    logging::ResetLog();
    InstallResolveOptions opts{"rootId", package, c.localRepo ? repo : "", "", c.localRepo};
    ::testing::internal::CaptureStdout();
    util::Error err = ResolveForInstall(*cfg, opts);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Only the two kinds that end the command come back.
    EXPECT_TRUE(!err || logging::EndsCommand(err)) << err.Text();
    const int status = err ? logging::ExitStatusOf(err) : -1;
    EXPECT_EQ(status, c.status) << out;
    std::vector<std::string> events = c.events;
    for (auto& e : events) {
      if (auto p = e.find("%size"); p != std::string::npos) {
        e.replace(p, 5, std::to_string(std::filesystem::file_size(repo + "/p1.tar")));
      }
    }
    EXPECT_EQ(env.Events(), events) << out;
    size_t at = 0;
    for (const auto& line : c.lines) {
      size_t found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " in\n" << out;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(env.portal().Count("GET", LIST_PATH), c.portalRequests);
    EXPECT_TRUE(env.TmpEntries().empty());
  }
}

// An archive is read compressed when its bytes are a gzip stream, whatever its name says: a
// plain tar named ".tgz" in the folder or as the package, and a compressed one named ".tar".
TEST(ResolveForInstall, ArchivesAreToldByTheirFirstBytes) {
  struct Case {
    std::string provider;  // its name in the folder
    bool providerGzip;
    std::string package;
    bool packageGzip;
  };
  const std::vector<Case> cases = {
      {"p1.tgz", false, "root.tar", false}, {"p1.tar.gz", false, "root.tar", false},
      {"p1.tar", true, "root.tar", false},  {"p1.tar", false, "root.tgz", false},
      {"p1.tgz", true, "root.tar", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + (c.providerGzip ? " (gzip), " : " (plain), ") + c.package +
                 (c.packageGzip ? " (gzip)" : " (plain)"));
    ResolveEnv env;
    env.WriteConfig();
    env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/sysinfo"),
                    fakes::Reply::Json(200, R"({"cpu": {"cpu_arch": "x86_64"}})"));
    const std::string home = env.env().home();
    const std::string repo = home + "/repo";
    std::filesystem::create_directory(repo);
    // The writer compresses by the name; the file then takes the name of the case.
    auto place = [&](const std::string& target, bool gzip, const std::string& yaml) {
      const std::string made = home + (gzip ? "/made.tar.gz" : "/made.tar");
      writeArchive(made, yaml);
      std::filesystem::rename(made, target);
    };
    place(repo + "/" + c.provider, c.providerGzip, descriptor("p1", {}, "s1", false));
    const std::string package = home + "/" + c.package;
    place(package, c.packageGzip, descriptor("root", {"s1"}, "", true));
    const std::string size = std::to_string(std::filesystem::file_size(repo + "/" + c.provider));
    auto cfg = env.env().LoadConfig();
    logging::ResetLog();
    ::testing::internal::CaptureStdout();
    util::Error err = ResolveForInstall(*cfg, InstallResolveOptions{"rootId", package, repo, "", true});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << err.Text() << "\n" << out;
    EXPECT_EQ(out.find("gzip"), std::string::npos) << out;
    EXPECT_EQ(env.Events(), (std::vector<std::string>{"capability", "sysinfo", "upload p1 (" + size + " bytes)",
                                                      "activate p1 ", "start p1"}))
        << out;
  }
}

// The walk starts at the package's own descriptor, the first member named "...package.yaml",
// wherever the package's other descriptors lie.
TEST(ResolveForInstall, TheRootIsThePackagesOwnDescriptor) {
  ResolveEnv env;
  env.WriteConfig();
  env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/sysinfo"),
                  fakes::Reply::Json(200, R"({"cpu": {"cpu_arch": "x86_64"}})"));
  const std::string repo = env.env().home() + "/repo";
  std::filesystem::create_directory(repo);
  writeArchive(repo + "/p1.tar", descriptor("p1", {}, "s1", false));
  const std::string package = env.env().home() + "/root.tar";
  writeMembers(package, {{"docs/before.yaml", descriptor("before", {}, "", false)},
                         {"pkg/package.yaml", descriptor("root", {"s1"}, "", true)},
                         {"pkg/other/package.yaml", descriptor("second", {}, "", false)},
                         {"z/after.yaml", descriptor("after", {}, "", false)}});
  auto cfg = env.env().LoadConfig();
  logging::ResetLog();
  ::testing::internal::CaptureStdout();
  util::Error err = ResolveForInstall(*cfg, InstallResolveOptions{"rootId", package, repo, "", true});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(out.find("Constructing a Dependency tree for root\n"), std::string::npos) << out;
  EXPECT_EQ(env.Events(), (std::vector<std::string>{
                              "capability", "sysinfo",
                              "upload p1 (" + std::to_string(std::filesystem::file_size(repo + "/p1.tar")) + " bytes)",
                              "activate p1 ", "start p1"}))
      << out;
}

// `application install --resolve-dependencies`: the providers first, then the application
// under the id and package of the command line; the local source named without a folder, or
// not named; a required dependency found nowhere. The command's folders go on every way out.
TEST(ApplicationInstallResolving, ProvidersFirstThenTheApplication) {
  const std::string lxcApp =
      "descriptor-schema-version: \"2.10\"\ninfo: {name: root, version: \"1.0\"}\n"
      "app: {type: lxc, cpuarch: x86_64, kernel-version: \"4.4\", startup: {rootfs: r.img, target: /sbin/init}";
  struct Case {
    const char* name;
    std::vector<std::string> flags;  // after "application install"
    std::string needs;               // the application's one required dependency; empty: none
    int status;
    std::vector<std::string> events;  // "app <id>": the application's upload, after the others
    std::vector<std::string> lines;   // printed, in this order
    std::string package = "root.tar";
  };
  ResolveEnv env;
  const std::string home = env.env().home();
  const std::string repo = home + "/repo", empty = home + "/empty";
  std::filesystem::create_directory(repo);
  std::filesystem::create_directory(empty);
  writeArchive(repo + "/p1.tar", descriptor("p1", {}, "s1", false));
  const std::string p1Size = std::to_string(std::filesystem::file_size(repo + "/p1.tar"));
  const std::vector<Case> cases = {
      {"a provider from the local folder",
       {"--resolve-dependencies", "--service-source", repo},
       "s1",
       0,
       {"capability", "sysinfo", "upload p1 (" + p1Size + " bytes)", "activate p1 ", "start p1", "app a1"},
       {"Resolving dependencies from the specified Local respository\n", "Constructing a Dependency tree for root\n",
        "Installing the service  p1\n", "Installation Successful. App is available at : /apps/a1 \n"}},
      {"a compressed package",
       {"--resolve-dependencies", "--service-source", repo},
       "s1",
       0,
       {"capability", "sysinfo", "upload p1 (" + p1Size + " bytes)", "activate p1 ", "start p1", "app a1"},
       {"Constructing a Dependency tree for root\n", "Installing the service  p1\n",
        "Installation Successful. App is available at : /apps/a1 \n"},
       "root.tgz"},
      {"the local source named without a folder",
       {"--resolve-dependencies", "--service-source", ""},
       "s1",
       1,
       {"capability"},
       {"Specify folder name for resolving dependencies\n"}},
      {"the local source not named",
       {"--resolve-dependencies"},
       "",
       0,
       {"capability", "sysinfo", "app a1"},
       {"Resolving dependencies from Vund portal\n", "Installation Successful. App is available at : /apps/a1 \n"}},
      {"a required dependency found nowhere",
       {"--resolve-dependencies", "--service-source", empty},
       "s9",
       1,
       {"capability"},
       {"The service,  s9  is required but not found anywhere.\n", "Aborting App installation\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.WriteConfig();
    env.Capability(R"({"compute_nodes": [{"supported_app_types": ["lxc"]}]})");
    env.PortalList("[]");
    env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/sysinfo"),
                    fakes::Reply::Json(200, R"({"cpu": {"cpu_arch": "x86_64"}})"));
    env.device().On("POST", fakes::DeviceEnv::ApiPath("apps"),
                    fakes::Reply{201, "created", "text/plain", {{"Content-Location", "/apps/a1"}}});
    env.device().ClearRequests();
    testing::InFolder here(home + "/cwd");
    const std::string package = c.package;
    writeArchive(
        package,
        lxcApp + (c.needs.empty() ? "" : ", depends-on: {services: [{id: " + c.needs + ", required: true}]}") + "}\n");
    const std::string packageBytes = fakes::ReadTestFile(package);
    std::vector<std::string> args = {"application", "install"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"a1", package});

    testing::Outcome o = testing::RunCli(env.env(), args);

    EXPECT_EQ(o.status, c.status) << o.out << o.report.dump();
    std::vector<std::string> events = env.Events();
    const auto requests = env.device().Requests();
    for (size_t i = 0; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.method != "POST" || r.path != fakes::DeviceEnv::ApiPath("apps")) continue;
      EXPECT_EQ(r.body, packageBytes) << "the command line's package";
      events.push_back("app " + r.Header("X-Connector-Id"));
      for (size_t later = i + 1; later < requests.size(); ++later) {
        EXPECT_EQ(requests[later].path, fakes::DeviceEnv::ApiPath("tokenservice")) << "the application comes last";
      }
    }
    EXPECT_EQ(events, c.events) << o.out;
    size_t at = 0;
    // A refusal line is the report's error, after what was printed.
    const std::string shown = device::testing::Shown(o);
    for (const auto& line : c.lines) {
      size_t found = shown.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " in\n" << o.out;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_TRUE(here.Inside()) << "the current folder is restored";
    EXPECT_EQ(here.Entries(), (std::set<std::string>{package})) << "the work folder goes";
    EXPECT_TRUE(env.TmpEntries().empty());
    std::filesystem::remove(package);
  }
}

// A dependency that nobody requires is a service on the device that was never activated: the
// device's refusal of its activation or of its start leaves the application to be installed,
// and the command ends failed either way, with the refusal named in the report's errors.
TEST(ApplicationInstallResolving, ARefusedOptionalDeviceServiceFailsTheCommandWhateverTheStatus) {
  struct Case {
    const char* name;
    int activate;  // the device's answers
    int start;
    std::string refusal;  // in the text of the report's first error
  };
  const std::vector<Case> cases = {
      {"activation refused with 500, then the start with 409", 500, 409, "Server returned 500"},
      {"activation accepted, the start refused with 500", 200, 500, "Server returned 500"},
      {"activation accepted, the start refused with 409", 200, 409, "Server returned  409"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveEnv env;
    env.WriteConfig();
    env.Capability(R"({"compute_nodes": [{"supported_app_types": ["lxc"], "installed_services": [
        {"id": "dev1", "status": "DEPLOYED", "provides": [{"id": "d1"}]}]}]})");
    env.PortalList("[]");
    env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/sysinfo"),
                    fakes::Reply::Json(200, R"({"cpu": {"cpu_arch": "x86_64"}})"));
    env.device().On("POST", fakes::DeviceEnv::ApiPath("service-bundles/*"), [&c](const fakes::RecordedRequest& req) {
      const int status = req.Param("action") == "activate" ? c.activate : c.start;
      if (status == 200) return fakes::Reply::Text(200, "done");
      return fakes::Reply::Json(status, R"({"message":"refused"})");
    });
    env.device().On("POST", fakes::DeviceEnv::ApiPath("apps"),
                    fakes::Reply{201, "created", "text/plain", {{"Content-Location", "/apps/a1"}}});
    testing::InFolder here(env.env().home() + "/cwd");
    writeArchive("root.tar",
                 "descriptor-schema-version: \"2.10\"\ninfo: {name: root, version: \"1.0\"}\n"
                 "app: {type: lxc, cpuarch: x86_64, kernel-version: \"4.4\", startup: {rootfs: r.img, target: "
                 "/sbin/init}, depends-on: {packages: [], services: [{id: d1, required: false}]}}\n");

    testing::Outcome o =
        testing::RunCli(env.env(), {"application", "install", "--resolve-dependencies", "a1", "root.tar"}, "\n");

    EXPECT_EQ(o.status, 1) << o.out << o.report.dump();
    EXPECT_EQ(env.Events(), (std::vector<std::string>{"capability", "activate dev1 ", "start dev1", "sysinfo"}))
        << o.out;
    EXPECT_EQ(env.device().Count("POST", fakes::DeviceEnv::ApiPath("apps")), 1u) << "the application is installed";
    EXPECT_TRUE(o.report.is_object() && !o.report["success"].get<bool>()) << o.out << o.report.dump();
    const bool named = o.report.is_object() && !o.report["errors"].empty();
    EXPECT_TRUE(named) << o.report.dump();
    if (!named) continue;
    const std::string first = o.report["errors"][0]["error_messages"][0]["error"].get<std::string>();
    EXPECT_NE(first.find(c.refusal), std::string::npos) << o.report.dump();
  }
}

// A 401 on any step of the walk, for a dependency required or not, is the dispatcher's: it
// refreshes the token and runs the install once more, which goes on from what the device holds.
// Each change is taken once and the command succeeds. A 401 that stays ends the rerun with 1,
// and nothing is taken back.
TEST(ApplicationInstallResolving, A401OnAStepIsTheDispatchersAndTheRerunGoesOnFromTheDevice) {
  struct Case {
    std::string refused;   // the step answered 401
    std::string onDevice;  // the state of p1 on the device before; empty: it comes from the folder
    bool required;
    int times = 1;  // how often the step is answered 401
  };
  std::vector<Case> cases;
  for (bool required : {false, true}) {
    for (const char* step : {"upload p1", "activate p1", "start p1"}) cases.push_back({step, "", required});
    for (const char* step : {"activate p1", "start p1"}) cases.push_back({step, "DEPLOYED", required});
    for (const char* step : {"activate p1", "start p1"}) cases.push_back({step, "", required, 100});
  }
  for (const auto& c : cases) {
    const bool persists = c.times > 1;
    SCOPED_TRACE(c.refused + (c.onDevice.empty() ? " from the folder" : " on the device") +
                 (c.required ? ", required" : ", optional") + (persists ? ", persisting" : ""));
    ResolveEnv env;
    env.WriteConfig();
    env.PortalList("[]");
    env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/sysinfo"),
                    fakes::Reply::Json(200, R"({"cpu": {"cpu_arch": "x86_64"}})"));
    testing::RememberingDevice device(env.device(), c.refused, c.times);
    device.Provides("p1", "s1");
    if (!c.onDevice.empty()) device.Holds("service-bundles", "p1", c.onDevice);
    const std::string repo = env.env().home() + "/repo";
    std::filesystem::create_directory(repo);
    writeArchive(repo + "/p1.tar", descriptor("p1", {}, "s1", false));
    testing::InFolder here(env.env().home() + "/cwd");
    writeArchive("root.tar",
                 "descriptor-schema-version: \"2.10\"\ninfo: {name: root, version: \"1.0\"}\n"
                 "app: {type: lxc, cpuarch: x86_64, kernel-version: \"4.4\", startup: {rootfs: r.img, "
                 "target: /sbin/init}, depends-on: {services: [{id: s1, required: " +
                     std::string(c.required ? "true" : "false") + "}]}}\n");

    testing::Outcome o = testing::RunCli(
        env.env(), {"application", "install", "--resolve-dependencies", "--service-source", repo, "a1", "root.tar"},
        "\n");

    std::vector<std::string> steps = {"activate p1", "start p1", "upload a1"};
    if (c.onDevice.empty()) steps.insert(steps.begin(), "upload p1");
    testing::ExpectTakenOnce(device, o, steps, c.refused, persists, "p1");
    if (!persists) {
      EXPECT_EQ(device.StateOf("a1"), "DEPLOYED") << "the application installed after it";
    }
  }
}

// The payload questions of the walk answered from a pipe, and one activation or start refused
// with 401: the rerun finds the services of the first run on the device and asks nothing again,
// whatever it prints before; each service is activated once, with the body it gets without the 401.
// A service whose activation failed and that the walk went on without is passed over by the rerun
// too: the command ends as the run without the 401 (refused: none) does.
TEST(ApplicationInstallResolving, TheRerunGivesEachServiceThePayloadAnsweredForIt) {
  struct Command {
    std::vector<std::string> args;  // before the flags
    std::vector<std::string> tail;  // the steps of the package itself
  };
  const std::vector<Command> commands = {
      {{"application", "install"}, {"upload a1"}},
      {{"service", "install"}, {"upload a1"}},
      {{"application", "run"}, {"upload a1", "activate a1", "start a1"}},
      {{"service", "run"}, {"upload a1", "activate a1", "start a1"}},
  };
  struct Case {
    const Command* command;
    bool onDevice;      // p1 and p2 DEPLOYED before; otherwise in the folder
    std::string input;  // %a and %b: the two payload files
    std::string refused;
    std::string p1, p2;  // the bodies of their activations
    bool interactive = false;
    // A third service p3 that the package requires, and p1 required by nobody, whose activation fails:
    // answered 500 once (failing) or given a path of no file. The walk goes on without p1.
    bool passedOver = false;
    std::string failing = {};
    std::string p3 = {};
    int status = 0;
  };
  const std::string A = R"({"a":1})", B = R"({"b":2})";
  std::vector<Case> cases;
  for (const auto& command : commands) {
    const bool first = &command == &commands.front();
    for (bool onDevice : {false, true}) {
      if (first || !onDevice) {
        // A device service that failed its activation is started all the same, and refused (409).
        const int noFile = onDevice ? 1 : 0;
        for (const char* refused : {"", "activate p3", "start p2", "upload a1"}) {
          if (!first && std::string(refused) == "start p2") continue;
          cases.push_back({&command, onDevice, "2\n%a\n%b\n\n", refused, A, B, false, true, "activate p1", B, 1});
          cases.push_back(
              {&command, onDevice, "2\n/nonexistent.json\n%b\n\n", refused, "", B, false, true, "", B, noFile});
          if (first)
            cases.push_back({&command, onDevice, "2\n\n%b\n\n", refused, "", B, false, true, "activate p1", B, 1});
        }
      }
      for (const char* refused : {"activate p1", "activate p2"}) {
        cases.push_back({&command, onDevice, "2\n%a\n%b\n", refused, R"({"a":1})", R"({"b":2})"});
        if (&command != &commands.front()) continue;
        cases.push_back({&command, onDevice, "1\n%b\n", refused, R"({"b":2})", R"({"b":2})"});
        cases.push_back({&command, onDevice, "0\n", refused, "", ""});
      }
      // An empty answer, or the end of the answers, keeps the path answered for p1, which the rerun
      // does not ask again once p1 is activated.
      for (const char* refused : {"activate p2", "start p1"}) {
        for (const char* input : {"2\n%a\n\n", "2\n%a\n"}) {
          cases.push_back({&command, onDevice, input, refused, R"({"a":1})", R"({"a":1})"});
          if (&command == &commands.front()) {
            cases.push_back({&command, onDevice, input, refused, R"({"a":1})", R"({"a":1})", true});
          }
        }
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command->args[0] + " " + c.command->args[1] + (c.onDevice ? " of deployed services, " : ", ") +
                 c.input + (c.refused.empty() ? " without a 401" : " with " + c.refused + " refused once") +
                 (c.failing.empty() ? "" : ", " + c.failing + " failing once") +
                 (c.interactive ? ", interactive" : ""));
    ResolveEnv env;
    env.WriteConfig();
    env.PortalList("[]");
    env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/sysinfo"),
                    fakes::Reply::Json(200, R"({"cpu": {"cpu_arch": "x86_64"}})"));
    testing::RememberingDevice device(env.device(), c.refused);
    if (!c.failing.empty()) device.Fails(c.failing, 1);
    std::vector<std::string> ids = {"p1", "p2"};
    if (c.passedOver) ids.push_back("p3");
    const std::string repo = env.env().home() + "/repo";
    std::filesystem::create_directory(repo);
    for (const auto& id : ids) {
      const std::string service = "s" + id.substr(1);
      device.Provides(id, service);
      if (c.onDevice) device.Holds("service-bundles", id, "DEPLOYED");
      writeArchive(repo + "/" + id + ".tar", descriptor(id, {}, service, false));
    }
    const std::string a = env.env().home() + "/a.json", b = env.env().home() + "/b.json";
    fakes::WriteTestFile(a, R"({"a":1})");
    fakes::WriteTestFile(b, R"({"b":2})");
    std::string input = c.input;
    for (auto [from, to] : {std::pair{"%a", a}, std::pair{"%b", b}}) {
      for (size_t at; (at = input.find(from)) != std::string::npos;) input.replace(at, 2, to);
    }
    testing::InFolder here(env.env().home() + "/cwd");
    writeArchive("root.tar",
                 "descriptor-schema-version: \"2.10\"\ninfo: {name: root, version: \"1.0\"}\n"
                 "app: {type: lxc, cpuarch: x86_64, kernel-version: \"4.4\", startup: {rootfs: r.img, "
                 "target: /sbin/init}, depends-on: {services: [{id: s1, required: " +
                     std::string(c.passedOver ? "false" : "true") + "}, {id: s2, required: true}" +
                     (c.passedOver ? ", {id: s3, required: true}" : "") + "]}}\n");
    std::vector<std::string> args = c.command->args;
    args.insert(args.end(), {"--resolve-dependencies", "--service-source", repo, "a1", "root.tar"});

    testing::Outcome o = testing::RunCli(env.env(), args, input, c.interactive);

    EXPECT_EQ(o.status, c.status) << o.out << o.report.dump();
    std::vector<std::string> steps;
    for (const auto& id : ids) {
      if (!c.onDevice) steps.push_back("upload " + id);
      // Nothing of p1 is taken: its activation failed, and a start before it is refused.
      if (!(c.passedOver && id == "p1")) steps.insert(steps.end(), {"activate " + id, "start " + id});
    }
    steps.insert(steps.end(), c.command->tail.begin(), c.command->tail.end());
    EXPECT_EQ(device.Taken(), steps) << o.out;
    // Each id's last activation is the one the device took.
    auto activated = env.LastActivations();
    EXPECT_EQ(activated["p1"], c.p1) << o.out;
    EXPECT_EQ(activated["p2"], c.p2) << o.out;
    if (c.passedOver) {
      EXPECT_EQ(activated["p3"], c.p3) << o.out;
      EXPECT_EQ(device.StateOf("p1"), "DEPLOYED") << o.out;
      // The device's 500 fails the command, and the report names it.
      if (!c.failing.empty()) {
        const std::string errors = o.report.is_object() ? o.report["errors"].dump() : "";
        EXPECT_NE(errors.find("Server returned 500"), std::string::npos) << o.report.dump();
      }
      const size_t tries = c.failing.empty() ? 0u : 1u;
      const auto events = env.Events();
      const auto stepsOfP1 = std::count_if(events.begin(), events.end(), [](const std::string& e) {
        return e.rfind("activate p1", 0) == 0 || e.rfind("start p1", 0) == 0;
      });
      EXPECT_EQ(static_cast<size_t>(stepsOfP1), tries + (c.onDevice ? 1u : 0u)) << "p1 is not tried again\n" << o.out;
    }
    EXPECT_EQ(Occurrences(o.out, "Choose one of the below options for passing the activation payload\n"), 1u) << o.out;
    EXPECT_EQ(Occurrences(o.out, "Enter path for the file\n"), c.input[0] == '2' ? ids.size() : 0u)
        << "one question a service\n"
        << o.out;
  }
}

// The resolution reads the descriptors of a package archive: a Docker image named instead ends
// the install before anything is sent.
TEST(ApplicationInstallResolving, ADockerImageNeedsAPackageArchive) {
  ResolveEnv env;
  env.WriteConfig();
  testing::InFolder here(env.env().home() + "/cwd");
  for (const char* group : {"application", "service"}) {
    SCOPED_TRACE(group);
    testing::Outcome o =
        testing::RunCli(env.env(), {group, "install", "--resolve-dependencies", "a1", "busybox:latest"});
    EXPECT_EQ(o.status, 1) << o.out;
    device::testing::ExpectRefusedWith(
        o,
        "Resolving dependencies needs a package archive (.tar, .tar.gz or .tgz), not the Docker image "
        "busybox:latest\n");
    ASSERT_TRUE(o.report.is_object()) << o.out;
    EXPECT_FALSE(o.report["success"].get<bool>());
    EXPECT_TRUE(env.device().Requests().empty());
    EXPECT_TRUE(here.Entries().empty());
  }
}

}  // namespace
}  // namespace zarn::device::portal
