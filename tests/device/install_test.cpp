// application and service install: the argument checks, the preparation's type rules against
// the device's capability replies, what is uploaded, and the generated work folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "device_fixture.hpp"
#include "util/archive.hpp"
#include "util/files.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;

const std::string INSTALL_PATH = DeviceEnv::ApiPath("apps");
const std::string CAPABILITY_PATH = DeviceEnv::ApiPath("platform/capability");

// A valid descriptor of the type.
std::string descriptor(const std::string& type) {
  const std::map<std::string, std::string> apps = {
      {"lxc", "{type: lxc, cpuarch: x86_64, kernel-version: \"4.4\", startup: {rootfs: r.img, target: /sbin/init}}"},
      {"vm", "{type: vm, cpuarch: x86_64, startup: {rootfs: r.img, kernel: vmlinuz}}"},
      {"paas", "{type: paas, startup: {runtime: generic-linux, target: bin/run}}"},
      {"docker", "{type: docker, cpuarch: x86_64, startup: {rootfs: r.tar, target: /bin/sh}}"},
  };
  auto app = apps.find(type);
  return "descriptor-schema-version: \"2.10\"\ninfo: {name: demo, version: \"1.0\"}\napp: " +
         (app == apps.end() ? "{type: " + type + "}" : app->second) + "\n";
}

void writeArchive(const std::string& path, const std::string& yaml) {
  auto tar = util::TarWriter::CreateFile(path);
  ASSERT_TRUE(tar.ok()) << tar.error().Text();
  util::TarHeader h;
  h.name = "package.yaml";
  h.size = static_cast<int64_t>(yaml.size());
  ASSERT_FALSE((*tar)->WriteHeader(h));
  ASSERT_FALSE((*tar)->WriteData(yaml.data(), yaml.size()));
  ASSERT_FALSE((*tar)->Close());
}

// Runs the test in a folder of its own, where the install makes its work folder.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) {
    std::filesystem::create_directories(dir);
    auto saved = util::WorkingDir::Save();
    EXPECT_TRUE(saved.ok());
    cwd_ = std::move(*saved);
    EXPECT_FALSE(cwd_.Change(dir));
  }
  std::set<std::string> Entries() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(".")) out.insert(e.path().filename().string());
    return out;
  }

 private:
  util::WorkingDir cwd_;
};

void answerUploads(DeviceEnv& env) {
  env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  env.device().On("POST", INSTALL_PATH, Reply{201, "created", "text/plain", {{"Content-Location", "/apps/a1"}}});
}

TEST(ApplicationInstall, ArgumentsAndServices) {
  DeviceEnv env;
  answerUploads(env);
  env.device().On("POST", DeviceEnv::ApiPath("service-bundles"), Reply::Text(201, "created"));
  InFolder here(env.home() + "/cwd");
  writeArchive("svc.tar", descriptor("paas"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string path;  // the upload expected; empty: none
  };
  const std::vector<Case> cases = {
      {{"application", "install", "a1"}, 1, "", ""},
      {{"application", "install", "a1", "gone.tgz"}, 1, "Specified archive gone.tgz not found!\n", ""},
      {{"application", "install", "a1", "gone.tar.gz"}, 1, "Specified archive gone.tar.gz not found!\n", ""},
      {{"service", "install", "s1", "svc.tar"},
       0,
       "Installation Successful. Service is available at :  \ncreated\n",
       DeviceEnv::ApiPath("service-bundles")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    env.device().ClearRequests();
    Outcome o = RunCli(env, c.args);
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(env.device().Count("GET", CAPABILITY_PATH), 0u) << "a service is uploaded unchanged";
    size_t uploads = 0;
    for (const auto& r : env.device().Requests()) {
      if (r.method == "POST" && r.path != DeviceEnv::ApiPath("tokenservice")) ++uploads;
    }
    EXPECT_EQ(uploads, c.path.empty() ? 0u : 1u);
    if (!c.path.empty()) {
      EXPECT_EQ(env.device().Count("POST", c.path), 1u);
    }
  }
  Outcome o = RunCli(env, {"application", "install", "a1"});
  EXPECT_TRUE(testing::ReportHas(
      o.report, "Error occurred : Insufficient number of arguments. \n Both app name and app archive are required"))
      << o.report.dump();
  EXPECT_EQ(here.Entries(), (std::set<std::string>{"svc.tar"}));

  // An image that no daemon can show fails the install; nothing is uploaded in its place.
  auto config = env.DefaultConfig();
  config.global.dockerconfig.server_uri = "unix://" + env.home() + "/none.sock";
  env.WriteConfig(config);
  env.device().ClearRequests();
  o = RunCli(env, {"application", "install", "a1", "img:1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(testing::ReportHas(o.report, "Unable to generate Zarn package to perform app installation"))
      << o.report.dump();
  EXPECT_EQ(RequestsTo(env, "POST", INSTALL_PATH).size(), 0u);
  EXPECT_EQ(here.Entries(), (std::set<std::string>{"svc.tar"})) << "the work folder goes";
}

// The type rules and the rows of the install's decision for package archives, against the
// device's capability replies. No case here reaches a Docker daemon: a re-packaging of these
// archives (they carry no root file system) fails, and the archive is then uploaded unchanged.
TEST(ApplicationInstall, ArchiveTypesAgainstCapabilities) {
  const std::string NO_DOCKER = R"({"compute_nodes":[{"supported_app_types":["lxc","paas"]}]})";
  const std::string DOCKER = R"({"compute_nodes":[{"supported_app_types":["docker","lxc"]}]})";
  const std::string LAYERS = R"({"compute_nodes":[{"supported_app_types":["docker"],"overlayfs_supported":true}]})";
  const std::string REFUSED = "";  // answered 500
  const std::string ignoring = "Ignoring the earlier error and trying to install the input app package";
  struct Case {
    std::string yaml;
    std::string capability;
    size_t capabilityRequests;
    bool uploaded;  // the archive itself
    int status;
    std::string logged;  // a line of the report; empty: none checked
  };
  const std::string badSchema = "descriptor-schema-version: \"2.10\"\ninfo: {name: 7}\napp: {type: lxc}\n";
  const std::vector<Case> cases = {
      {descriptor("lxc"), NO_DOCKER, 0, true, 0, ""},
      {descriptor("lxc"), LAYERS, 0, true, 0, ""},
      {descriptor("lxc"), REFUSED, 0, true, 0, ""},
      {descriptor("vm"), NO_DOCKER, 1, true, 0, ""},
      {descriptor("vm"), LAYERS, 1, true, 0, ""},
      {descriptor("vm"), REFUSED, 1, true, 0,
       "Unable to retrieve platform capabilities. Please check if the device is reachable"},
      {descriptor("paas"), NO_DOCKER, 1, true, 0, ""},
      {descriptor("paas"), DOCKER, 1, true, 0, ""},
      {descriptor("paas"), LAYERS, 1, true, 0, "Unable to generate Zarn layers"},
      {descriptor("paas"), REFUSED, 1, true, 0, ignoring},
      // An archive is uploaded unchanged on a device without layers, whatever its type.
      {descriptor("docker"), NO_DOCKER, 1, true, 0, ""},
      {descriptor("docker"), DOCKER, 1, true, 0, ""},
      {descriptor("docker"), LAYERS, 1, true, 0, "Unable to generate Zarn layers"},
      {descriptor("docker"), REFUSED, 1, true, 0, ignoring},
      {badSchema, LAYERS, 0, true, 0, "Unable to import/generate package descriptor file"},
  };
  DeviceEnv env;
  answerUploads(env);
  InFolder here(env.home() + "/cwd");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + ": " + c.yaml.substr(0, 80) + " / " + c.capability);
    const std::string archive = "app" + std::to_string(i) + ".tar";
    writeArchive(archive, c.yaml);
    if (c.capability.empty()) {
      env.device().On("GET", CAPABILITY_PATH, Reply::Json(500, R"({"message":"down"})"));
    } else {
      env.device().On("GET", CAPABILITY_PATH, Reply::Json(200, c.capability));
    }
    env.device().ClearRequests();
    Outcome o = RunCli(env, {"application", "install", "a1", archive});
    EXPECT_EQ(o.status, c.status) << o.out << o.report.dump();
    EXPECT_EQ(env.device().Count("GET", CAPABILITY_PATH), c.capabilityRequests);
    auto uploads = RequestsTo(env, "POST", INSTALL_PATH);
    ASSERT_EQ(uploads.size(), c.uploaded ? 1u : 0u);
    if (c.uploaded) {
      EXPECT_EQ(uploads[0].body, fakes::ReadTestFile(archive));
      EXPECT_EQ(uploads[0].Header("X-Connector-Id"), "a1");
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(testing::ReportHas(o.report, c.logged)) << o.report.dump();
    }
    std::set<std::string> left = here.Entries();
    EXPECT_EQ(left.size(), i + 1) << "the work folder goes: " << *left.rbegin();
  }
}

}  // namespace
}  // namespace zarn::device

namespace zarn::device {
namespace {

// The generated work folder goes on the ways out that unwind (a refused connection ends with
// 255, a refused upload with 1); a given one stays with what the install wrote into it.
TEST(ApplicationInstall, WorkFolderOnEveryWayOut) {
  DeviceEnv env;
  answerUploads(env);
  InFolder here(env.home() + "/cwd");
  writeArchive("app.tar", descriptor("lxc"));
  std::filesystem::create_directory("given");

  Outcome o = RunCli(env, {"application", "install", "a1", "app.tar", "given"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(std::filesystem::exists("given/package.yaml"));

  env.device().On("POST", INSTALL_PATH, Reply::Json(500, R"({"message":"full"})"));
  o = RunCli(env, {"application", "install", "a1", "app.tar"});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(here.Entries(), (std::set<std::string>{"app.tar", "given"}));

  auto config = env.DefaultConfig();
  config.profiles["default"].host_port = fakes::UnusedLoopbackPort();
  env.WriteConfig(config);
  o = RunCli(env, {"application", "install", "a1", "app.tar"});
  EXPECT_EQ(o.status, 255) << o.out;
  EXPECT_EQ(here.Entries(), (std::set<std::string>{"app.tar", "given"}));
}

}  // namespace
}  // namespace zarn::device
