/*
 * Runs the packaging code against real project folders: the rootfs check, the package command, the
 * layers package, the re-signing of an envelope and the rule for linked descriptors. The tests lay
 * out files under the fixture's work folder, run the code from inside the project, on its path, or
 * until a signal ends it, and then judge the error text, the archive members and what is left on
 * disk. Many error texts are compared whole, so rewording a message means changing it here too.
 * Tests that loop over case tables on the same project path remove the folder first, because a
 * file left by one case would change the result of the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "builder_fixture.hpp"
#include "config/config_manager.hpp"
#include "dispatch/command_map.hpp"
#include "fixtures/end_at_temp_name.hpp"
#include "logging/outcome.hpp"
#include "packaging/handlers.hpp"
#include "packaging/layers_package.hpp"
#include "packaging/package.hpp"
#include "packaging/package_command.hpp"
#include "util/archive.hpp"
#include "util/checksum.hpp"
#include "util/exists.hpp"

namespace zarn::packaging {
namespace {

using testing::BuilderTest;
using testing::Keys;
using testing::MINIMAL_YAML;
using testing::ReadAll;
using testing::RunTool;
using testing::TarNames;

// The app argument is pasted right below "app:", so it has to arrive indented by two spaces and
// end in a newline. "  type: docker\n" becomes the member type of app, while the same text without
// the indent would be a new top-level key and leave app null.
std::string appYaml(const std::string& app) {
  return "descriptor-schema-version: \"2.10\"\ninfo:\n  name: t\n  version: \"1\"\napp:\n" + app;
}

// Walks ValidateRootfs through the app types and through malformed descriptors. Success is
// compared as text too: an Error that holds nothing gives "" from Text(), so one comparison serves
// passing and failing cases alike.
TEST_F(BuilderTest, RootfsCheck) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string error;  // "" passes
  };
  std::vector<Case> cases = {
      {"paas passes", {{"package.yaml", MINIMAL_YAML}}, ""},
      {"cartridge passes", {{"cartridge.yaml", "x: 1\n"}}, ""},
      {"no descriptor", {{"app.py", ""}}, "Failed to find package descriptor file"},
      {"docker without rootfs file",
       {{"package.yaml", appYaml("  type: docker\n  startup:\n    rootfs: rootfs.tar\n")}},
       "Rootfs file doesn't exist in the package directory: rootfs.tar"},
      {"layered docker",
       {{"package.yaml", appYaml("  type: docker\n  startup:\n    rootfs: rootfs.tar\n")}, {"layer_list.json", "{}"}},
       ""},
      {"lxc with its rootfs",
       {{"package.yaml", appYaml("  type: lxc\n  startup:\n    rootfs: r.tar\n")}, {"r.tar", "x"}},
       ""},
      {"lxc without rootfs key",
       {{"package.yaml", appYaml("  type: lxc\n  startup:\n    target: /init\n")}},
       "Rootfs file is not mentioned in package.yaml"},
      {"startup not a map",
       {{"package.yaml", appYaml("  type: lxc\n  startup: 5\n")}},
       "Type Assertion failed for startup in package descriptor file. Please check package.yaml"},
      {"no startup",
       {{"package.yaml", appYaml("  type: vm\n")}},
       "Package descriptor file is missing startup component"},
      {"rootfs not a text",
       {{"package.yaml", appYaml("  type: lxc\n  startup:\n    rootfs: [a]\n")}},
       "Malformed startup section, rootfs needs to be a string"},
      {"vm bare file url",
       {{"package.yaml", appYaml("  type: vm\n  startup:\n    disks:\n      - file: file://\n")}},
       "Startup file doesn't exist in the package directory: file://"},
      {"vm longer file url",
       {{"package.yaml", appYaml("  type: vm\n  startup:\n    disks:\n      - file: file://disk.qcow2\n")}},
       ""},
      {"vm without disks",
       {{"package.yaml", appYaml("  type: vm\n  startup:\n    kernel: k\n")}},
       "Startup section does not contain disks"},
      {"app not a map",
       {{"package.yaml", appYaml("  - type\n")}},
       "Malformed app section in package descriptor file. Please check package.yaml"},
      // A YAML number or boolean is not text, even where a file of that name exists.
      {"type a boolean",
       {{"package.yaml", appYaml("  type: true\n")}},
       "Malformed app section, type needs to be a string. Please check package.yaml"},
      {"type a number",
       {{"package.yaml", appYaml("  type: 5\n")}},
       "Malformed app section, type needs to be a string. Please check package.yaml"},
      {"rootfs a number",
       {{"package.yaml", appYaml("  type: lxc\n  startup:\n    rootfs: 5\n")}, {"5", "fs"}},
       "Malformed startup section, rootfs needs to be a string"},
      {"rootfs quoted number",
       {{"package.yaml", appYaml("  type: lxc\n  startup:\n    rootfs: \"5\"\n")}, {"5", "fs"}},
       ""},
      {"disk file a number",
       {{"package.yaml", appYaml("  type: vm\n  startup:\n    disks:\n      - file: 5\n")}, {"5", "disk"}},
       "Malformed startup section, file needs to be a string"},
      {"disk file a text",
       {{"package.yaml", appYaml("  type: vm\n  startup:\n    disks:\n      - file: d.qcow2\n")}, {"d.qcow2", "d"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers would falsify later cases: with the package.yaml of the first case still there,
    // "no descriptor" would find one and not fail as expected.
    EXPECT_FALSE(util::RemoveAll(work / "project"));
    ::mkdir((work / "project").c_str(), 0755);
    project(c.files);
    // The check gets "." as its folder, so it has to run with the project as the working
    // directory.
    util::Error err = testing::InDir(work / "project", [] { return ValidateRootfs("."); });
    EXPECT_EQ(err.Text(), c.error);
  }
}

// A package.mf, a package.cert and an artifacts archive beside the descriptor are what an unpacked
// package looks like. The check is expected to unpack the archive in place and then remove it, so
// that a project with plain sources remains.
TEST_F(BuilderTest, RootfsCheckTurnsAnUnpackedPackageBackIntoAProject) {
  std::string src = project({{"package.yaml", MINIMAL_YAML}, {"package.mf", "m"}, {"package.cert", "c"}});
  {
    // The archive must be complete before the check reads it, hence the asserted Close(); the
    // block then drops the writer as well.
    auto w = util::TarWriter::CreateFile(src + "/artifacts.tar.gz");
    util::TarHeader h;
    h.name = "app.py";
    ASSERT_FALSE(util::WriteContentsToTar(**w, h, "print(1)"));
    ASSERT_FALSE((*w)->Close());
  }
  EXPECT_FALSE(testing::InDir(src, [] { return ValidateRootfs("."); }));
  EXPECT_EQ(ReadAll(src + "/app.py"), "print(1)");
  EXPECT_FALSE(util::Exists(src + "/artifacts.tar.gz"));

  // Now app.py from the first run and a README lie beside a new archive, so unpacking could mix
  // two sets of files. The archive's content is no valid gzip either, and the expected text shows
  // that the refusal over the extra files is what the user gets, not an unpacking error.
  work.write("project/README", "extra");
  work.write("project/artifacts.tar.gz", "x");
  util::Error err = testing::InDir(src, [] { return ValidateRootfs("."); });
  EXPECT_EQ(err.Text(),
            "Please remove artifacts.tar.gz if it is already extracted or extract it and remove unmanted files");
}

// Ended by a signal the moment the archive's put-aside name exists (an empty file, before the
// archive moves onto it), the check leaves the project as it was, and the next check passes.
TEST_F(BuilderTest, RootfsCheckEndedAsTheArchiveIsPutAsideLeavesTheProject) {
  std::string src = project({{"package.yaml", MINIMAL_YAML}});
  {
    auto w = util::TarWriter::CreateFile(src + "/artifacts.tar.gz");
    util::TarHeader h;
    h.name = "app.py";
    ASSERT_FALSE(util::WriteContentsToTar(**w, h, "print(1)"));
    ASSERT_FALSE((*w)->Close());
  }
  // Maps each path below the project to its content. Comparing two such maps catches a file that
  // was lost, added or changed; the project folder itself has an empty rel and is left out.
  auto entries = [&src] {
    std::map<std::string, std::string> out;
    EXPECT_FALSE(util::WalkTree(src, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
      if (!w.rel.empty()) out[w.rel] = ReadAll(w.path);
      return util::WalkAction::Continue;
    }));
    return out;
  };
  const auto before = entries();
  // The returned value is a wait status, which is why the WIFSIGNALED and WTERMSIG macros read it.
  // An ordinary exit, whether zero or not, fails the expectation, since then the signal did not
  // end the run.
  int status = fixtures::EndAtTempName(".artifacts.tar.gz.tmp-", [&src] { (void)ValidateRootfs(src); });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(entries(), before);
  // The project is not only unchanged but still usable: a second check finds the archive under its
  // own name and unpacks it.
  EXPECT_FALSE(testing::InDir(src, [] { return ValidateRootfs("."); }));
  EXPECT_EQ(ReadAll(src + "/app.py"), "print(1)");
}

// Ended by a signal the moment one of the packaging's private folders in TMPDIR exists (the
// staging folder, then the one the staged tree is put aside in), the run leaves nothing there
// and no package in the project.
TEST_F(BuilderTest, AnEndingSignalAsAFolderInTmpdirIsMadeLeavesNothingThere) {
  std::string src = project({{"package.yaml", MINIMAL_YAML}, {"app.py", "print(1)"}});
  // The number picks which folder with the "zarn-package-" prefix triggers the signal: 1 for the
  // first that appears, 2 for the second. Both rounds use the same project, which works only
  // because an ended run leaves no package.tar in it.
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth == 1 ? "the staging folder" : "the folder the staged tree is put aside in");
    int status = fixtures::EndAtTempName(
        "zarn-package-", [&src] { (void)GenerateZarnPackage(testing::DefaultArgs(src)); }, nth);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // Comparing with an empty list, instead of asking empty(), makes a failure print the names
    // that were left behind.
    EXPECT_EQ(tmpLeftovers(), std::vector<std::string>{});
    EXPECT_FALSE(util::Exists(src + "/package.tar"));
  }
}

// One PackageOptions object goes through three runs: a folder that doesn't exist, a plain file in
// place of a folder, and a good project. The first two must fail on the source directory, before
// any package is made.
TEST_F(BuilderTest, PackageCommand) {
  std::string src = project({{"package.yaml", MINIMAL_YAML}, {"app.py", "1"}});
  work.write("plain-file", "x");
  config::ConfigManager cfg;
  PackageOptions opts;
  opts.projectDir = work / "nope";
  util::Error missing = Package(opts, cfg);
  EXPECT_EQ(missing.Text(), "Invalid source directory " + work / "nope");
  opts.projectDir = work / "plain-file";
  EXPECT_TRUE(Package(opts, cfg)) << "a file cannot be changed into";

  opts.projectDir = src;
  opts.targz = true;
  opts.name = "app";
  EXPECT_FALSE(Package(opts, cfg));
  // The name "app" together with targz gives app.tar.gz inside the project folder. The descriptor
  // has to be the first member of the archive, not just one of them.
  auto names = TarNames(src + "/app.tar.gz");
  EXPECT_EQ(names.front(), "package.yaml");

  const auto& rows = Handlers();
  // Looks the row up by its key, so the order of the handler table doesn't matter. The command
  // must be usable with no device connected.
  auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.key == "package"; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->needs, dispatch::Needs::NoDevice);
}

// Builds a package from a layers folder in place of the project's own sources. The source folder
// is ".", yet the returned path is expected to be absolute, so the builder has to resolve it while
// the project is still the working directory.
TEST_F(BuilderTest, LayersPackageCarriesTheLayerList) {
  std::string src = project({{"package.yaml", MINIMAL_YAML}, {"package_config.ini", "c"}});
  work.write("layers/layer_list.json", R"({"layers":[]})");
  GenerateArgs a;
  a.sourceFolder = ".";
  a.skipValidation = true;
  auto out = testing::InDir(src, [&] { return GenerateZarnLayersPackage(a, work / "layers"); });
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, src + "/package.tar");
  std::string x = work / "x";
  ::mkdir(x.c_str(), 0755);
  RunTool({"tar", "-xf", *out, "-C", x});
  // The whole list is compared: the artifacts archive holds layer_list.json and nothing else,
  // while package_config.ini stays beside that archive at the top of the package.
  EXPECT_EQ(TarNames(x + "/artifacts.tar.gz"), std::vector<std::string>{"layer_list.json"});
  EXPECT_EQ(ReadAll(x + "/package_config.ini"), "c");
  EXPECT_TRUE(tmpLeftovers().empty());

  // At level 1 a fatal step doesn't end the process, so the failure comes back as a value and its
  // report can be read below.
  logging::Log().SetLevel(1);
  auto failed = testing::InDir(src, [&] { return GenerateZarnLayersPackage(a, work / "no-layers"); });
  EXPECT_FALSE(failed.ok());
  auto entry = logging::Log().NewEntry();
  ASSERT_FALSE(entry->Details.empty());
  EXPECT_EQ(entry->Details.back()->Messages.back()["error"], "Failed to copy layer list file");
}

// An envelope found in the project gets the project's current descriptor and a new signature
// before it is packed, and the outer package is signed as well.
TEST_F(BuilderTest, PackageReSignsAnEnvelopeWithTheProjectDescriptor) {
  Keys keys(work);
  // An envelope built earlier, with an older descriptor.
  std::string env = project({{"package.yaml", "old: descriptor\n"}, {"rootfs.tar", "fs"}});
  GenerateArgs e;
  e.sourceFolder = env;
  e.skipValidation = true;
  e.targz = true;
  e.pkgName = "envelope_package.tar.gz";
  ASSERT_TRUE(GenerateZarnPackage(e).ok());
  std::string envelope = ReadAll(env + "/envelope_package.tar.gz");
  // Both projects live at the same path, so the first is removed once the finished envelope is
  // held in memory. Otherwise its rootfs.tar would end up among the sources of the second.
  EXPECT_FALSE(util::RemoveAll(env));

  std::string src = project({{"package.yaml", MINIMAL_YAML}, {"app.py", "1"}});
  work.write("project/envelope_package.tar.gz", envelope);
  config::ConfigManager cfg;
  PackageOptions opts;
  opts.projectDir = src;
  opts.rsaKey = keys.pkcs1;
  opts.certificate = keys.cert;
  opts.skipValidation = true;
  ASSERT_FALSE(Package(opts, cfg));

  std::string x = work / "x";
  ::mkdir(x.c_str(), 0755);
  RunTool({"tar", "-xf", src + "/package.tar", "-C", x});
  std::string ex = work / "envelope";
  ::mkdir(ex.c_str(), 0755);
  ASSERT_EQ(RunTool({"tar", "-xzf", x + "/envelope_package.tar.gz", "-C", ex}).exitCode, 0);
  // The envelope was built with "old: descriptor", so finding MINIMAL_YAML here proves that the
  // descriptor was exchanged.
  EXPECT_EQ(ReadAll(ex + "/package.yaml"), MINIMAL_YAML);
  // rfind with position 0 can match only at the start, so this asks whether the certificate file
  // begins with the digest line of package.mf.
  EXPECT_EQ(ReadAll(ex + "/package.cert").rfind("SHA256(package.mf)= ", 0), 0u);
  EXPECT_NE(ReadAll(x + "/package.cert"), "") << "the package itself is signed too";
  // The packed envelope carries the new descriptor, so equal checksums mean that the copy in the
  // project folder was rewritten too. On a mismatch two digests are printed, not two archives.
  EXPECT_EQ(util::ComputeSHA256Checksum(ReadAll(src + "/envelope_package.tar.gz")),
            util::ComputeSHA256Checksum(ReadAll(x + "/envelope_package.tar.gz")));
}

// The descriptor is read as the package root takes its files: a link is followed beneath the
// project to a regular file, and one that leads elsewhere is refused by name before a byte of
// what it leads to is read; the refusal says why, and a link that leads nowhere is named too.
TEST_F(BuilderTest, ALinkedDescriptorIsRefusedBeforeItIsReadUnlessItLeadsToAFileInside) {
  const std::string OUTSIDE = "OUTSIDE-SECRET of another program\nsecond line\n";
  work.write("outside.txt", OUTSIDE);
  const std::string nowhere = " that leads to no regular file inside the project.";
  const std::string chain = " that leads through another link, and chains of links are refused.";
  struct Case {
    std::string name, target;
    std::string said;  // after "package.yaml is a link to <target>"; empty: not refused
  };
  const std::vector<Case> cases = {
      {"a file beside it", "real.yaml", ""},
      {"a file out of the project", "../outside.txt", nowhere},
      {"an absolute path outside", work / "outside.txt", nowhere},
      {"a link that leads outside", "alias.yaml", chain},
      {"a link to a file inside", "inner.yaml", chain},
      {"a link through a linked folder", "linked/real.yaml", chain},
      {"a folder", "conf", nowhere},
      {"nothing", "missing.yaml", " that leads to nothing"},
  };
  // A way by which a descriptor gets read. The link rule has to hold on all of them, so a new
  // entry point that loads descriptors belongs in this list.
  struct Road {
    std::string name;
    std::function<util::Error(const std::string& src)> run;
  };
  // Gives back a runner for the package command. The inner lambda copies the flag, because the
  // outer parameter is gone by the time the runner is called.
  auto command = [](bool skipValidation) {
    return [skipValidation](const std::string& src) {
      config::ConfigManager cfg;
      PackageOptions o;
      o.projectDir = src;
      o.skipValidation = skipValidation;
      return Package(o, cfg);
    };
  };
  const std::vector<Road> roads = {
      {"package command", command(false)},
      {"package command without validation", command(true)},
      {"builder with validation",
       [](const std::string& src) {
         GenerateArgs a = testing::DefaultArgs(src);
         a.skipValidation = false;
         return GenerateZarnPackage(a).error();
       }},
      {"descriptor load", [](const std::string& src) { return GetPackageDescriptor(src).error(); }},
  };
  // Eight link targets times four roads make 32 runs, and each gets a project built from nothing,
  // since a package.tar from an accepted run would break the checks of the next.
  for (const auto& c : cases) {
    for (const auto& road : roads) {
      SCOPED_TRACE(c.name + ", " + road.name);
      EXPECT_FALSE(util::RemoveAll(work / "project"));
      // These files are what the links lead to. alias.yaml points out of the project and
      // inner.yaml points to the good real.yaml, yet both are refused as targets, because a second
      // link is refused wherever it leads.
      std::string src = project({{"real.yaml", MINIMAL_YAML}, {"conf/real.yaml", MINIMAL_YAML}, {"app.py", "1"}});
      ASSERT_EQ(::symlink("../outside.txt", (src + "/alias.yaml").c_str()), 0);
      ASSERT_EQ(::symlink("real.yaml", (src + "/inner.yaml").c_str()), 0);
      // A link to a folder is no file to package: only where the case needs it.
      if (c.target.starts_with("linked/")) {
        ASSERT_EQ(::symlink("conf", (src + "/linked").c_str()), 0);
      }
      ASSERT_EQ(::symlink(c.target.c_str(), (src + "/package.yaml").c_str()), 0);
      const auto [err, status, out] = testing::RunAsEntryPoint([&] { return road.run(src); });
      // A parser that had read the outside file could quote its text in an error, so the output is
      // searched for the marker in that file's first line.
      EXPECT_EQ(out.find("OUTSIDE-SECRET"), std::string::npos) << out;
      if (c.said.empty()) {
        EXPECT_EQ(status, 0) << err.Text() << out;
        continue;
      }
      EXPECT_EQ(status, 1) << err.Text() << out;
      // For the target "conf" this gives "package.yaml is a link to conf that leads to no regular
      // file inside the project." It is searched for, not compared whole, so text around it is
      // allowed.
      const std::string line = "package.yaml is a link to " + c.target + c.said;
      EXPECT_NE(err.Text().find(line), std::string::npos) << err.Text();
      // A refusal prints its line where it is made; the dispatcher prints any other error.
      if (err.Is<logging::Refused>()) {
        EXPECT_NE(out.find(line), std::string::npos) << out;
      }
      EXPECT_FALSE(util::Exists(src + "/package.tar"));
      EXPECT_TRUE(tmpLeftovers().empty());
    }
  }
}

// "./package.yaml" and "dir/package.yaml" end in the right name but don't count, since the member
// name is compared as it stands. A foreign archive is a plain false, not an error, hence the
// assertion on ok() before the value is read.
TEST_F(BuilderTest, IsZarnPackageComparesWholeNames) {
  struct Case {
    std::string member;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"package.yaml", true}, {"cartridge.yaml", true}, {"./package.yaml", false}, {"dir/package.yaml", false}}) {
    SCOPED_TRACE(c.member);
    auto w = util::TarWriter::CreateFile(work / "p.tar");
    util::TarHeader h;
    h.name = c.member;
    ASSERT_FALSE(util::WriteContentsToTar(**w, h, "x"));
    ASSERT_FALSE((*w)->Close());
    auto r = IsZarnPackage(work / "p.tar");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace zarn::packaging
