// application and service install: the argument checks, the preparation's type rules against
// the device's capability replies, what is uploaded, and the generated work folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "device_fixture.hpp"
#include "fakes/docker_daemon.hpp"
#include "fixtures/saved_image_fixture.hpp"
#include "util/files.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::InFolder;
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
  ASSERT_TRUE(fixtures::WriteTar(path, {fixtures::File("package.yaml", yaml)})) << path;
}

void answerUploads(DeviceEnv& env) {
  env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  env.device().On("POST", INSTALL_PATH, Reply{201, "created", "text/plain", {{"Content-Location", "/apps/a1"}}});
}

std::string refusedId(const std::string& id) {
  return "Refused the id or name \"" + id + "\": the request would reach another resource than the one named\n";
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
    std::string path;       // the upload expected; empty: none
    std::string refused{};  // the refusal line, the report's error
  };
  const std::vector<Case> cases = {
      {{"application", "install", "a1"}, 1, "", ""},
      {{"application", "install", "a1", "gone.tgz"}, 1, "", "", "Specified archive gone.tgz not found!\n"},
      {{"application", "install", "a1", "gone.tar.gz"}, 1, "", "", "Specified archive gone.tar.gz not found!\n"},
      {{"service", "install", "s1", "svc.tar"},
       0,
       "Installation Successful. Service is available at :  \ncreated\n",
       DeviceEnv::ApiPath("service-bundles")},
      // An id that names no object below the collection; refused before anything is sent.
      {{"application", "install", ".", "svc.tar"}, 1, "", "", refusedId(".")},
      {{"application", "install", "..", "svc.tar"}, 1, "", "", refusedId("..")},
      {{"service", "install", "", "svc.tar"}, 1, "", "", refusedId("")},
      {{"service", "install", ".", "svc.tar"}, 1, "", "", refusedId(".")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    env.device().ClearRequests();
    Outcome o = RunCli(env, c.args);
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_EQ(o.out, c.out);
    if (!c.refused.empty()) {
      EXPECT_EQ(o.errors, std::vector<std::string>{c.refused.substr(0, c.refused.size() - 1)});
    }
    EXPECT_EQ(env.device().Count("GET", CAPABILITY_PATH), 0u) << "a service is uploaded unchanged";
    size_t uploads = 0;
    for (const auto& r : env.device().Requests()) {
      if (r.method == "POST" && r.path != DeviceEnv::ApiPath("tokenservice")) ++uploads;
    }
    EXPECT_EQ(uploads, c.path.empty() ? 0u : 1u);
    if (!c.path.empty()) {
      EXPECT_EQ(env.device().Count("POST", c.path), 1u);
    } else {
      EXPECT_TRUE(env.device().Requests().empty()) << "nothing is sent, a token request neither";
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

// A Docker application's package, made by `docker package` from a saved image of one layer
// (bin/hello): it re-packages into layers without a daemon. Returns the layer's id.
std::string writeDockerPackage(DeviceEnv& env, const std::string& path) {
  auto img = fixtures::BuildSavedImage({{"/bin/sh -c #(nop) ADD file:1 in / ",
                                         false,
                                         {fixtures::Dir("bin/"), fixtures::File("bin/hello", "#!hello", 0755)}},
                                        {"/bin/sh -c #(nop)  CMD [\"/bin/hello\"]", true}},
                                       {"hello:1"});
  const std::string work = env.home() + "/docker-fixture";
  std::filesystem::create_directories(work + "/project");
  EXPECT_TRUE(img.write(work + "/hello.tar"));
  Outcome o = RunCli(env, {"docker", "package", work + "/hello.tar", work + "/project"});
  EXPECT_EQ(o.status, 0) << o.out << o.report.dump();
  std::filesystem::copy_file(work + "/project/package.tar", path);
  std::filesystem::remove_all(work);
  return img.diffIds.at(0).substr(7);
}

// A paas application's package as `package` makes it from the bundled example: a descriptor
// that names no root file system, and the application's files.
void writePaasPackage(DeviceEnv& env, const std::string& path) {
  const std::string project = env.home() + "/paas-fixture";
  ASSERT_FALSE(util::CopyFolder(std::string(ZARN_SOURCE_DIR) + "/examples/paas", project, {}));
  std::filesystem::remove(project + "/package.tar");
  Outcome o = RunCli(env, {"package", project});
  ASSERT_EQ(o.status, 0) << o.out << o.report.dump();
  std::filesystem::copy_file(project + "/package.tar", path);
  std::filesystem::remove_all(project);
}

// The type rules and the rows of the install's decision for package archives, against the
// device's capability replies. A package whose descriptor names no root file system (paas) is
// uploaded unchanged without an attempt to re-package it; the archives holding only a descriptor
// that names one cannot be re-packaged, and are then uploaded unchanged after the error lines;
// the Docker package made by `docker package` is re-packaged into layers on a device with layer
// support and installed as layers: the device asks for its one layer, which is uploaded, and the
// install is sent again. An archive installed unchanged because its preparation failed is a
// success: what failed is a warning, and the report says "success": true as the status does.
TEST(ApplicationInstall, ArchiveTypesAgainstCapabilities) {
  const std::string NO_DOCKER = R"({"compute_nodes":[{"supported_app_types":["lxc","paas"]}]})";
  const std::string DOCKER = R"({"compute_nodes":[{"supported_app_types":["docker","lxc"]}]})";
  const std::string LAYERS = R"({"compute_nodes":[{"supported_app_types":["docker"],"overlayfs_supported":true}]})";
  const std::string REFUSED = "";  // answered 500
  const std::string ignoring = "Ignoring the earlier error and trying to install the input app package";
  enum Upload { ARCHIVE, LAYERED };
  struct Case {
    std::string archive;
    std::string capability;
    size_t capabilityRequests;
    Upload upload;
    int status;
    std::string logged;       // a line of the report; empty: none checked
    std::string warned = "";  // one of the report's warnings; empty: none checked
  };
  const std::string unreachable = "Unable to retrieve platform capabilities. Please check if the device is reachable";
  const std::vector<Case> cases = {
      {"lxc.tar", NO_DOCKER, 0, ARCHIVE, 0, ""},
      {"lxc.tar", LAYERS, 0, ARCHIVE, 0, ""},
      {"lxc.tar", REFUSED, 0, ARCHIVE, 0, ""},
      {"vm.tar", NO_DOCKER, 1, ARCHIVE, 0, ""},
      {"vm.tar", LAYERS, 1, ARCHIVE, 0, ""},
      {"vm.tar", REFUSED, 1, ARCHIVE, 0, ignoring, unreachable},
      {"paas.tar", NO_DOCKER, 1, ARCHIVE, 0, ""},
      {"paas.tar", DOCKER, 1, ARCHIVE, 0, ""},
      {"paas.tar", LAYERS, 1, ARCHIVE, 0, ""},
      {"paas.tar", REFUSED, 1, ARCHIVE, 0, ignoring, unreachable},
      {"made-paas.tar", LAYERS, 1, ARCHIVE, 0, ""},
      {"made-paas.tar", DOCKER, 1, ARCHIVE, 0, ""},
      // An archive is uploaded unchanged on a device without layers, whatever its type.
      {"docker.tar", NO_DOCKER, 1, ARCHIVE, 0, ""},
      {"docker.tar", DOCKER, 1, ARCHIVE, 0, ""},
      {"docker.tar", LAYERS, 1, ARCHIVE, 0, ignoring, "Unable to generate Zarn layers"},
      {"docker.tar", REFUSED, 1, ARCHIVE, 0, ignoring, unreachable},
      {"bad-schema.tar", LAYERS, 0, ARCHIVE, 0, ignoring, "Unable to import/generate package descriptor file"},
      {"image.tar", NO_DOCKER, 1, ARCHIVE, 0, ""},
      {"image.tar", DOCKER, 1, ARCHIVE, 0, ""},
      {"image.tar", LAYERS, 1, LAYERED, 0, "Following layers are missing on the device: "},
      {"image.tar", REFUSED, 1, ARCHIVE, 0, ignoring, unreachable},
  };
  DeviceEnv env;
  answerUploads(env);
  const std::string layerRegistry = DeviceEnv::ApiPath("layer_reg");
  env.device().On("PUT", layerRegistry, Reply::Text(201, "stored"));
  env.device().On("GET", CAPABILITY_PATH, Reply::Json(200, DOCKER));  // the package is made for Docker
  InFolder here(env.home() + "/cwd");
  for (const char* type : {"lxc", "vm", "paas", "docker"}) writeArchive(std::string(type) + ".tar", descriptor(type));
  writeArchive("bad-schema.tar", "descriptor-schema-version: \"2.10\"\ninfo: {name: 7}\napp: {type: lxc}\n");
  const std::string layerId = writeDockerPackage(env, "image.tar");
  writePaasPackage(env, "made-paas.tar");
  const std::set<std::string> fixtures = here.Entries();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + ": " + c.archive + " / " + c.capability);
    if (c.capability.empty()) {
      env.device().On("GET", CAPABILITY_PATH, Reply::Json(500, R"({"message":"down"})"));
    } else {
      env.device().On("GET", CAPABILITY_PATH, Reply::Json(200, c.capability));
    }
    const Reply installed{201, "created", "text/plain", {{"Content-Location", "/apps/a1"}}};
    if (c.upload == LAYERED) {
      nlohmann::json missing = {{"errorcode", -1046}, {"message", "missing"}, {"description", "[\"" + layerId + "\"]"}};
      env.device().On("POST", INSTALL_PATH, fakes::Sequence({Reply::Json(400, missing.dump()), installed}));
    } else {
      env.device().On("POST", INSTALL_PATH, installed);
    }
    env.device().ClearRequests();
    Outcome o = RunCli(env, {"application", "install", "a1", c.archive});
    EXPECT_EQ(o.status, c.status) << o.out << o.report.dump();
    EXPECT_EQ(env.device().Count("GET", CAPABILITY_PATH), c.capabilityRequests);
    const std::string archiveSha = fixtures::Sha256sum(fakes::ReadTestFile(c.archive));
    auto uploads = RequestsTo(env, "POST", INSTALL_PATH);
    auto layers = RequestsTo(env, "PUT", layerRegistry);
    ASSERT_EQ(uploads.size(), c.upload == LAYERED ? 2u : 1u);
    for (const auto& u : uploads) EXPECT_EQ(u.Header("X-Connector-Id"), "a1");
    if (c.upload == ARCHIVE) {
      EXPECT_EQ(uploads[0].bodySha256, archiveSha) << "the archive itself";
      EXPECT_EQ(layers.size(), 0u);
    } else {
      // The layers package, sent twice without a new token, and the layer asked for.
      EXPECT_NE(uploads[0].bodySha256, archiveSha);
      EXPECT_EQ(uploads[1].bodySha256, uploads[0].bodySha256);
      EXPECT_EQ(env.device().Count("POST", DeviceEnv::ApiPath("tokenservice")), 0u);
      fakes::WriteTestFile("sent.tar", uploads[0].body);
      auto names = fixtures::GnuTarNames("sent.tar");
      EXPECT_NE(std::find(names.begin(), names.end(), "package.yaml"), names.end());
      EXPECT_EQ(std::find(names.begin(), names.end(), "envelope_package.tar.gz"), names.end())
          << "no image in it: " << ::testing::PrintToString(names);
      EXPECT_NE(fixtures::GnuTarCat("sent.tar", "package.yaml").find("type: docker"), std::string::npos);
      ASSERT_EQ(layers.size(), 1u);
      fakes::WriteTestFile("layer.tar.gz", layers[0].body);
      // The layer package carries the image's layer, whose digest is the id the device asked for.
      std::string layerTar;
      for (const auto& name : fixtures::GnuTarNames("layer.tar.gz")) {
        if (name.size() > 10 && name.compare(name.size() - 10, 10, "/layer.tar") == 0) {
          layerTar = fixtures::GnuTarCat("layer.tar.gz", name);
        }
      }
      EXPECT_EQ(fixtures::Sha256sum(layerTar), layerId);
      std::filesystem::remove("sent.tar");
      std::filesystem::remove("layer.tar.gz");
      EXPECT_NE(o.out.find("Installing layer  "), std::string::npos) << o.out;
      EXPECT_NE(o.out.find("Installation Successful. App is available at : /apps/a1 \n"), std::string::npos);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(testing::ReportHas(o.report, c.logged)) << o.report.dump();
    }
    ASSERT_TRUE(o.report.is_object()) << o.out;
    if (!c.warned.empty()) {
      const auto& w = o.report["warnings"];
      EXPECT_NE(std::find(w.begin(), w.end(), c.warned), w.end()) << o.report.dump();
    }
    EXPECT_EQ(o.report["success"].get<bool>(), c.status == 0) << o.report.dump();
    // A fallback's report may still hold the structured findings behind it (a schema's).
    if (c.warned.empty()) {
      EXPECT_TRUE(o.report["errors"].empty()) << o.report.dump();
    }
    EXPECT_EQ(here.Entries(), fixtures) << "the work folder goes";
  }
}

}  // namespace
}  // namespace zarn::device

namespace zarn::device {
namespace {

// A package.yaml that cannot be parsed is refused where it is read: the install hands the
// refusal up instead of falling back to uploading the archive unchanged, asks the device
// nothing and says nothing more of its own.
TEST(ApplicationInstall, ARefusedDescriptorEndsTheInstall) {
  DeviceEnv env;
  answerUploads(env);
  InFolder here(env.home() + "/cwd");
  writeArchive("broken.tar", "app: [unclosed\n");
  const std::set<std::string> fixtures = here.Entries();

  Outcome o = RunCli(env, {"application", "install", "a1", "broken.tar"});

  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_TRUE(env.device().Requests().empty()) << "no capability probe and no upload";
  ASSERT_TRUE(o.report.is_object()) << o.out;
  EXPECT_FALSE(o.report["success"].get<bool>()) << o.report.dump();
  EXPECT_FALSE(testing::ReportHas(o.report, "Unable to import/generate package descriptor file")) << o.report.dump();
  EXPECT_FALSE(testing::ReportHas(o.report, "Ignoring the earlier error and trying to install the input app package"));
  EXPECT_EQ(here.Entries(), fixtures) << "the work folder goes";
}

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

namespace zarn::device {
namespace {

// Docker images installed through a real, private daemon (skipped where none comes up): the
// descriptor generated from an image names no type, so the device's Docker support decides it;
// an image that cannot be packaged is never uploaded in its place.
class ImageInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = fakes::DockerDaemon::Start(&why_).release();
    if (!daemon_) return;
    if (auto err = daemon_->ImportBusybox("zarn-busybox:1")) why_ = "cannot import the base image: " + err.Text();
    // The kernel that an LXC application asks for comes from the image's labels (a Docker
    // application may not name one); no label names a type.
    for (const auto& [tag, label] : std::vector<std::pair<std::string, std::string>>{
             {"hello:1", ""},
             {"hello-lxc:1", "LABEL quarnet.kernel-version=4.4\n"},
             {"zip-rootfs:1", "LABEL quarnet.startup.rootfs=rootfs.zip\n"}}) {
      if (!why_.empty()) break;
      if (auto err = daemon_->BuildImage(tag, "FROM zarn-busybox:1\n" + label + "CMD [\"/bin/sh\"]\n")) {
        why_ = "cannot build the test image: " + err.Text();
      }
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (!daemon_) GTEST_SKIP() << why_;
    ASSERT_TRUE(why_.empty()) << why_;
  }
  static fakes::DockerDaemon* daemon_;
  static std::string why_;
};

fakes::DockerDaemon* ImageInstall::daemon_ = nullptr;
std::string ImageInstall::why_;

TEST_F(ImageInstall, TheDeviceDecidesTheTypeAndAFailureStopsTheInstall) {
  const std::string NO_DOCKER = R"({"compute_nodes":[{"supported_app_types":["lxc"]}]})";
  const std::string DOCKER = R"({"compute_nodes":[{"supported_app_types":["docker","lxc"]}]})";
  const std::string LAYERS = R"({"compute_nodes":[{"supported_app_types":["docker"],"aufs_supported":true}]})";
  const std::string failed = "Unable to generate Zarn package to perform app installation";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "application install"
    std::string capability;
    int status;
    std::string type;                 // the uploaded package's "type:" line; empty: nothing uploaded
    bool layers;                      // a Docker package uploaded as a layers package (no image inside)
    std::vector<std::string> logged;  // lines of the report
  };
  const std::vector<Case> cases = {
      {"with Docker support", {"a1", "hello:1"}, DOCKER, 0, "type: docker", false, {"Package docker image hello:1"}},
      {"without", {"a1", "hello-lxc:1"}, NO_DOCKER, 0, "type: lxc", false, {"Generating Zarn LXC package"}},
      {"with Docker and layers", {"a1", "hello:1"}, LAYERS, 0, "type: docker", true, {"Generating Zarn Layers"}},
      {"an image the daemon does not know",
       {"a1", "nosuch:1"},
       DOCKER,
       1,
       "",
       false,
       {"Unable to import/generate package descriptor file", failed}},
      {"a root file system the packaging cannot make",
       {"a1", "zip-rootfs:1"},
       DOCKER,
       1,
       "",
       false,
       {"Unable to generate Zarn package from docker image", failed}},
      // The signing step ends the command itself.
      {"a signing key that is not there",
       {"--rsa-key", "/nonexistent/key.pem", "--certificate", "/nonexistent/cert.pem", "a1", "hello:1"},
       DOCKER,
       1,
       "",
       false,
       {"Failed to sign package"}},
  };
  DeviceEnv env;
  answerUploads(env);
  auto config = env.DefaultConfig();
  config.global.dockerconfig.server_uri = daemon_->uri();
  config.global.dockerconfig.api_version = "1.22";
  env.WriteConfig(config);
  InFolder here(env.home() + "/cwd");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.device().On("GET", CAPABILITY_PATH, Reply::Json(200, c.capability));
    env.device().ClearRequests();
    std::vector<std::string> args = {"application", "install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunCli(env, args);
    EXPECT_EQ(o.status, c.status) << o.out << o.report.dump();
    EXPECT_GE(env.device().Count("GET", CAPABILITY_PATH), c.type.empty() ? 0u : 1u);
    auto uploads = RequestsTo(env, "POST", INSTALL_PATH);
    ASSERT_EQ(uploads.size(), c.type.empty() ? 0u : 1u) << o.report.dump();
    if (!c.type.empty()) {
      EXPECT_EQ(uploads[0].Header("X-Connector-Id"), "a1");
      fakes::WriteTestFile("sent.tar", uploads[0].body);
      const std::string yaml = fixtures::GnuTarCat("sent.tar", "package.yaml");
      EXPECT_NE(yaml.find(c.type), std::string::npos) << yaml;
      if (c.type == "type: docker") {
        auto names = fixtures::GnuTarNames("sent.tar");
        EXPECT_EQ(std::find(names.begin(), names.end(), "envelope_package.tar.gz") == names.end(), c.layers)
            << ::testing::PrintToString(names);
      }
      std::filesystem::remove("sent.tar");
    }
    for (const auto& line : c.logged) EXPECT_TRUE(testing::ReportHas(o.report, line)) << line << o.report.dump();
    EXPECT_TRUE(here.Entries().empty()) << "the work folder goes: " << *here.Entries().begin();
  }
}

}  // namespace
}  // namespace zarn::device
