/*
 * Tests how an image is turned into a signed one: the name it gets, the Dockerfile sent to the
 * daemon, and the checks that stop a run early. The image-building tests lay out a folder of
 * signed files, make it the working directory, and read the Dockerfile back out of the build
 * context that a fake daemon received. The tests of the whole command go through option parsing
 * and configuration, and take an empty request list as proof that a refusal came before any
 * contact with the daemon.
 */
#include "docker/commands/docker_sign.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "commands_env.hpp"
#include "docker/docker_client.hpp"
#include "fakes/fake_daemon.hpp"
#include "fixtures/log_capture.hpp"
#include "logging/outcome.hpp"
#include "util/checksum.hpp"

namespace zarn::docker {
namespace {

using fakes::DaemonReply;
using fakes::FakeDaemon;
using fixtures::LogCapture;
using namespace commandstest;

// Used both to fill the folder and to work out the expected labels, so the two cannot drift apart.
const std::string YAML_TEXT = "descriptor-schema-version: \"2.10\"\ninfo:\n  name: app\n";
// Only the SHA-256 of this text goes into its label, unlike the other files, which are embedded in
// Base64.
const std::string LIST_TEXT = R"({"fsLayers":["aa","bb"]})";

// A colon starts a tag only after the last slash. In "registry:5000/app" it belongs to the host's
// port, so the suffix goes at the very end; in "registry:5000/app:1.0" it goes before ":1.0".
TEST(SignedImageName, SplitsTheTagOffTheLastComponent) {
  struct Case {
    std::string image, signedName;
  };
  for (const auto& c : std::vector<Case>{
           {"app:1.0", "app_zarn_signed:1.0"},
           {"app", "app_zarn_signed"},
           {"repo/app:2", "repo/app_zarn_signed:2"},
           {"registry:5000/app:1.0", "registry:5000/app_zarn_signed:1.0"},
           {"registry:5000/app", "registry:5000/app_zarn_signed"},
       }) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(SignedImageName(c.image), c.signedName);
  }
}

// The Dockerfile as the daemon received it in the build context.
std::vector<std::string> dockerfileLines(const std::string& context, const TestDir& scratch) {
  std::string tar = scratch / "context.tar";
  std::ofstream(tar, std::ios::binary) << context;
  std::vector<std::string> out;
  std::stringstream s(fixtures::GnuTarCat(tar, "Dockerfile"));
  // getline drops the line ends, so the comparison is by line and does not depend on a newline
  // after the last one.
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

// A folder as the signer leaves it before the image is built: the descriptor, maybe the
// configuration, the layers directory and the signed layers package.
void signedLayersPackage(const TestDir& dir, bool withConfig) {
  dir.write("package.yaml", YAML_TEXT);
  // The configuration is the optional part: its presence is what makes the difference between five
  // labels and six.
  if (withConfig) dir.write("package_config.ini", "[main]\nx=1\n");
  dir.write("zarn_layers/layer_list.json", LIST_TEXT);
  // The members other than package.yaml are what the labels are read from. Their short texts make
  // a mixed-up label easy to spot. ASSERT_TRUE needs a function returning void, and on failure it
  // leaves only this helper, not the test that called it.
  ASSERT_TRUE(fixtures::WriteTar(
      dir / "package.tar", {fixtures::File("package.yaml", YAML_TEXT), fixtures::File(".package.metadata", "{\"m\":1}"),
                            fixtures::File("package.cert", "SIGNATURE"), fixtures::File("artifacts.tar.gz", "INNER")}));
}

TEST(GenerateSignedDockerImage, FiveOrSixLabelsInTheBuildContext) {
  struct Case {
    std::string name;
    bool withConfig;
    std::string newName;  // the "o" option
    std::string tag;      // what the daemon is asked to tag
  };
  // Without a new name the tag is derived from the image, "app:1.0" giving "app_zarn_signed:1.0";
  // a given name is used as it is, with no suffix added.
  for (const auto& c : std::vector<Case>{{"no configuration: five labels", false, "", "app_zarn_signed:1.0"},
                                         {"with configuration: six labels", true, "", "app_zarn_signed:1.0"},
                                         {"a name given", false, "signed/app:2", "signed/app:2"}}) {
    SCOPED_TRACE(c.name);
    auto daemon = FakeDaemon::Start();
    // A build reports through the stream of its reply; a stream without an error object counts as
    // success.
    daemon->On("POST", "/build", DaemonReply::Chunks({"{\"stream\":\"Successfully built 1\\n\"}\r\n"}));
    auto cli = DockerClient::New(daemon->uri());
    ASSERT_TRUE(cli.ok());
    TestDir dir, scratch;
    signedLayersPackage(dir, c.withConfig);
    util::WorkingDir in = std::move(*util::WorkingDir::Save());
    // The layers folder and the package are passed as relative names, so the process has to stand
    // in their folder before the call.
    ASSERT_FALSE(in.Change(dir.path()));
    LogCapture log;

    auto made = GenerateSignedDockerImage(cli->get(), "app:1.0", c.newName, "zarn_layers", "package.tar");

    ASSERT_TRUE(made.ok()) << made.error().Text();
    EXPECT_EQ(*made, c.tag);
    auto reqs = daemon->Requests();
    // Fatal, because the checks below index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Param("t"), c.tag);
    EXPECT_EQ(reqs[0].Param("rm"), "1");
    // The order of the lines is part of the expectation: the base image, the descriptor, the
    // configuration if there is one, then layer list, certificate, metadata and inner archive.
    std::vector<std::string> want = {"From app:1.0",
                                     "LABEL com.quarnet.zarn.pkg_descriptor_file=" + util::Base64Encode(YAML_TEXT)};
    if (c.withConfig) {
      want.push_back("LABEL com.quarnet.zarn.pkg_config_ini_file=" + util::Base64Encode("[main]\nx=1\n"));
    }
    want.push_back("LABEL com.quarnet.zarn.pkg_layer_list=" + fixtures::Sha256sum(LIST_TEXT));
    want.push_back("LABEL com.quarnet.zarn.pkg_certificate=" + util::Base64Encode("SIGNATURE"));
    want.push_back("LABEL com.quarnet.zarn.pkg_metadata=" + util::Base64Encode("{\"m\":1}"));
    want.push_back("LABEL com.quarnet.zarn.pkg_artifacts=" + util::Base64Encode("INNER"));
    EXPECT_EQ(dockerfileLines(reqs[0].body, scratch), want);
    struct stat st {};
    // The Dockerfile is still in the folder after the build, so its permissions can be looked at.
    ASSERT_EQ(::stat((dir / "Dockerfile").c_str(), &st), 0);
    // The expected mode is 0755 less the bits of the umask: 0755 under a umask of 022, 0700 under
    // 077. The mask is taken from the running process so that the test holds in either
    // environment.
    EXPECT_EQ(
        st.st_mode & 0777, 0755 & ~[] {
          // umask can only be read by setting it, so it is set to 0 and put back at once.
          mode_t m = ::umask(0);
          ::umask(m);
          return m;
        }());
  }
}

TEST(GenerateSignedDockerImage, FailuresAreReported) {
  struct Case {
    std::string name;
    // Damages a folder that was complete before, so each row has a single cause of failure; null
    // leaves it whole and lets the build itself fail.
    std::function<void(const TestDir&)> spoil;
    DaemonReply build;
    std::string code, message;
    // When empty, the returned text is not compared, only the report.
    std::string error;
  };
  const DaemonReply ok = DaemonReply::Chunks({"{\"stream\":\"ok\"}\r\n"});
  // The build failure arrives inside the stream, after a normal step line, so it is found only by
  // reading the reply to the end. The package without a signature lacks the inner archive too, yet
  // the error names package.cert: the certificate is looked up first. The last row therefore has
  // to supply one to get as far as artifacts.tar.gz.
  std::vector<Case> cases = {
      {"the build fails", nullptr,
       DaemonReply::Chunks({"{\"stream\":\"Step 1/6 : From app:1.0\"}\r\n",
                            R"({"errorDetail":{"message":"pull access denied"},"error":"pull access denied"})"
                            "\r\n"}),
       "DockerClientError", "Failed to create new docker package", "pull access denied"},
      {"no layer list", [](const TestDir& d) { EXPECT_FALSE(util::RemoveAll(d / "zarn_layers")); }, ok, "FileReadError",
       "Failed to read zarn_layers/layer_list.json file", ""},
      {"a package without a signature",
       [](const TestDir& d) { fixtures::WriteTar(d / "package.tar", {fixtures::File(".package.metadata", "{}")}); }, ok,
       "InternalError", "Failed to read package.cert file from package", ""},
      {"a package without its inner archive",
       [](const TestDir& d) {
         fixtures::WriteTar(d / "package.tar",
                            {fixtures::File(".package.metadata", "{}"), fixtures::File("package.cert", "SIGNATURE")});
       },
       ok, "InternalError", "Failed to read artifacts.tar.gz file from package", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = FakeDaemon::Start();
    daemon->On("POST", "/build", c.build);
    auto cli = DockerClient::New(daemon->uri());
    TestDir dir;
    signedLayersPackage(dir, false);
    if (c.spoil) c.spoil(dir);
    util::WorkingDir in = std::move(*util::WorkingDir::Save());
    ASSERT_FALSE(in.Change(dir.path()));
    LogCapture log;

    auto made = GenerateSignedDockerImage(cli->get(), "app:1.0", "", "zarn_layers", "package.tar");

    ASSERT_FALSE(made.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(made.error().Text(), c.error);
    }
    EXPECT_FALSE(log.success());
    auto details = logging::Log().NewEntry()->Details;
    // Exactly one element: a failure is reported where it happens and not again on the way out.
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0]->Code, logging::ErrorDescToCode(c.code));
    EXPECT_EQ(details[0]->Messages[0]["error"], c.message);
    // Only a build failure has a daemon message to pass on, together with the folder that was sent
    // as context. The other rows must fail while the labels are gathered, so no build may have
    // been requested, although the daemon would have accepted it.
    if (c.code == "DockerClientError") {
      EXPECT_EQ(details[0]->Context["docker context"], *util::Getwd());
      EXPECT_EQ(details[0]->Messages[0]["details"], "pull access denied");
    } else {
      EXPECT_EQ(daemon->Count("POST", "/build"), 0u);
    }
  }
}

TEST(SignDockerImage, ChecksBeforeAnyDaemonContact) {
  TestDir home, project;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> flags;
    std::string error, message;
  };
  // The rows also fix the order of the checks. The first two give no key either, yet they are told
  // about the directory and the image name, so those are looked at before the key and certificate.
  std::vector<Case> cases = {
      {"no project directory",
       {"app:1.0", project / "missing"},
       {},
       "Invalid project directory, " + project / "missing",
       "Invalid project directory"},
      {"no image name",
       {"", project.path()},
       {},
       "Invalid or empty docker image name [] provided",
       "Invalid or empty docker image name provided"},
      {"no key and certificate",
       {"app:1.0", project.path()},
       {},
       "Private key and certificate are mandatory to sign a docker image",
       "Valid key and cert are required to generate signature"},
      {"a key without a certificate",
       {"app:1.0", project.path()},
       {{"rsa-key", home / "key.pem"}},
       "Private key and certificate are mandatory to sign a docker image",
       "Valid key and cert are required to generate signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new daemon for each row, so its list of requests starts empty.
    auto daemon = FakeDaemon::Start();
    config::ConfigManager cm;
    Configure(cm, daemon->uri());
    auto ctx = Context("docker-sign", c.flags, SIGN_FLAGS);
    LogCapture log;

    ctx.args = c.args;
    util::Error err = SignDockerImage(ReadDockerSignOptions(ctx), cm);

    EXPECT_EQ(err.Text(), c.error);
    auto details = logging::Log().NewEntry()->Details;
    ASSERT_EQ(details.size(), 1u);
    // The same code is expected for all these refusals, even for an empty image name; only the
    // message tells them apart.
    EXPECT_EQ(details[0]->Code, logging::ErrorDescToCode("FileNotFoundError"));
    EXPECT_EQ(details[0]->Messages[0]["error"], c.message);
    EXPECT_TRUE(daemon->Requests().empty());
    EXPECT_TRUE(Tree(project.path()).empty());
  }
}

// The signer takes the project's package_config.ini as the package root takes it: a link that
// leads to no regular file inside the project is refused by name before the daemon is asked for
// anything, and what it leads to is never read.
TEST(SignDockerImage, ALinkedPackageConfigThatLeadsElsewhereIsRefusedByName) {
  TestDir home, project;
  home.write("outside.ini", "OUTSIDE-SECRET\n");
  home.write("key.pem", "KEY");
  home.write("cert.pem", "CERT");
  struct Case {
    std::string name, target;
  };
  // alias.ini leads to a regular file inside the project and is refused all the same, because the
  // target is itself a link. The folder shows that lying inside the project is not enough either.
  const std::vector<Case> cases = {
      {"a file out of the project", home / "outside.ini"},
      {"a link", "alias.ini"},
      {"a folder", "conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The project is reused, and symlink fails when the name already exists, so the links of the
    // row before have to go first.
    EXPECT_FALSE(util::RemoveContents(project.path()));
    project.write("package.yaml", YAML_TEXT);
    project.write("real.ini", "[main]\nx=1\n");
    project.write("conf/keep", "k");
    ASSERT_EQ(::symlink("real.ini", (project / "alias.ini").c_str()), 0);
    ASSERT_EQ(::symlink(c.target.c_str(), (project / "package_config.ini").c_str()), 0);
    auto daemon = FakeDaemon::Start();
    config::ConfigManager cm;
    Configure(cm, daemon->uri());
    // Both a key and a certificate are named so that the run passes the mandatory check and gets
    // as far as the configuration file.
    auto ctx = Context("docker-sign", {{"rsa-key", home / "key.pem"}, {"certificate", home / "cert.pem"}}, SIGN_FLAGS);
    ctx.args = {"app:1.0", project.path()};
    LogCapture log;

    util::Error err = SignDockerImage(ReadDockerSignOptions(ctx), cm);

    EXPECT_TRUE(err.Is<logging::Refused>()) << err.Text();
    const std::string line = "Error: package_config.ini is a link to " + c.target;
    // Searched for anywhere in the text, so words put in front of the refusal on its way up do not
    // matter.
    EXPECT_NE(err.Text().find(line), std::string::npos) << err.Text();
    EXPECT_NE(log.all().find(line), std::string::npos) << log.all();
    EXPECT_EQ(log.all().find("OUTSIDE-SECRET"), std::string::npos) << log.all();
    // The refusal has to come before the first request, so a bad link costs no work on the
    // daemon's side.
    EXPECT_TRUE(daemon->Requests().empty());
  }
}

}  // namespace
}  // namespace zarn::docker
