// docker package beyond a plain saved archive: the envelope, the layered branch, the install
// caller's option set, an application package as input and export archives made flat.
#include <gtest/gtest.h>

#include "../flat/flat_env.hpp"
#include "commands_env.hpp"
#include "docker/commands/docker_package.hpp"
#include "docker/commands/docker_sign.hpp"
#include "fakes/fake_daemon.hpp"
#include "fixtures/log_capture.hpp"
#include "packaging/descriptor.hpp"
#include "util/checksum.hpp"

namespace zarn::docker {
namespace {

using fakes::DaemonReply;
using fakes::FakeDaemon;
using fixtures::LogCapture;
using namespace commandstest;

// Written as package.yaml by every test here. ExportArchiveMadeFlat searches it for rootfs.tar and
// puts another file name there, so that text has to stay in it.
const std::string DESCRIPTOR =
    "descriptor-schema-version: \"2.10\"\ninfo:\n  name: app\n  version: \"1.0\"\napp:\n  type: docker\n"
    "  cpuarch: x86_64\n  resources:\n    profile: c1.small\n  startup:\n    rootfs: rootfs.tar\n"
    "    target: /bin/app\n";

// Sorted, so that two archives can be compared by their members whatever order these were written
// in.
std::vector<std::string> names(const std::string& archive) {
  auto n = fixtures::GnuTarNames(archive);
  std::sort(n.begin(), n.end());
  return n;
}

// Matches whole names, so a folder from Tree is asked for with its slash, as in "zarn_layers/".
bool holds(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class DockerPackageBranches : public DockerPackageFixture {};

// The default run on a saved archive builds the envelope, which the package carries and the
// project does not keep.
TEST_F(DockerPackageBranches, EnvelopeCarriedAndGone) {
  // The image lies outside the project, so the tree compared below holds only the descriptor and
  // what the run left.
  TestDir project, outside;
  ASSERT_TRUE(SmallImage().write(outside / "img.tar"));
  project.write("package.yaml", DESCRIPTOR);
  LogCapture log;

  util::Error err = run({outside / "img.tar", project.path()}, {{"package-type", "tar"}});

  ASSERT_FALSE(err) << err.Text() << log.all();
  // The whole tree is compared, so any working file left behind fails the test, the envelope among
  // them.
  EXPECT_EQ(Tree(project.path()), (std::vector<std::string>{".package.metadata", "package.tar", "package.yaml"}));
  auto members = names(project / "package.tar");
  EXPECT_TRUE(holds(members, "envelope_package.tar.gz")) << ::testing::PrintToString(members);
  TestDir scratch;
  std::string envelope = scratch / "envelope.tar.gz";
  // The archives are nested: package.tar holds the envelope, and the envelope holds
  // artifacts.tar.gz. Each is written out before tar can look inside. The temporary stream closes
  // at the end of its statement, so the file is complete when the next one reads it.
  std::ofstream(envelope, std::ios::binary) << fixtures::GnuTarCat(project / "package.tar", "envelope_package.tar.gz");
  std::string inner = scratch / "inner.tar.gz";
  std::ofstream(inner, std::ios::binary) << fixtures::GnuTarCat(envelope, "artifacts.tar.gz");
  auto carried = names(inner);
  EXPECT_TRUE(holds(carried, "layer_list.json")) << ::testing::PrintToString(carried);
  EXPECT_FALSE(holds(carried, "rootfs.tar")) << "an envelope carries no layers";
  EXPECT_EQ(fixtures::GnuTarCat(envelope, "package.yaml"), DESCRIPTOR);
}

// The application install runs the packaging with options of its own, the archive's absolute
// path and ".", from the project directory, with the descriptor already loaded.
TEST_F(DockerPackageBranches, InstallCallersOptionSet) {
  for (bool layers : {false, true}) {
    SCOPED_TRACE(layers ? "layers" : "one archive");
    TestDir project, outside;
    ASSERT_TRUE(SmallImage().write(outside / "img.tar"));
    project.write("package.yaml", DESCRIPTOR);
    DockerPackageOptions opts;
    // Absolute, because the working directory changes before the run and a relative path would
    // then be looked up in the project.
    opts.input = outside / "img.tar";
    opts.projectDir = ".";
    opts.layers = layers;
    CommandDescriptor d;
    auto parsed = packaging::ParseYaml(DESCRIPTOR);
    ASSERT_FALSE(parsed.err);
    d.desc = parsed.descriptor;
    // Saved before the change of directory. It is declared after project and so destroyed before
    // it.
    util::WorkingDir in = std::move(*util::WorkingDir::Save());
    ASSERT_FALSE(in.Change(project.path()));
    LogCapture log;

    util::Error err = RunDockerPackage(opts, cm, d);

    ASSERT_FALSE(err) << err.Text() << log.all();
    auto tree = Tree(project.path());
    EXPECT_TRUE(holds(tree, "package.tar")) << ::testing::PrintToString(tree);
    // The layers folder must be there exactly when layers were asked for, so one line checks both
    // rounds.
    EXPECT_EQ(holds(tree, "zarn_layers/"), layers) << ::testing::PrintToString(tree);
    if (layers) {
      EXPECT_TRUE(holds(tree, "zarn_layers/layer_list.json"));
    }
    EXPECT_FALSE(holds(tree, "img.tar"));
    EXPECT_FALSE(holds(tree, "rootfs.tar"));
    // The packaging must leave the caller's working directory as it found it, since projectDir is
    // "." and the caller goes on from there.
    EXPECT_EQ(*util::Getwd(), project.path());
  }
}

// An application package as input, packaged as layers without a key: its envelope becomes the
// result; "name" keeps the layers package beside it.
TEST_F(DockerPackageBranches, ApplicationPackageWithItsEnvelope) {
  TestDir first, outside;
  ASSERT_TRUE(SmallImage().write(outside / "img.tar"));
  first.write("package.yaml", DESCRIPTOR);
  {
    // Kept in a block of its own, so that this capture has ended before the loop below starts
    // others.
    LogCapture log;
    util::Error err = run({outside / "img.tar", first.path()}, {{"package-type", "tar"}});
    ASSERT_FALSE(err) << err.Text() << log.all();
  }
  TestDir scratch;
  std::string envelope = fixtures::GnuTarCat(first / "package.tar", "envelope_package.tar.gz");
  // The envelope is the yardstick for the rows below, and comparing against an empty one would
  // prove nothing.
  ASSERT_FALSE(envelope.empty());
  struct Case {
    std::string name;
    std::map<std::string, std::string> flags;
    std::string result;
    std::string other;  // another package the run leaves; empty: none
  };
  // With a name, the envelope still takes package.tar.gz, and the layers package goes to
  // app1.tar.gz instead of being dropped.
  for (const auto& c : std::vector<Case>{
           {"use-targz", {{"layers", "true"}, {"use-targz", "true"}}, "package.tar.gz", ""},
           {"use-targz and a name",
            {{"layers", "true"}, {"use-targz", "true"}, {"name", "app1"}},
            "package.tar.gz",
            "app1.tar.gz"},
           {"uncompressed", {{"layers", "true"}}, "package.tar", ""},
       }) {
    SCOPED_TRACE(c.name);
    TestDir project;
    LogCapture log;

    util::Error err = run({first / "package.tar", project.path()}, c.flags);

    ASSERT_FALSE(err) << err.Text() << log.all();
    auto tree = Tree(project.path());
    ASSERT_TRUE(holds(tree, c.result)) << ::testing::PrintToString(tree);
    // With use-targz the result must equal the envelope byte for byte. Without it the bytes differ
    // through compression, so only the member names are compared.
    if (c.result == "package.tar.gz") {
      EXPECT_EQ(fixtures::Sha256sum(ReadAll(project / c.result)), fixtures::Sha256sum(envelope));
    } else {
      std::string env = scratch / "env.tar.gz";
      std::ofstream(env, std::ios::binary) << envelope;
      EXPECT_EQ(names(project / c.result), names(env));
    }
    if (!c.other.empty()) {
      EXPECT_TRUE(holds(tree, c.other));
    }
    EXPECT_FALSE(holds(tree, "envelope_package.tar.gz"));
    EXPECT_FALSE(holds(tree, "rootfs.tar"));
    EXPECT_TRUE(holds(tree, "zarn_layers/"));
  }

  // Packaged again as one archive: the project gets the package's descriptor files and a new
  // package; the root file system taken from it does not stay.
  TestDir project;
  LogCapture log;
  util::Error err =
      run({first / "package.tar", project.path()}, {{"package-type", "tar"}, {"skip-envelope-pkg", "true"}});
  ASSERT_FALSE(err) << err.Text() << log.all();
  EXPECT_EQ(Tree(project.path()), (std::vector<std::string>{".package.metadata", "package.tar", "package.yaml"}));
  EXPECT_EQ(ReadAll(project / "package.yaml"), DESCRIPTOR);
  // Both calls write the same scratch file, which works because each returns its member's content
  // before the other starts. Digests keep binary data out of a failure message.
  EXPECT_EQ(fixtures::Sha256sum(InnerMember(project / "package.tar", "rootfs.tar", scratch)),
            fixtures::Sha256sum(InnerMember(first / "package.tar", "rootfs.tar", scratch)));
}

// An export archive outside the project becomes an ext4 or ISO image in the package; the
// archive is only read and its copy goes.
TEST_F(DockerPackageBranches, ExportArchiveMadeFlat) {
  struct Case {
    std::string type;
    // Reads /etc/motd out of the finished image with a tool for that format. RunTool returns an
    // empty string when the tool fails, so the comparison with "hello\n" fails too.
    std::function<std::string(const std::string& image)> motd;
  };
  for (const auto& c : std::vector<Case>{
           {"ext4",
            [](const std::string& i) {
              return RunTool({"debugfs", "-R", "cat /etc/motd", i});
            }},
           {"iso",
            [](const std::string& i) {
              return RunTool({"isoinfo", "-R", "-x", "/etc/motd", "-i", i});
            }},
       }) {
    SCOPED_TRACE(c.type);
    TestDir project, outside, scratch;
    ASSERT_TRUE(fixtures::WriteTar(outside / "export.tar", flattest::exportedFileSystem()));
    const std::string before = fixtures::Sha256sum(ReadAll(outside / "export.tar"));
    std::string yaml = DESCRIPTOR;
    // 10 is the length of "rootfs.tar", so for ext4 the descriptor names rootfs.ext4, the same
    // member that is taken from the package below.
    yaml.replace(yaml.find("rootfs.tar"), 10, "rootfs." + c.type);
    project.write("package.yaml", yaml);
    LogCapture log;

    util::Error err =
        run({outside / "export.tar", project.path()},
            {{"docker-export", "true"}, {"package-type", c.type}, {"skip-signing", "true"}, {"headroom", "8"}});

    ASSERT_FALSE(err) << err.Text() << log.all();
    EXPECT_EQ(Tree(project.path()), (std::vector<std::string>{".package.metadata", "package.tar", "package.yaml"}));
    EXPECT_EQ(fixtures::Sha256sum(ReadAll(outside / "export.tar")), before);
    EXPECT_EQ(ReadAll(project / "package.yaml"), yaml) << "the user's descriptor is not rewritten";
    auto members = names(project / "package.tar");
    // The run was not told to skip the envelope, yet a package made from an export archive carries
    // none.
    EXPECT_FALSE(holds(members, "envelope_package.tar.gz"));
    std::string image = scratch / ("rootfs." + c.type);
    std::ofstream(image, std::ios::binary) << InnerMember(project / "package.tar", "rootfs." + c.type, scratch);
    EXPECT_EQ(c.motd(image), "hello\n");
  }
}

// docker sign end to end against the fake daemon: the image is saved for the layers, the new
// image is built FROM it with the signature in its labels, and the project is only read.
TEST_F(DockerPackageBranches, SignThroughTheDaemon) {
  // The keys have a folder of their own, so they do not show up in the project tree that is
  // compared before and after.
  TestDir keys, project, scratch;
  Signer signer(keys);
  project.write("package.yaml", DESCRIPTOR);
  project.write("package_config.ini", "[a]\n");
  auto img = SmallImage();
  DaemonReply saved;
  saved.contentType = "application/x-tar";
  // SmallImage sets the configuration after the image was built, so sync comes before the entries
  // are turned into bytes.
  img.sync();
  saved.body = fixtures::TarBytes(img.entries);
  daemon->On("GET", "/images/app:1.0/json", DaemonReply::Json(200, R"({"RepoTags":["app:1.0"],"Config":{}})"));
  daemon->On("GET", "/images/get*", saved);
  daemon->On("POST", "/build", DaemonReply::Chunks({"{\"stream\":\"Successfully built 1\\n\"}\r\n"}));
  auto ctx = Context("docker-sign", {{"rsa-key", signer.key}, {"certificate", signer.cert}}, SIGN_FLAGS);
  const auto before = Tree(project.path());
  LogCapture log;

  ctx.args = {"app:1.0", project.path()};
  util::Error err = SignDockerImage(ReadDockerSignOptions(ctx), cm);

  ASSERT_FALSE(err) << err.Text() << log.all();
  // The suffix goes on the image name and the tag stays behind it: app:1.0 becomes
  // app_zarn_signed:1.0.
  EXPECT_TRUE(log.has("Successfully created signed docker image, app_zarn_signed:1.0")) << log.all();
  EXPECT_EQ(Tree(project.path()), before);
  EXPECT_EQ(daemon->Count("POST", "/build"), 1u);
  std::string context;
  // The body of the build request is the tar archive with the Dockerfile and the files it needs;
  // the count above expects exactly one such request.
  for (const auto& r : daemon->Requests())
    if (r.method == "POST") context = r.body;
  std::string tar = scratch / "context.tar";
  std::ofstream(tar, std::ios::binary) << context;
  std::string dockerfile = fixtures::GnuTarCat(tar, "Dockerfile");
  // rfind with position 0 can match only at the start, so the result 0 means that the Dockerfile
  // begins with this line.
  EXPECT_EQ(dockerfile.rfind("From app:1.0\n", 0), 0u) << dockerfile;
  size_t labels = 0;
  // Searching with the line break in front counts only instructions at the start of a line, not
  // the word inside a value. The first line is the From line, so no label is missed.
  for (size_t at = dockerfile.find("\nLABEL "); at != std::string::npos; at = dockerfile.find("\nLABEL ", at + 1))
    ++labels;
  EXPECT_EQ(labels, 6u);
  std::string list = fixtures::GnuTarCat(tar, "zarn_layers/layer_list.json");
  // The label holds the digest of the layer list sent in the same context. The closing line break
  // makes sure that the value ends there.
  EXPECT_NE(dockerfile.find("LABEL com.quarnet.zarn.pkg_layer_list=" + fixtures::Sha256sum(list) + "\n"),
            std::string::npos);
  std::string cert = fixtures::GnuTarCat(tar, "package.tar");
  EXPECT_FALSE(cert.empty());
  std::ofstream(scratch / "package.tar", std::ios::binary) << cert;
  // This label holds the archive itself in Base64, not a digest, and all of it has to stand on one
  // line.
  EXPECT_NE(
      dockerfile.find("LABEL com.quarnet.zarn.pkg_artifacts=" +
                      util::Base64Encode(fixtures::GnuTarCat(scratch / "package.tar", "artifacts.tar.gz")) + "\n"),
      std::string::npos)
      << "the signed package's inner archive travels with it";
}

}  // namespace
}  // namespace zarn::docker
