// Runs build/zarnctl docker package and docker sign as a user would, with HOME and TMPDIR in a
// fresh folder; results are read with tar, sha256sum and openssl.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "docker/commands/commands_env.hpp"
#include "docker/flat/flat_env.hpp"
#include "util/checksum.hpp"
#include "util/exists.hpp"
#include "../e2e_env.hpp"

namespace zarn {
namespace {

using docker::commandstest::ReadAll;
using docker::commandstest::RunTool;
using docker::commandstest::SmallImage;
using docker::commandstest::TestDir;
using docker::commandstest::Tree;

// The daemon socket in server_uri does not exist, so a run with this text reaches no docker
// daemon. Tests that need one put a fake daemon's address in place of that URI, which they search
// for literally, so a change to it here has to be made in those tests too.
constexpr const char* CONFIG =
    "global:\n  version: \"1.0\"\n  active: default\n  debug: false\n"
    "  dockerconfig: {server_uri: \"unix:///nonexistent/docker.sock\", api_version: \"1.22\"}\n"
    "author:\n  name: e2e\n  link: \"\"\n"
    "profiles: {default: {host_ip: 127.0.0.1, host_port: 9, api_prefix: /api/v1/hosting/, url_scheme: http}}\n";

// The cases reuse this as a project's own package.yaml. The text rootfs.tar occurs once, and the
// ISO case finds and replaces it by its length of 10 characters.
const std::string DESCRIPTOR =
    "descriptor-schema-version: \"2.10\"\ninfo:\n  name: app\n  version: \"1.0\"\napp:\n  type: docker\n"
    "  cpuarch: x86_64\n  resources:\n    profile: c1.small\n  startup:\n    rootfs: rootfs.tar\n"
    "    target: /bin/app\n";

// Each test gets a fresh home with a configuration and a tmp folder, runs the program through
// zarnctl(), then looks at the exit code, the output and what is left in the project and in tmp.
// The cases inside one test share that home, so a leftover from one case would also show in the
// next.
class DockerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test that needs another configuration writes this same file again before its first run.
    home.write(".zarnctlcfg.yaml", CONFIG, 0600);
    ::mkdir((home / "tmp").c_str(), 0700);
  }
  util::ProcessResult zarnctl(const std::vector<std::string>& args) { return e2e::RunZarnctl(home, args, 300); }
  // package.mf checked by sha256sum in the unpacked package.
  void expectManifest(const std::string& package) {
    // The package is unpacked into a folder of its own, and each manifest line is turned into the
    // form that sha256sum -c reads. A fatal assertion in here ends only this helper; the calling
    // test goes on with the failure recorded.
    TestDir x;
    ASSERT_EQ(RunTool({"tar", "-xf", package, "-C", x.path()}), "");
    std::string text = ReadAll(x / "package.mf"), sums;
    // The last line may come with or without a newline: with one, i reaches text.size() and the
    // loop ends; without one, j is npos and the break ends it.
    for (size_t i = 0; i < text.size();) {
      size_t j = text.find('\n', i);
      std::string line = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
      // The digest holds no bracket, so the last ")= " is the border even if a file name contains
      // the same characters. For "SHA256(package.yaml)= ab12" close is 19, the name is the 12
      // characters from 7, the digest starts at 22, and the line becomes "ab12  package.yaml".
      size_t close = line.rfind(")= ");
      ASSERT_EQ(line.rfind("SHA256(", 0), 0u) << line;
      sums += line.substr(close + 3) + "  " + line.substr(7, close - 7) + "\n";
      if (j == std::string::npos) break;
      i = j + 1;
    }
    util::ProcessOptions o;
    // The manifest's names are relative to the package's root, so sha256sum has to run inside the
    // unpacked folder.
    o.cwd = x.path();
    o.input = sums;
    // Without --strict a badly formed line would only give a warning; with it the exit code is not
    // 0. Input with no usable line at all fails as well, so an empty manifest does not pass.
    auto r = util::RunProcess({"sha256sum", "--strict", "-c", "-"}, o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
  }
  TestDir home;
};

TEST_F(DockerE2E, PackageInputKinds) {
  struct Case {
    std::string name;
    bool inProject;
    std::string archiveName;
    // Runs after the archive has been written and before the checksums are taken, so what it
    // changes counts as the state before the run. It may be null.
    std::function<void(const TestDir& project, const std::string& archive)> prepare;
    std::vector<std::string> flags;
    int exitCode;
    // The whole content of the project after the run, compared as a list: an extra file, a missing
    // one or another order fails the case.
    std::vector<std::string> after;
    std::string says;  // a text the output holds
  };
  auto descriptor = [](const TestDir& p, const std::string&) { p.write("package.yaml", DESCRIPTOR); };
  std::vector<Case> cases = {
      {"a saved archive outside, the device not reachable",
       false,
       "img.tar",
       nullptr,
       {},
       0,
       {".package.metadata", "package.tar", "package.yaml"},
       "WARNING: Unable to get device capabilities using active profile."},
      {"a saved archive outside, refused for a flat type",
       false,
       "img.tar",
       nullptr,
       {"--package-type", "ext4"},
       1,
       {},
       "A valid docker image is required to generate an Zarn package with rootfs file format ext4"},
      {"a saved archive in the project under the root-file-system name",
       true,
       "rootfs.tar",
       descriptor,
       {"-p", "tar", "--skip-envelope-pkg"},
       0,
       {".package.metadata", "package.tar", "package.yaml", "rootfs.tar"},
       ""},
      {"a fatal exit leaves the archive in the project under its own name",
       true,
       "img.tar",
       [](const TestDir& p, const std::string&) {
         p.write("package.yaml", DESCRIPTOR);
         // This is not valid JSON, so the run fails on the project's metadata after it was given
         // an archive that lies in the same folder. The expected list then shows img.tar still
         // under its own name and no package.tar.
         p.write(".package.metadata", "{broken");
       },
       {"-p", "tar"},
       1,
       {".package.metadata", "img.tar", "package.yaml"},
       "Failed to parse package metadata file"},
      {"an export archive outside as ISO",
       false,
       "export.tar",
       [](const TestDir& p, const std::string& archive) {
         std::string yaml = DESCRIPTOR;
         // Only the name in the descriptor changes, from rootfs.tar to rootfs.iso, to agree with
         // the iso type in this case's flags.
         p.write("package.yaml", yaml.replace(yaml.find("rootfs.tar"), 10, "rootfs.iso"));
         fixtures::WriteTar(archive, docker::flattest::exportedFileSystem());
       },
       {"--docker-export", "-p", "iso"},
       0,
       {".package.metadata", "package.tar", "package.yaml"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir project, outside;
    std::string archive = (c.inProject ? project : outside) / c.archiveName;
    // The export case writes its own archive in prepare, as a plain file system and not as a saved
    // image.
    if (c.archiveName != "export.tar") {
      ASSERT_TRUE(SmallImage().write(archive));
    }
    if (c.prepare) c.prepare(project, archive);
    const std::string before = util::ComputeSHA256Checksum(ReadAll(archive));
    // Empty when the case gave the project no descriptor; the comparison after the run is then
    // skipped, since the run itself creates package.yaml.
    const std::string yamlBefore = ReadAll(project / "package.yaml");
    std::vector<std::string> args = {"docker", "package"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(archive);
    args.push_back(project.path());

    auto r = zarnctl(args);

    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(Tree(project.path()), c.after) << r.out;
    if (!c.says.empty()) {
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    // Where the input already bears the root-file-system name, its bytes are not compared; the
    // list of files above still requires it to be there.
    if (c.archiveName != "rootfs.tar") {
      EXPECT_EQ(util::ComputeSHA256Checksum(ReadAll(archive)), before);
    }
    if (!yamlBefore.empty()) {
      EXPECT_EQ(ReadAll(project / "package.yaml"), yamlBefore);
    }
    EXPECT_TRUE(Tree(home / "tmp").empty());
    if (c.exitCode == 0) {
      expectManifest(project / "package.tar");
    }
  }
}

// A manifest or configuration nested far too deep, or far too large, ends the run with its
// error and leaves neither the working copy nor an extraction folder in the project.
TEST_F(DockerE2E, HostileImageJsonIsRefusedAndNothingStays) {
  // 100,000 opening and as many closing brackets are well-formed JSON, so the depth alone can be
  // the reason for the refusal.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name;
    bool config;  // the configuration is changed, else the manifest
    std::string insert;
    std::string says;
  };
  // The configuration's message is matched without its beginning, because that file's name comes
  // from the image. In the last case 32 << 20 is 33,554,432 spaces, twice the 16 MiB limit; spaces
  // before a closing brace are legal JSON, so only the size is at fault.
  std::vector<Case> cases = {
      {"nested manifest", false, ",\"x\":" + deep,
       "Error: manifest.json of the docker image nests deeper than 64 levels"},
      {"nested configuration", true, ",\"x\":" + deep, "of the docker image nests deeper than 64 levels"},
      {"manifest of 32 MiB", false, std::string(32 << 20, ' '),
       "Error: manifest.json of the docker image is larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    for (bool layers : {false, true}) {
      SCOPED_TRACE(c.name + (layers ? " with layers" : ""));
      TestDir project, outside;
      auto img = SmallImage();
      // The entries have to be up to date before one of them is edited, and the archive is then
      // written straight from them, so that the edit is what reaches the disk.
      img.sync();
      std::string& text = img.find(c.config ? img.configName : "manifest.json")->content;
      // The last closing brace ends the outermost object, or the last object of the manifest's
      // array, so the text lands inside it as one more member: [{"a":1}] with ,"x":[[]] becomes
      // [{"a":1,"x":[[]]}].
      text.insert(text.rfind('}'), c.insert);
      ASSERT_TRUE(fixtures::WriteTar(outside / "img.tar", img.entries));
      std::vector<std::string> args = {"docker", "package", "--skip-signing"};
      if (layers) args.push_back("--layers");
      args.push_back(outside / "img.tar");
      args.push_back(project.path());

      auto r = zarnctl(args);

      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
      // The project was empty before the run, so whatever is listed here was left by it.
      EXPECT_TRUE(Tree(project.path()).empty()) << ::testing::PrintToString(Tree(project.path()));
      EXPECT_TRUE(Tree(home / "tmp").empty());
    }
  }
}

// A project descriptor that names no root file system: the package's descriptor names the one
// the run chose and packed, while the project's own file stays as the user wrote it.
TEST_F(DockerE2E, ThePackagedDescriptorNamesTheChosenRootfs) {
  const std::string yaml =
      "descriptor-schema-version: \"2.10\"\ninfo:\n  name: app\n  version: \"1.0\"\napp:\n  type: docker\n"
      "  cpuarch: x86_64\n  resources:\n    profile: c1.small\n  startup: {target: [/bin/sh]}\n";
  auto daemon = fakes::FakeDaemon::Start();
  auto img = SmallImage({"demo/app:1.0"});
  img.sync();
  fakes::DaemonReply saved;
  saved.contentType = "application/x-tar";
  saved.body = fixtures::TarBytes(img.entries);
  daemon->On("GET", "/images/get*", saved);
  std::string config = CONFIG;
  // 31 is the length of the URI searched for. The quotes around it in CONFIG stay, so the daemon's
  // address ends up as a quoted YAML string.
  config.replace(config.find("unix:///nonexistent/docker.sock"), 31, daemon->uri());
  home.write(".zarnctlcfg.yaml", config, 0600);
  struct Case {
    std::string name;
    std::string input;  // an image name, or an archive made outside the project
    std::vector<std::string> flags;
    // The name expected both in the packaged descriptor and inside artifacts.tar.gz. A saved
    // archive packed as tar keeps its own name, img.tar, while the other two cases get rootfs with
    // the type as its ending.
    std::string rootfs;
  };
  const std::vector<Case> cases = {
      {"an image name", "demo/app:1.0", {"-p", "tar"}, "rootfs.tar"},
      {"a saved archive", "img.tar", {"-p", "tar"}, "img.tar"},
      {"an export archive as ext2", "export.tar", {"--docker-export", "-p", "ext2"}, "rootfs.ext2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir project, outside, x;
    project.write("package.yaml", yaml);
    std::string input = c.input;
    if (c.input == "img.tar") {
      input = outside / c.input;
      ASSERT_TRUE(SmallImage().write(input));
    } else if (c.input == "export.tar") {
      input = outside / c.input;
      ASSERT_TRUE(fixtures::WriteTar(input, docker::flattest::exportedFileSystem()));
    }
    // The schemas require a root file system: only a descriptor left unchecked can lack one.
    std::vector<std::string> args = {"docker", "package", "--skip-signing", "--skip-envelope-pkg",
                                     "--skip-schema-validation"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(input);
    args.push_back(project.path());

    auto r = zarnctl(args);

    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ReadAll(project / "package.yaml"), yaml);
    YAML::Node packaged = YAML::Load(fixtures::GnuTarCat(project / "package.tar", "package.yaml"));
    // The empty fallback turns a missing key into a failed comparison with a readable message
    // instead of an exception.
    EXPECT_EQ(packaged["app"]["startup"]["rootfs"].as<std::string>(""), c.rootfs);
    EXPECT_EQ(packaged["app"]["startup"]["target"][0].as<std::string>(""), "/bin/sh");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before tar reads it below.
    std::ofstream(x / "artifacts.tar.gz", std::ios::binary)
        << fixtures::GnuTarCat(project / "package.tar", "artifacts.tar.gz");
    // Given a member name, tar lists just that member, so the output is the one name if the root
    // file system was packed.
    EXPECT_EQ(RunTool({"tar", "-tzf", x / "artifacts.tar.gz", "--", c.rootfs}), c.rootfs + "\n");
    expectManifest(project / "package.tar");
  }
}

// An ending signal while the daemon is still sending the image leaves no saved archive in the
// project for a later package to pack, and a root-file-system file the user had stays as it was.
TEST_F(DockerE2E, AnEndingSignalDuringTheSaveLeavesNoArchive) {
  // The daemon stalls at this mark, 262,144 bytes, and the test waits for a file of at least this
  // size, so the signal falls while the transfer is still open.
  const uint64_t FIRST = 256 * 1024;
  auto daemon = fakes::FakeDaemon::Start();
  nlohmann::json inspect = {
      {"RepoTags", {"demo/app:1.0"}}, {"Architecture", "amd64"}, {"Config", {{"Cmd", {"/bin/sh"}}}}};
  daemon->On("GET", "/images/*", fakes::DaemonReply::Json(200, inspect.dump()));
  daemon->On("GET", "/images/get*", fakes::DaemonReply::Stall(FIRST));
  std::string config = CONFIG;
  config.replace(config.find("unix:///nonexistent/docker.sock"), 31, daemon->uri());
  home.write(".zarnctlcfg.yaml", config, 0600);
  struct Case {
    int sig;
    bool layers;
    bool userRootfs;  // the project holds a rootfs.tar of its own before the run
  };
  // The four cases cover each pairing of layers and a rootfs.tar of the user's own, and each of
  // the three signals at least once.
  const std::vector<Case> cases = {
      {SIGINT, false, false}, {SIGTERM, false, true}, {SIGHUP, true, false}, {SIGINT, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.layers ? " with layers" : "") +
                 (c.userRootfs ? ", the user's rootfs.tar" : ""));
    TestDir project;
    // These 16 bytes are far below FIRST, so the user's file cannot be mistaken for the arriving
    // image.
    if (c.userRootfs) project.write("rootfs.tar", "user's own bytes");
    std::vector<std::string> args = {ZARN_EXE, "docker", "package", "--skip-signing", "--skip-envelope-pkg"};
    if (c.layers) args.push_back("--layers");
    args.push_back("demo/app:1.0");
    args.push_back(project.path());
    // The process is started by hand because the test needs its pid while it is still running;
    // zarnctl() returns only with a finished result.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
      // The pointers refer to the strings in args, which stay alive until execv replaces the
      // process. If execv fails, _exit ends the child at once, so that it does not go on as a
      // second copy of the test.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(ZARN_EXE, argv.data());
      ::_exit(127);
    }
    // Until the first part of the image has reached the disk.
    auto arrived = [&] {
      // Any regular file in the project counts, so the wait does not depend on the name under
      // which the save is being written.
      for (const auto& name : Tree(project.path())) {
        struct stat st {};
        if (::stat((project / name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= FIRST)
          return true;
      }
      return false;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!arrived() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Not a fatal assertion: the child still has to be signalled and waited for below, or it would
    // outlive the test.
    EXPECT_TRUE(arrived()) << "the save never began";
    // The child has not been waited for yet, so its pid cannot have passed to another process, and
    // kill succeeds even if it has already ended.
    ASSERT_EQ(::kill(pid, c.sig), 0);
    int status = 0;
    pid_t done = 0;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // With WNOHANG waitpid returns 0 while the child is running, which lets the loop give up after
    // 30 seconds instead of hanging.
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child that ignored the signal is killed and reaped before the project folder is removed.
    // Its status then names SIGKILL, so the check below fails as well.
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the run did not end on the signal";
    }
    // The process has to die of the signal itself; catching it, cleaning up and then exiting with
    // a code such as 130 would not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    EXPECT_EQ(Tree(project.path()), c.userRootfs ? std::vector<std::string>{"rootfs.tar"} : std::vector<std::string>{});
    if (c.userRootfs) {
      EXPECT_TRUE(ReadAll(project / "rootfs.tar") == "user's own bytes") << "the user's rootfs.tar changed";
    }
    EXPECT_TRUE(Tree(home / "tmp").empty());
  }
}

TEST_F(DockerE2E, SignedPackageVerifiesWithOpenssl) {
  TestDir project, outside, keys, x;
  docker::commandstest::Signer signer(keys);
  ASSERT_TRUE(SmallImage().write(outside / "img.tar"));
  project.write("package.yaml", DESCRIPTOR);

  auto r = zarnctl(
      {"docker", "package", "-p", "tar", "-k", signer.key, "-c", signer.cert, outside / "img.tar", project.path()});

  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_EQ(RunTool({"tar", "-xf", project / "package.tar", "-C", x.path()}), "");
  // The first line holds the signature of package.mf in hex after a prefix of 20 characters. It is
  // turned back into raw bytes, two digits at a time ("4f" gives 79), because openssl reads a
  // binary signature file.
  std::string certFile = ReadAll(x / "package.cert");
  std::string first = certFile.substr(0, certFile.find('\n'));
  ASSERT_EQ(first.rfind("SHA256(package.mf)= ", 0), 0u);
  std::string hex = first.substr(20), sig;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    sig.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::ofstream(x / "sig.bin", std::ios::binary) << sig;
  // openssl dgst -verify wants a public key, not a certificate, so the key is first taken out of
  // the signer's certificate.
  RunTool({"openssl", "x509", "-in", signer.cert, "-pubkey", "-noout", "-out", x / "pub.pem"});
  EXPECT_EQ(
      RunTool({"openssl", "dgst", "-sha256", "-verify", x / "pub.pem", "-signature", x / "sig.bin", x / "package.mf"}),
      "Verified OK\n");
  EXPECT_TRUE(Tree(home / "tmp").empty());
}

// docker package writes its package over an earlier one with that one's mode, on each road.
TEST_F(DockerE2E, AReplacedPackageKeepsItsMode) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string package;
  };
  for (const auto& c : std::vector<Case>{{"tar", {}, "package.tar"},
                                         {"gzip", {"--use-targz"}, "package.tar.gz"},
                                         {"no copy", {"--no-copy"}, "package.tar"},
                                         {"layers", {"--layers"}, "package.tar"}}) {
    SCOPED_TRACE(c.name);
    TestDir project, outside;
    ASSERT_TRUE(SmallImage().write(outside / "img.tar"));
    project.write("package.yaml", DESCRIPTOR);
    // The earlier package has the narrow mode 0600, which a file newly created under the common
    // umask of 022 would not normally get. The check against "old" further down shows that the
    // content was really replaced.
    project.write(c.package, "old", 0600);
    std::vector<std::string> args = {"docker", "package", "-p", "tar", "--skip-envelope-pkg"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(outside / "img.tar");
    args.push_back(project.path());

    auto r = zarnctl(args);

    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    struct stat st {};
    ASSERT_EQ(::stat((project / c.package).c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(ReadAll(project / c.package), "old");
    EXPECT_TRUE(Tree(home / "tmp").empty());
  }
}

// The project's metadata, a FIFO, or a link to a FIFO or to /dev/zero, is refused at once: a
// FIFO by its path, a link by its name before it is followed.
TEST_F(DockerE2E, MetadataThatIsNoSmallRegularFileIsRefusedAtOnce) {
  TestDir pipes;
  ASSERT_EQ(::mkfifo((pipes / "meta.fifo").c_str(), 0644), 0);
  const std::string link = " that leads to no regular file inside the project.";
  // The empty entry stands for a FIFO made directly in the project; the others are targets of a
  // link. Opening a FIFO that has no writer blocks, and /dev/zero never ends, so a run that simply
  // read the metadata would hang and not exit with 1.
  for (const std::string& target : {pipes / "meta.fifo", std::string("/dev/zero"), std::string()}) {
    SCOPED_TRACE(target.empty() ? "a FIFO" : target);
    TestDir project, outside;
    ASSERT_TRUE(SmallImage().write(outside / "img.tar"));
    project.write("package.yaml", DESCRIPTOR);
    if (target.empty()) {
      ASSERT_EQ(::mkfifo((project / ".package.metadata").c_str(), 0644), 0);
    } else {
      ASSERT_EQ(::symlink(target.c_str(), (project / ".package.metadata").c_str()), 0);
    }

    auto r = zarnctl({"docker", "package", "-p", "tar", outside / "img.tar", project.path()});

    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string line = target.empty() ? "read " + project.path() + "/.package.metadata: not a regular file"
                                            : "Error: .package.metadata is a link to " + target + link;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_FALSE(util::Exists(project / "package.tar"));
    EXPECT_TRUE(Tree(home / "tmp").empty());
  }
}

// CONFIG names a socket that does not exist, so getting the message about the key, and not one
// about the connection, shows that the key is checked first.
TEST_F(DockerE2E, SignRefusesWithoutKeyBeforeTheDaemon) {
  TestDir project;
  auto r = zarnctl({"--non-interactive-mode", "docker", "sign", "app:1.0", project.path()});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Private key and certificate are mandatory to sign a docker image"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"success\": false"), std::string::npos) << r.out;
  EXPECT_TRUE(Tree(project.path()).empty());
}

}  // namespace
}  // namespace zarn
