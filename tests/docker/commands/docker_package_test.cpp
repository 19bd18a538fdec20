/*
 * Runs the package command against throwaway folders and a fake docker daemon, and judges it by
 * what it leaves behind. A test lays an archive, a descriptor or a link into a project folder,
 * calls the fixture's run with arguments and flags, and compares the returned error, the captured
 * log and the folder listing with what it expects. The packages that come out are opened with GNU
 * tar and gzip, so the check does not lean on the archive code under test. Snapshots of files and
 * listings have to be taken after the set-up and before run, because the checks for an undone run
 * compare against them.
 */
#include "docker/commands/docker_package.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "../passes/passes_env.hpp"
#include "commands_env.hpp"
#include "fakes/fake_daemon.hpp"
#include "fixtures/end_at_temp_name.hpp"
#include "fixtures/log_capture.hpp"
#include "logging/outcome.hpp"

namespace zarn::docker {
namespace {

using fakes::DaemonReply;
using fakes::FakeDaemon;
using fixtures::LogCapture;
using namespace commandstest;

// The argument is pasted between the "startup:" and "target:" lines, so it has to bring its own
// four-space indent and newline, as "    rootfs: rootfs.tar\n" does. An empty argument gives a
// descriptor that names no root file system.
std::string descriptor(const std::string& startup) {
  return "descriptor-schema-version: \"2.10\"\ninfo:\n  name: app\n  version: \"1.0\"\napp:\n  type: docker\n  "
         "cpuarch: x86_64\n"
         "  resources:\n    profile: c1.small\n  startup:\n" +
         startup + "    target: /bin/app\n";
}

// The members of the package's inner archive, listed by GNU tar.
std::vector<std::string> artifacts(const std::string& package, const TestDir& scratch) {
  // The inner archive goes through a file because the listing helper takes a path. A second call
  // with the same scratch folder overwrites it.
  std::string inner = scratch / "artifacts.tar.gz";
  // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
  // before the next line lists them.
  std::ofstream(inner, std::ios::binary) << fixtures::GnuTarCat(package, "artifacts.tar.gz");
  auto names = fixtures::GnuTarNames(inner);
  // Sorted, so that a comparison does not depend on the order in which the members were packed.
  std::sort(names.begin(), names.end());
  return names;
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class DockerPackageTest : public DockerPackageFixture {};

// A saved image archive outside the project or in it, with the descriptor the project has or
// none: the user's archive comes out as it went in, the project holds only the package and its
// descriptor files, and the package carries the root file system under the descriptor's name.
TEST_F(DockerPackageTest, SavedArchiveOutsideOrInTheProject) {
  // One row is one run in fresh folders. The fields up to before describe the set-up, the rest
  // what must hold afterwards.
  struct Case {
    std::string name;
    bool inProject;
    std::string archiveName;
    std::string yaml;  // the project's package.yaml; empty: none
    std::map<std::string, std::string> flags;
    // Called once the archive and the descriptor are in place and before the snapshots are taken,
    // so what it writes counts as the state the run found.
    std::function<void(const TestDir& project)> before;
    std::string error;  // empty: success
    // The complete listing of the project, compared exactly: a working file left behind fails the
    // row just as a missing package does.
    std::vector<std::string> after;
    std::string rootfs;      // the root file system in the package
    bool rewritten = false;  // the archive in the project was processed in place
  };
  // With this flag the package is written directly, so the checks below can look for package.mf in
  // it and for the absence of envelope_package.tar.gz.
  const std::map<std::string, std::string> noEnvelope = {{"skip-envelope-pkg", "true"}};
  // The name inside the package follows the descriptor. Without one, img.tar keeps its name and
  // the generated descriptor says img.tar; with one that says rootfs.tar, the same img.tar is
  // packed as rootfs.tar. The failing rows pair a type with an input that does not fit, or block
  // the copy, to show that the run cleans up after different amounts of work.
  std::vector<Case> cases = {
      {"outside, descriptor generated",
       false,
       "img.tar",
       "",
       noEnvelope,
       nullptr,
       "",
       {".package.metadata", "package.tar", "package.yaml"},
       "img.tar"},
      {"outside, the descriptor names rootfs.tar",
       false,
       "img.tar",
       descriptor("    rootfs: rootfs.tar\n"),
       noEnvelope,
       nullptr,
       "",
       {".package.metadata", "package.tar", "package.yaml"},
       "rootfs.tar"},
      {"outside, a gzip'd package of another name",
       false,
       "img.tar",
       descriptor("    rootfs: rootfs.tar\n"),
       {{"skip-envelope-pkg", "true"}, {"package-type", "tar"}, {"use-targz", "true"}, {"name", "app1"}},
       nullptr,
       "",
       {".package.metadata", "app1.tar.gz", "package.yaml"},
       "rootfs.tar"},
      {"outside, a flat type is refused after the copy",
       false,
       "img.tar",
       "",
       {{"skip-envelope-pkg", "true"}, {"package-type", "ext4"}},
       nullptr,
       "A valid docker image is required to generate an Zarn package with rootfs file format ext4",
       {},
       ""},
      {"outside, a file of its name in the project is not replaced",
       false,
       "img.tar",
       "",
       noEnvelope,
       [](const TestDir& p) { p.write("img.tar", "the user's own"); },
       "Unable to copy input tar file  <arg>",
       {"img.tar"},
       ""},
      {"in the project under the root-file-system name: processed in place",
       true,
       "rootfs.tar",
       descriptor("    rootfs: rootfs.tar\n"),
       noEnvelope,
       nullptr,
       "",
       {".package.metadata", "package.tar", "package.yaml", "rootfs.tar"},
       "rootfs.tar",
       true},
      {"in the project under another name: renamed for the run only",
       true,
       "img.tar",
       descriptor("    rootfs: rootfs.tar\n"),
       noEnvelope,
       nullptr,
       "",
       {".package.metadata", "img.tar", "package.tar", "package.yaml"},
       "rootfs.tar",
       true},
      {"in the project, a failure gives it its own name back",
       true,
       "img.tar",
       descriptor("    rootfs: rootfs.tar\n"),
       {{"skip-envelope-pkg", "true"}, {"package-type", "iso"}},
       nullptr,
       "Incompatible package type(iso) and rootfs(rootfs.tar) file extension in package.yaml",
       {"img.tar", "package.yaml"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scratch folder keeps the test's own working files out of the project, whose listing is
    // compared as a whole.
    TestDir project, outside, scratch;
    std::string archive = c.inProject ? project / c.archiveName : outside / c.archiveName;
    // A row that expects the archive to be processed needs an image with layers to take out. The
    // small image serves the rows in which the archive must come through unchanged.
    auto img = c.rewritten ? passes::SevenSteps() : SmallImage();
    if (c.archiveName == "img.tgz") {
      ASSERT_TRUE(img.write(scratch / "plain.tar"));
      std::ofstream(archive, std::ios::binary) << RunTool({"gzip", "-nc", scratch / "plain.tar"});
    } else {
      ASSERT_TRUE(img.write(archive));
    }
    // An empty text leaves the project without a descriptor, which makes the run generate one.
    if (!c.yaml.empty()) project.write("package.yaml", c.yaml);
    if (c.before) c.before(project);
    // Taken before the run because an archive in the project may be changed in place, and nothing
    // else would hold its first content.
    const std::string before = ReadAll(archive);
    // Empty when the project has no descriptor; the check further down then skips the comparison,
    // since a generated file has nothing to be compared with.
    const std::string yamlBefore = ReadAll(project / "package.yaml");
    LogCapture log;

    util::Error err = run({archive, project.path()}, c.flags);

    std::string want = c.error;
    // The table is built before the temporary folders exist, so a message that quotes the
    // archive's path carries the five characters "<arg>", exchanged here for the real path. A text
    // without them stays as it is.
    if (auto at = want.find("<arg>"); at != std::string::npos) want.replace(at, 5, archive);
    // Success is turned into the empty string, so one comparison covers both outcomes and a
    // failure shows its text.
    EXPECT_EQ(err ? err.Text() : "", want) << log.all();
    EXPECT_EQ(Tree(project.path()), c.after);
    // Three outcomes are told apart: a processed archive must differ from its first content, an
    // untouched one must be identical, and the row that finds its name taken must keep both files.
    // That last row is picked by the words "not replaced" in its name, so renaming it would drop
    // the check on the project's own img.tar.
    if (c.rewritten && c.error.empty()) {
      EXPECT_NE(fixtures::Sha256sum(ReadAll(archive)), fixtures::Sha256sum(before))
          << "the emulation layers were not removed";
    } else if (c.name.find("not replaced") == std::string::npos) {
      EXPECT_EQ(fixtures::Sha256sum(ReadAll(archive)), fixtures::Sha256sum(before));
    } else {
      EXPECT_EQ(ReadAll(project / "img.tar"), "the user's own");
      EXPECT_EQ(fixtures::Sha256sum(ReadAll(archive)), fixtures::Sha256sum(before));
    }
    // A descriptor that the user supplied is only read: the run may not reformat it or fill it in.
    if (!yamlBefore.empty()) {
      EXPECT_EQ(ReadAll(project / "package.yaml"), yamlBefore);
    }
    // A failed run leaves no package, so there is nothing for the checks below to open.
    if (!c.error.empty()) continue;
    // The one row with a name also asks for gzip, so "app1" becomes app1.tar.gz; the other
    // successful rows get the default package.tar.
    std::string package = project / (c.flags.count("name") ? "app1.tar.gz" : "package.tar");
    // Unpacked into scratch, so that the helpers below are given a plain tar in each row.
    if (c.flags.count("use-targz")) {
      std::string plain = scratch / "package.tar";
      std::ofstream(plain, std::ios::binary) << RunTool({"gzip", "-dc", package});
      package = plain;
    }
    auto members = fixtures::GnuTarNames(package);
    EXPECT_NE(std::find(members.begin(), members.end(), "package.mf"), members.end());
    EXPECT_EQ(std::find(members.begin(), members.end(), "envelope_package.tar.gz"), members.end());
    // Comparing the whole list shows both that the root file system has the expected name and that
    // nothing else was packed beside it.
    EXPECT_EQ(artifacts(package, scratch), std::vector<std::string>{c.rootfs});
    // Read again after the run: in the rows processed in place the package has to match the
    // archive as it is now, not the copy in before.
    std::string plain = c.archiveName == "img.tgz" ? RunTool({"gzip", "-dc", archive}) : ReadAll(archive);
    EXPECT_EQ(fixtures::Sha256sum(InnerMember(package, c.rootfs, scratch)), fixtures::Sha256sum(plain));
    auto yaml = YAML::Load(fixtures::GnuTarCat(package, "package.yaml"));
    EXPECT_EQ(yaml["app"]["startup"]["rootfs"].as<std::string>(), c.rootfs);
    // The metadata records the path as it was given on the command line, even when the file was
    // copied or renamed for the run.
    auto meta = nlohmann::json::parse(ReadAll(project / ".package.metadata"));
    EXPECT_EQ(meta["dockerInfo"]["name"], archive);
  }
}

// Ended by a signal as it makes a temporary name, the run takes back what it added to the project
// by then: a generated package.yaml just put in place, the generated descriptor files, or those
// and the .metadata folder that a package as input brought, while the package is built; a work
// folder of the run the moment it is made in the project. The project holds what it held before
// and TMPDIR nothing.
TEST_F(DockerPackageTest, AnEndingSignalTakesBackWhatTheRunAddedToTheProject) {
  // The first folder is used to build a real package, complete with a .metadata folder, which
  // later rows take as their input.
  TestDir first, outside;
  ASSERT_TRUE(SmallImage().write(outside / "img.tar"));
  first.write("package.yaml", descriptor("    rootfs: rootfs.tar\n"));
  first.write(".metadata/info", "about the app");
  {
    LogCapture log;
    util::Error err = run({outside / "img.tar", first.path()}, {{"skip-envelope-pkg", "true"}});
    // Fatal on purpose: without first/package.tar the rows that take a package as input would end
    // for another reason than the signal.
    ASSERT_FALSE(err) << err.Text() << log.all();
  }
  const std::map<std::string, std::string> plain = {{"skip-envelope-pkg", "true"}};
  // The work folders are named by the time, and the year comes first.
  const char* stamped = "2";
  // The prefix in made chooses the moment of the signal. With "zarn-package-" it comes as the
  // package is being built, when generated descriptor files are already in the project; with
  // "..package.metadata.tmp-" it comes earlier, when only package.yaml is in place.
  struct Case {
    const char* name;
    std::string input;
    std::string yaml;  // the project's package.yaml; empty: none
    const char* made;  // the start of the temporary name the signal comes with
    std::map<std::string, std::string> flags;
    bool metadata = false;  // the project has a .metadata folder
  };
  const std::vector<Case> cases = {
      {"a generated package.yaml, just in place", outside / "img.tar", "", "..package.metadata.tmp-", plain},
      {"the generated descriptor files, as the package is built", outside / "img.tar", "", "zarn-package-", plain},
      {"the project's own package.yaml stays", outside / "img.tar", descriptor("    rootfs: rootfs.tar\n"),
       "zarn-package-", plain},
      {"a package's descriptor files and its .metadata", first / "package.tar", "", "zarn-package-", plain},
      {"the work folder of a package as input", first / "package.tar", "", stamped, plain},
      {"the envelope's work folder",
       outside / "img.tar",
       descriptor("    rootfs: rootfs.tar\n"),
       stamped,
       {{"package-type", "tar"}, {"skip-signing", "true"}}},
      {"the envelope's work folder, as the project's .metadata is copied into it",
       outside / "img.tar",
       descriptor("    rootfs: rootfs.tar\n"),
       "notes",
       {{"package-type", "tar"}, {"skip-signing", "true"}},
       true},
      {"the work folder of the layers",
       outside / "img.tar",
       descriptor("    rootfs: rootfs.tar\n"),
       stamped,
       {{"layers", "true"}, {"skip-signing", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir project, tmp;
    if (!c.yaml.empty()) project.write("package.yaml", c.yaml);
    if (c.metadata) project.write(".metadata/notes", "about the app");
    // Taken after the set-up, so the user's own package.yaml and .metadata belong to what must
    // survive.
    const auto before = Tree(project.path());
    // The callable runs in a process of its own, whose wait status comes back here. TMPDIR is set
    // inside it, so the environment of the test process stays as it was.
    int status = fixtures::EndAtTempName(c.made, [&] {
      ::setenv("TMPDIR", tmp.path().c_str(), 1);
      // The result of the run is dropped because the signal is expected to end the process before
      // the run returns. If it does return, the status check below fails.
      LogCapture log;
      (void)run({c.input, project.path()}, c.flags);
    });
    // Cleaning up must not swallow the signal: the process still has to die of SIGTERM, so that
    // its parent sees how it ended.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(Tree(project.path()), before);
    // Covers both kinds of row: the user's text is unchanged, or, where yaml is empty, no
    // generated file is there to be read.
    EXPECT_EQ(ReadAll(project / "package.yaml"), c.yaml);
    EXPECT_EQ(Tree(tmp.path()), std::vector<std::string>{});
  }
}

// The argument is no file, so the image is inspected and then fetched from the daemon. Without a
// descriptor one is generated, with app taken from "app:1.0" as the name and rootfs.tar as the
// root file system.
TEST_F(DockerPackageTest, ImageNameSavedThroughTheDaemon) {
  auto img = SmallImage();
  DaemonReply saved;
  saved.contentType = "application/x-tar";
  // The comma expression makes sure that sync() has run before the entries are read.
  saved.body = fixtures::TarBytes((img.sync(), img.entries));
  daemon->On(
      "GET", "/images/app:1.0/json",
      DaemonReply::Json(200, R"({"RepoTags":["app:1.0"],"Architecture":"amd64","Config":{"Cmd":["/bin/app"]}})"));
  daemon->On("GET", "/images/get*", saved);
  TestDir project, scratch;
  LogCapture log;

  util::Error err = run({"app:1.0", project.path()}, {{"skip-envelope-pkg", "true"}});

  ASSERT_FALSE(err) << err.Text() << log.all();
  EXPECT_EQ(Tree(project.path()), (std::vector<std::string>{".package.metadata", "package.tar", "package.yaml"}));
  EXPECT_EQ(artifacts(project / "package.tar", scratch), std::vector<std::string>{"rootfs.tar"});
  // The saved archive is packed byte for byte as the daemon sent it.
  EXPECT_EQ(fixtures::Sha256sum(InnerMember(project / "package.tar", "rootfs.tar", scratch)),
            fixtures::Sha256sum(saved.body));
  auto yaml = YAML::LoadFile(project / "package.yaml");
  EXPECT_EQ(yaml["app"]["startup"]["rootfs"].as<std::string>(), "rootfs.tar");
  EXPECT_EQ(yaml["app"]["type"].as<std::string>(), "docker");
  EXPECT_EQ(yaml["info"]["name"].as<std::string>(), "app");
  auto meta = nlohmann::json::parse(ReadAll(project / ".package.metadata"));
  // The whole object is compared, so a further key would fail too. "app:1.0" is split into name
  // and tag, whereas an archive on disk is recorded by its path.
  EXPECT_EQ(meta["dockerInfo"], (nlohmann::json{{"name", "app"}, {"tag", "1.0"}}));
  // Exactly one download: saving an image can be large, so it must not be fetched twice.
  EXPECT_EQ(daemon->Count("GET", "/images/get"), 1u);
}

// A refusal (here: a project whose .package.metadata cannot be read) still undoes the run: the
// archive has its own name again and no working file is left.
TEST_F(DockerPackageTest, ARefusalUndoesTheRun) {
  // Inside the project the archive is renamed for the run and must be renamed back; outside, a
  // copy is made in the project and must be removed.
  for (bool inProject : {true, false}) {
    SCOPED_TRACE(inProject ? "archive in the project" : "archive outside");
    TestDir project, outside;
    std::string archive = inProject ? project / "img.tar" : outside / "img.tar";
    ASSERT_TRUE(SmallImage().write(archive));
    project.write("package.yaml", descriptor("    rootfs: rootfs.tar\n"));
    project.write(".package.metadata", "{not json");
    const std::string before = ReadAll(archive);
    // Kept for the last check: even a refused run has to leave the process in the folder it
    // started from, or later relative paths would resolve elsewhere.
    auto cwd = util::Getwd();
    LogCapture log;
    util::Error err = run({archive, project.path()}, {{"skip-envelope-pkg", "true"}, {"package-type", "tar"}});
    EXPECT_TRUE(err.Is<logging::Refused>()) << err.Text();
    EXPECT_EQ(logging::ExitStatusOf(err), 1);
    std::vector<std::string> left = {".package.metadata", "package.yaml"};
    // Inserted second to keep the order of the listing: .package.metadata, img.tar, package.yaml.
    if (inProject) left.insert(left.begin() + 1, "img.tar");
    EXPECT_EQ(Tree(project.path()), left);
    EXPECT_EQ(fixtures::Sha256sum(ReadAll(archive)), fixtures::Sha256sum(before));
    EXPECT_EQ(*util::Getwd(), *cwd);
  }
}

// The project's .package.metadata is taken as the package root takes its files on every road:
// a link that leads out of the project, whichever way, is refused by name before what it leads
// to is read, and the project keeps its link and descriptor; a link to a file inside is read.
TEST_F(DockerPackageTest, ALinkedPackageMetadataIsRefusedUnreadUnlessItLeadsToAFileInside) {
  TestDir outside;
  // A marker that can only come from the outside file, so finding it in the log proves that the
  // file was read.
  const std::string SECRET = R"({"token":"OUTSIDE-SECRET"})";
  outside.write("meta.json", SECRET);
  ASSERT_TRUE(SmallImage().write(outside / "img.tar"));
  struct Link {
    const char* name;
    std::string target;
    bool refused;
  };
  // The relative path counts on the two temporary folders being siblings. chain.json lies in the
  // project but is itself a link to the outside file, so looking at the first target alone would
  // not be enough to refuse it.
  const std::vector<Link> links = {
      {"an absolute path outside", outside / "meta.json", true},
      {"a path out of the project", "../" + util::BaseName(outside.path()) + "/meta.json", true},
      {"a link that leads outside", "chain.json", true},
      {"a file inside", "own.json", false},
  };
  struct Road {
    const char* name;
    std::map<std::string, std::string> flags;
  };
  // Each set of flags brings the run to the metadata by another route. Crossed with the four links
  // this gives twelve runs, each in a new project.
  const std::vector<Road> roads = {
      {"envelope", {{"package-type", "tar"}, {"skip-signing", "true"}}},
      {"merge", {{"package-type", "tar"}, {"skip-envelope-pkg", "true"}, {"descriptor-merge", "true"}}},
      {"layers", {{"layers", "true"}, {"skip-signing", "true"}}},
  };
  for (const auto& road : roads) {
    for (const auto& link : links) {
      SCOPED_TRACE(std::string(road.name) + ", " + link.name);
      TestDir project;
      const std::string yaml = descriptor("    rootfs: rootfs.tar\n");
      project.write("package.yaml", yaml);
      project.write("own.json", R"({"own":"<kept>"})");
      ASSERT_EQ(::symlink((outside / "meta.json").c_str(), (project / "chain.json").c_str()), 0);
      ASSERT_EQ(::symlink(link.target.c_str(), (project / ".package.metadata").c_str()), 0);
      const auto before = Tree(project.path());
      LogCapture log;

      util::Error err = run({outside / "img.tar", project.path()}, road.flags);

      // Checked before the rows part, so it holds for the refused links and for the accepted one
      // alike.
      EXPECT_EQ(log.all().find("OUTSIDE-SECRET"), std::string::npos) << log.all();
      EXPECT_EQ(ReadAll(outside / "meta.json"), SECRET);
      if (!link.refused) {
        ASSERT_FALSE(err) << err.Text() << log.all();
        // Compared after parsing, because JSON may write the angle brackets as escapes; either
        // spelling gives "<kept>".
        EXPECT_EQ(nlohmann::json::parse(ReadAll(project / ".package.metadata"))["own"], "<kept>");
        continue;
      }
      EXPECT_TRUE(err.Is<logging::Refused>()) << err.Text() << log.all();
      EXPECT_EQ(logging::ExitStatusOf(err), 1);
      // The message quotes the target as the link holds it, not resolved: for chain.json it ends
      // in "chain.json", without giving the outside path.
      const std::string line = "Error: .package.metadata is a link to " + link.target;
      // rfind with position 0 tests for a prefix, so the message may go on after the target.
      EXPECT_EQ(err.Text().rfind(line, 0), 0u) << err.Text();
      EXPECT_NE(log.all().find(line), std::string::npos) << log.all();
      EXPECT_EQ(Tree(project.path()), before);
      // readlink adds no terminating zero. The zeroed buffer, with one byte held back from the
      // call, keeps text a valid string for the comparison below.
      char text[4096] = {};
      EXPECT_EQ(::readlink((project / ".package.metadata").c_str(), text, sizeof text - 1),
                static_cast<ssize_t>(link.target.size()));
      EXPECT_EQ(text, link.target);
      EXPECT_EQ(ReadAll(project / "package.yaml"), yaml);
    }
  }
}

// A refusal deep in the run is the run's last word: no step on the way back adds a line, and
// the run's own files go.
TEST_F(DockerPackageTest, ARefusedDescriptorIsTheLastLine) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> flags;
    std::string line;  // the refusal's line, the last one
  };
  const std::string parse = "the descriptor is not valid YAML: line 2: end of sequence flow not found";
  // The same parse error is reached by two loaders: the validating one puts its own words in
  // front, and with validation skipped the bare parser text is the last line.
  const std::vector<Case> cases = {
      {"validated", {}, "Failed to unmarshal the package descriptor file, " + parse},
      {"loaded without validation", {{"skip-schema-validation", "true"}}, parse},
      {"as layers", {{"layers", "true"}}, "Failed to unmarshal the package descriptor file, " + parse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir project, outside;
    ASSERT_TRUE(SmallImage().write(outside / "img.tar"));
    project.write("package.yaml", "app: [unclosed\n");
    LogCapture log;
    std::map<std::string, std::string> flags = c.flags;
    // No key is set up here, so signing is switched off to let the descriptor be the only thing
    // that can fail.
    flags["skip-signing"] = "true";

    util::Error err = run({outside / "img.tar", project.path()}, flags);

    EXPECT_TRUE(err.Is<logging::Refused>()) << err.Text();
    // Must stop the test when nothing was logged, since back() on an empty vector is undefined.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back(), c.line) << log.all();
    EXPECT_FALSE(log.success());
    EXPECT_EQ(Tree(project.path()), std::vector<std::string>{"package.yaml"});
  }
}

TEST_F(DockerPackageTest, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> flags;
    std::string error;
    std::string element;  // the report element's message; empty: none
  };
  // One project serves all the rows, which works because each row must leave it empty for the
  // next.
  TestDir project;
  std::vector<Case> cases = {
      {"no project directory",
       {"app:1", project / "missing"},
       {},
       "Invalid source directory, " + project / "missing",
       "Invalid source directory"},
      {"an unknown package type",
       {"app:1", project.path()},
       {{"package-type", "zip"}},
       "Please enter a valid package type ([ext4 iso ext2 ext3 tar])",
       ""},
      {"an archive that is not there",
       {project / "none.tgz", project.path()},
       {},
       "File " + project / "none.tgz" + " not found",
       "Tarball " + project / "none.tgz" + " not found"},
      {"a package name with a folder",
       {"app:1", project.path()},
       {{"name", "../out"}},
       "Invalid package name \"../out\": the name must be a plain file name, without \"/\" and not \".\" or \"..\"",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    util::Error err = run(c.args, c.flags);
    EXPECT_EQ(err ? err.Text() : "", c.error);
    auto details = logging::Log().NewEntry()->Details;
    // Some refusals only return an error, others also add an element to the report; an empty
    // element stands for the first kind and demands that the report has none.
    if (c.element.empty()) {
      EXPECT_TRUE(details.empty());
    } else {
      ASSERT_EQ(details.size(), 1u);
      EXPECT_EQ(details[0]->Messages[0]["error"], c.element);
      EXPECT_EQ(details[0]->Code, logging::ErrorDescToCode("FileNotFoundError"));
    }
    EXPECT_TRUE(Tree(project.path()).empty());
    // The image name in these rows is plausible, so an empty request list shows that the arguments
    // were checked before the daemon was asked.
    EXPECT_TRUE(daemon->Requests().empty());
  }

  // A package in the project under the output's name would be overwritten by the new one.
  ASSERT_TRUE(fixtures::WriteTar(project / "package.tar", {fixtures::File("package.yaml", descriptor(""))}));
  const std::string before = ReadAll(project / "package.tar");
  LogCapture log;
  // No name is given, so the output would be the default package.tar in the project, which is the
  // input itself.
  util::Error err = run({project / "package.tar", project.path()}, {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("would replace the input package"), std::string::npos) << err.Text();
  EXPECT_EQ(Tree(project.path()), std::vector<std::string>{"package.tar"});
  EXPECT_EQ(ReadAll(project / "package.tar"), before);
}

}  // namespace
}  // namespace zarn::docker
