// build/zarnctl docker package and docker sign against a real, private Docker daemon; skipped
// where it does not come up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "docker/commands/commands_env.hpp"
#include "fakes/docker_daemon.hpp"
#include "util/checksum.hpp"
#include "../e2e_env.hpp"

namespace zarn {
namespace {

using docker::commandstest::ReadAll;
using docker::commandstest::RunTool;
using docker::commandstest::Signer;
using docker::commandstest::TestDir;
using docker::commandstest::Tree;

// Packages and signs images held by a private Docker daemon, then unpacks the results and checks
// their metadata, labels and signature. The suite starts the daemon once, imports a base image and
// builds app:1.0 from it; each test gets its own home, whose configuration points the tool at that
// daemon's socket. Images and tags live in the shared daemon, so what one test adds stays visible
// to later ones.
const char* BASE = "zarn-busybox:1";

const std::string DESCRIPTOR =
    "descriptor-schema-version: \"2.10\"\ninfo:\n  name: app\n  version: \"1.0\"\napp:\n  type: docker\n"
    "  cpuarch: x86_64\n  resources:\n    profile: c1.small\n  startup:\n    rootfs: rootfs.tar\n"
    "    target: /bin/sh\n";

class RealDaemonE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixture's static pointer takes ownership from the smart pointer, and TearDownTestSuite
    // deletes it. When the start fails the pointer stays null and why_ serves as the skip message.
    daemon_ = fakes::DockerDaemon::Start(&why_).release();
    if (!daemon_) return;
    if (auto err = daemon_->ImportBusybox(BASE)) why_ = "cannot import the base image: " + err.Text();
    // The build needs the imported base image, so it is tried only if the import left why_ empty;
    // this also keeps the first error from being overwritten.
    if (why_.empty()) {
      if (auto err = daemon_->BuildImage("app:1.0", std::string("FROM ") + BASE + "\nCMD [\"/bin/sh\"]\n")) {
        why_ = "cannot build the test image: " + err.Text();
      }
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    // No daemon skips the test, whereas a daemon that came up but could not prepare its images
    // fails it, so broken preparation is not mistaken for a machine without Docker.
    if (!daemon_) GTEST_SKIP() << why_;
    ASSERT_TRUE(why_.empty()) << why_;
    home.write(".zarnctlcfg.yaml",
               "global:\n  version: \"1.0\"\n  active: default\n  debug: false\n  dockerconfig: {server_uri: \"" +
                   daemon_->uri() +
                   "\", api_version: \"1.22\"}\nauthor:\n  name: e2e\n  link: \"\"\n"
                   "profiles: {default: {host_ip: 127.0.0.1, host_port: 9, api_prefix: /api/v1/hosting/, "
                   "url_scheme: http}}\n",
               0600);
    ::mkdir((home / "tmp").c_str(), 0700);
  }
  util::ProcessResult zarnctl(const std::vector<std::string>& args) { return e2e::RunZarnctl(home, args, 600); }
  // Gives a null value when the inspection fails, and also when the image has no labels, since
  // Docker then prints null. Callers must check is_object() before they count.
  nlohmann::json labels(const std::string& image) {
    auto r = daemon_->Docker({"image", "inspect", "--format", "{{json .Config.Labels}}", image});
    if (!r.ok() || r->exitCode != 0) return nullptr;
    return nlohmann::json::parse(r->out);
  }
  static fakes::DockerDaemon* daemon_;
  static std::string why_;
  TestDir home;
};

fakes::DockerDaemon* RealDaemonE2E::daemon_ = nullptr;
std::string RealDaemonE2E::why_;

TEST_F(RealDaemonE2E, ImageNamePackaged) {
  TestDir project;
  auto r = zarnctl({"docker", "package", "-p", "tar", "app:1.0", project.path()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Tree(project.path()), (std::vector<std::string>{".package.metadata", "package.tar", "package.yaml"}));
  auto members = fixtures::GnuTarNames(project / "package.tar");
  EXPECT_NE(std::find(members.begin(), members.end(), "envelope_package.tar.gz"), members.end());
  auto meta = nlohmann::json::parse(ReadAll(project / ".package.metadata"));
  // The image argument app:1.0 is split at the colon into name and tag.
  EXPECT_EQ(meta["dockerInfo"], (nlohmann::json{{"name", "app"}, {"tag", "1.0"}}));
  EXPECT_TRUE(Tree(home / "tmp").empty());
}

// docker sign: the names, five or six labels, and the signature that a layered packaging of
// the signed image then carries.
TEST_F(RealDaemonE2E, SignedImagesAndTheirPackages) {
  TestDir keys;
  Signer signer(keys);
  struct Case {
    std::string name;
    std::string image, o;
    bool withConfig;
    std::string signedName;
  };
  // Gives the image a second name without a version in it, so that the case below signs a
  // reference that has no tag.
  ASSERT_FALSE(daemon_->Docker({"tag", "app:1.0", "plain"}).error());
  for (const auto& c : std::vector<Case>{
           {"a tag, no configuration", "app:1.0", "", false, "app_zarn_signed:1.0"},
           {"no tag, a configuration", "plain", "", true, "plain_zarn_signed"},
           {"a name given", "app:1.0", "signed/app:2", false, "signed/app:2"},
       }) {
    SCOPED_TRACE(c.name);
    TestDir project;
    project.write("package.yaml", DESCRIPTOR);
    if (c.withConfig) {
      project.write("package_config.ini", "[a]\nb=1\n");
    }
    // Taken after the optional configuration is written, so that the comparison after signing
    // covers that file too.
    const auto before = Tree(project.path());
    std::vector<std::string> args = {"docker", "sign", "-k", signer.key, "-c", signer.cert};
    if (!c.o.empty()) {
      args.insert(args.end(), {"-o", c.o});
    }
    args.insert(args.end(), {c.image, project.path()});

    auto r = zarnctl(args);

    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Tree(project.path()), before) << "the project is only read";
    EXPECT_TRUE(Tree(home / "tmp").empty());
    auto l = labels(c.signedName);
    ASSERT_TRUE(l.is_object()) << c.signedName;
    size_t ours = 0;
    for (const auto& [k, v] : l.items())
      if (k.rfind("com.quarnet.zarn.", 0) == 0) ++ours;
    // The project's package_config.ini accounts for the sixth label; the other five are there
    // without it. Labels outside the prefix are not counted.
    EXPECT_EQ(ours, c.withConfig ? 6u : 5u) << l.dump();
    // This case checks only the name and the labels; the packaging below runs for the two derived
    // names.
    if (c.name == "a name given") continue;

    // The daemon gave the signed image another configuration and top layer folder; the rebuild
    // still makes the package that was signed, and its carried signature verifies.
    TestDir layered, x;
    // The layered folder starts empty, so the configuration compared at the end has to come out of
    // the signed image.
    auto p = zarnctl({"docker", "package", "--layers", c.signedName, layered.path()});
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    const auto tree = Tree(layered.path());
    EXPECT_NE(std::find(tree.begin(), tree.end(), "zarn_layers/layer_list.json"), tree.end())
        << ::testing::PrintToString(tree);
    ASSERT_EQ(RunTool({"tar", "-xf", layered / "package.tar", "-C", x.path()}), "");
    std::string certFile = ReadAll(x / "package.cert");
    std::string first = certFile.substr(0, certFile.find('\n'));
    ASSERT_EQ(first.rfind("SHA256(package.mf)= ", 0), 0u) << first;
    // The prefix checked above is 20 characters long, so the rest of the line is the signature in
    // hex. Each pair of digits becomes one byte, "3f" giving 63, because openssl expects the
    // signature in binary.
    std::string hex = first.substr(20), sig;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      sig.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // openssl reads them.
    std::ofstream(x / "sig.bin", std::ios::binary) << sig;
    RunTool({"openssl", "x509", "-in", signer.cert, "-pubkey", "-noout", "-out", x / "pub.pem"});
    // openssl hashes package.mf again and checks the signature with the public key taken from the
    // signer's certificate, so a manifest that differs by one byte from the signed one would not
    // verify.
    EXPECT_EQ(RunTool({"openssl", "dgst", "-sha256", "-verify", x / "pub.pem", "-signature", x / "sig.bin",
                       x / "package.mf"}),
              "Verified OK\n");
    EXPECT_EQ(ReadAll(x / "package_config.ini"), c.withConfig ? "[a]\nb=1\n" : "");
    EXPECT_TRUE(Tree(home / "tmp").empty());
  }
}

TEST_F(RealDaemonE2E, FailedBuildIsAFailure) {
  TestDir keys, project;
  Signer signer(keys);
  project.write("package.yaml", DESCRIPTOR);
  // Docker image names allow neither spaces nor capitals in the repository part, so the build is
  // refused although the key, the certificate and the project are in order.
  auto r = zarnctl({"--non-interactive-mode", "docker", "sign", "-k", signer.key, "-c", signer.cert, "-o",
                    "Not A Valid Name", "app:1.0", project.path()});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Failed to create new docker package"), std::string::npos) << r.out;
  // With --non-interactive-mode the output also carries a JSON result, which must agree with the
  // exit code.
  EXPECT_NE(r.out.find("\"success\": false"), std::string::npos) << r.out;
  EXPECT_TRUE(Tree(home / "tmp").empty());
}

}  // namespace
}  // namespace zarn
