/*
 * Runs GenerateEnvelopePackage on a small project and checks the archive it writes, what it leaves
 * in the project and how it fails. The tests fill the project through writeProject and, where the
 * folder must stay unchanged, compare a Snapshot from before the call with one from after it.
 * Finished envelopes are unpacked with the tar tool and their signatures checked with openssl, so
 * neither check relies on the packaging code. The fixture makes the project the working directory,
 * so "." can name it, and a test that moves elsewhere must return before tear-down compares the
 * directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docker/layered/layered_packaging.hpp"
#include "layered_fixture.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/builder/builder_fixture.hpp"
#include "packaging/package.hpp"

namespace zarn::docker::testing {
namespace {

using nlohmann::json;
using packaging::testing::Keys;
using packaging::testing::RunTool;
using packaging::testing::TarNames;

// The "mine" key is a marker: finding it in an envelope would mean that the project's file was
// copied in place of generated metadata.
const std::string PROJECT_METADATA = R"({"mine":true})";

class EnvelopeTest : public LayeredTest {
 protected:
  // The ASSERT needs a void function and leaves only this helper, so the calling test carries on
  // after a failed image write.
  void writeProject(bool full, const std::string& descriptor = DescriptorYaml()) {
    auto img = TwoLayerImage();
    ASSERT_TRUE(img.write(inProject("rootfs.tar")));
    write("package.yaml", descriptor);
    write(".package.metadata", PROJECT_METADATA);
    if (full) {
      write("package_config.ini", "[app]\nk = v\n");
      write(".metadata/info", "about");
    }
  }
  // The envelope unpacked (with its inner archive) into a fresh folder.
  std::string unpack(const std::string& envelope) {
    // One test unpacks several envelopes here. Without the removal, package.cert from the signed
    // case would still be present when the unsigned cases check that there is none.
    std::string x = work / "x";
    EXPECT_FALSE(util::RemoveAll(x));
    ::mkdir(x.c_str(), 0755);
    EXPECT_EQ(RunTool({"tar", "-xzf", envelope, "-C", x}).exitCode, 0);
    // Both archives land in the same folder, so the callers' checks need not know which of the two
    // holds a file such as layer_list.json.
    if (Present(x + "/artifacts.tar.gz")) {
      EXPECT_EQ(RunTool({"tar", "-xzf", x + "/artifacts.tar.gz", "-C", x}).exitCode, 0);
    }
    return x;
  }
};

TEST_F(EnvelopeTest, BuildsTheLayersPackageOfTheRootFileSystemBeside) {
  Keys keys(work);
  struct Case {
    const char* what;
    bool full;  // the project has package_config.ini and .metadata
    bool sign;
    bool skipSigning;
  };
  std::vector<Case> cases = {
      {"signed", true, true, false},
      {"no key and certificate", true, false, false},
      {"skip-signing with a key and certificate", true, true, true},
      {"a project without configuration or .metadata", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the contents go, because the project folder is the working directory and must survive
    // from case to case.
    EXPECT_FALSE(util::RemoveContents(project()));
    logs().reset();
    writeProject(c.full);
    auto before = Snapshot(project());
    CommandDescriptor d;

    util::Error err = GenerateEnvelopePackage(c.skipSigning, cm, d, ".", "rootfs.tar", c.sign ? keys.pkcs8 : "",
                                              c.sign ? keys.cert : "");
    ASSERT_FALSE(err) << err.Text() << "\n" << logs().all();

    EXPECT_EQ(logging::Log().GetLevel(), 6);
    EXPECT_FALSE(logs().has("Generating Zarn Layers")) << "the layered steps are not shown";
    EXPECT_TRUE(StampedLeftovers(project()).empty());
    const std::string envelope = inProject("envelope_package.tar.gz");
    ASSERT_TRUE(Present(envelope));
    auto after = Snapshot(project());
    // The envelope is the one addition allowed. With it taken out, comparing the maps catches
    // added, missing and altered entries alike, since file values are hashes of the contents.
    after.erase("envelope_package.tar.gz");
    EXPECT_EQ(after, before) << "nothing else in the project changes";

    std::string x = unpack(envelope);
    EXPECT_EQ(ReadAll(x + "/package.yaml"), DescriptorYaml());
    EXPECT_EQ(Present(x + "/package_config.ini"), c.full);
    EXPECT_EQ(Present(x + "/.metadata/info"), c.full);
    // With exceptions turned off, unreadable JSON gives a discarded value whose contains() is
    // false. The "mine" check would then pass by itself, and it is the "dockerInfo" check that
    // catches the bad file.
    json meta = json::parse(ReadAll(x + "/.package.metadata"), nullptr, false);
    EXPECT_FALSE(meta.contains("mine")) << "the project's own metadata file is not used";
    EXPECT_TRUE(meta.contains("dockerInfo"));
    EXPECT_TRUE(Present(x + "/layer_list.json"));
    EXPECT_FALSE(Present(x + "/rootfs.tar")) << "no root file system travels";
    // The third case passes a key and a certificate but also skipSigning, so true && !true gives
    // false and package.cert must be absent. Unsigned cases end here, and the rest needs a
    // signature.
    const bool isSigned = c.sign && !c.skipSigning;
    ASSERT_EQ(Present(x + "/package.cert"), isSigned);
    if (!isSigned) continue;
    std::string certFile = ReadAll(x + "/package.cert");
    std::string first = certFile.substr(0, certFile.find('\n'));
    ASSERT_EQ(first.rfind("SHA256(package.mf)= ", 0), 0u);
    // The prefix checked above is 20 characters long, so what follows is the signature in hex. The
    // loop turns each pair of digits into one byte, "4f1d" becoming 0x4f and 0x1d, because openssl
    // reads the signature as raw bytes.
    std::string hex = first.substr(20), sig;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      sig.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    work.write("sig.bin", sig);
    auto v =
        RunTool({"openssl", "dgst", "-sha256", "-verify", keys.pub, "-signature", work / "sig.bin", x + "/package.mf"});
    EXPECT_EQ(v.out, "Verified OK\n") << v.err;

    // The package builder carries the envelope at the root of the application package.
    packaging::GenerateArgs a;
    // The envelope is still in the project folder at this point, and d.desc is the descriptor left
    // by the envelope call. The builder must therefore pick up the envelope without its being
    // named in includeFileList.
    a.sourceFolder = project();
    a.includeFileList = {"rootfs.tar"};
    a.excludeFileList = packaging::DefaultExcludeFiles();
    a.excludeDirList = packaging::DefaultExcludeDirs();
    a.skipValidation = true;
    a.descriptor = d.desc;
    auto pkg = packaging::GenerateZarnPackage(a);
    ASSERT_TRUE(pkg.ok()) << pkg.error().Text();
    auto names = TarNames(*pkg);
    EXPECT_NE(std::find(names.begin(), names.end(), "envelope_package.tar.gz"), names.end());
  }
}

TEST_F(EnvelopeTest, AFailedBuildRestoresTheLevelAndLeavesNothing) {
  // The error field is compared with the start of the returned text. The message may turn up
  // either in the log or as the error of a report element, and one of the two is enough.
  struct Case {
    const char* what;
    std::string descriptor;
    std::string rootfs;
    std::string error;
    std::string message;  // an element's, or an error line
  };
  std::vector<Case> cases = {
      {"a missing root file system", DescriptorYaml(), "other.tar", "Error: ", "Failed to copy rootfs to tmp dir"},
      {"the layered steps refuse the descriptor", DescriptorYaml("    rootfs: rootfs.tar\n", "lxc"), "rootfs.tar",
       "Incompatible app type in package descriptor yaml file", "Error while retrieving layers from docker image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(util::RemoveContents(project()));
    logs().reset();
    writeProject(true, c.descriptor);
    auto before = Snapshot(project());
    CommandDescriptor d;

    util::Error err = GenerateEnvelopePackage(false, cm, d, ".", c.rootfs, "", "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
    EXPECT_EQ(logging::Log().GetLevel(), 6);
    // Writing a line proves that debug output really works again, beyond the level number being
    // right.
    logging::Log().Debugln("a later debug line");
    EXPECT_TRUE(logs().has("a later debug line")) << "debug lines are shown again";
    bool said = logs().has(c.message);
    for (const auto& e : elements()) said = said || e["error"] == c.message;
    EXPECT_TRUE(said) << logs().all();
    EXPECT_EQ(Snapshot(project()), before) << "no work folder, envelope or layers are left";
  }
}

TEST_F(EnvelopeTest, AWorkingDirectoryThatCannotBeReturnedToFailsTheBuild) {
  writeProject(true);
  auto before = Snapshot(project());
  // A working directory whose name is longer than a path may be: getcwd() still finds it, but
  // chdir() back to it fails.
  const std::string top = work / "deep";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(::chdir(top.c_str()), 0);
  // Each name is 200 characters, within the usual limit for one name, but 25 of them with their
  // slashes add 25 * 201 = 5025 characters, past Linux's 4096 for a path. The folders are made and
  // entered one by one because the full path could not be passed to mkdir().
  const std::string part(200, 'd');
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdir(part.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(part.c_str()), 0);
  }
  CommandDescriptor d;

  // The project is given by its full path, since "." is now the deepest folder.
  util::Error err = GenerateEnvelopePackage(false, cm, d, project(), "rootfs.tar", "", "");

  // Returning comes before the checks on err: a failed ASSERT leaves the test at once, and
  // tear-down expects the project as working directory.
  ASSERT_EQ(::chdir(project().c_str()), 0);
  EXPECT_EQ(RunTool({"rm", "-rf", top}).exitCode, 0);
  ASSERT_TRUE(err);
  // Just the start is compared, and at most 200 characters are printed, because the path in
  // question is over 5000 characters long.
  EXPECT_EQ(err.Text().rfind("chdir " + top + "/", 0), 0u) << err.Text().substr(0, 200);
  bool said = false;
  for (const auto& e : elements())
    said = said || e["error"] == "Failed to change back to the original working directory";
  EXPECT_TRUE(said) << logs().all();
  EXPECT_EQ(Snapshot(project()), before) << "no work folder and no envelope are left";
}

// The envelope takes the project's package-root files as every package root does: a link is
// followed beneath the project to a regular file, and one that leads elsewhere is refused by name
// before what it leads to is read.
TEST_F(EnvelopeTest, ALinkAmongThePackageRootFilesBecomesTheFileItLeadsToOrIsRefused) {
  const std::string OUTSIDE = "OUTSIDE-SECRET\n";
  work.write("outside.ini", OUTSIDE);
  const std::string CONFIG = "[app]\nk = v\n";
  struct Case {
    std::string name, link, target;
    bool refused;
  };
  // Relative targets count from the folder of the link. "../real.ini" from .metadata/info is
  // therefore still in the project, while "../outside.ini" from package_config.ini is one level
  // above it. alias.ini leads to a regular file in the project, yet is refused for being a link
  // itself.
  const std::vector<Case> cases = {
      {"configuration to a file beside it", "package_config.ini", "real.ini", false},
      {"a metadata file out of its folder", ".metadata/info", "../real.ini", false},
      {"configuration out of the project", "package_config.ini", "../outside.ini", true},
      {"configuration to an absolute path outside", "package_config.ini", work / "outside.ini", true},
      {"configuration to a link", "package_config.ini", "alias.ini", true},
      {"configuration to a folder", "package_config.ini", "conf", true},
      {"a metadata file out of the project", ".metadata/info", work / "outside.ini", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(util::RemoveContents(project()));
    logs().reset();
    // The short project has neither package_config.ini nor .metadata/info, which leaves both names
    // free: symlink() fails on a name that exists. Writing .metadata/keep below provides the
    // folder for the second link.
    writeProject(false);
    write("real.ini", CONFIG);
    write(".metadata/keep", "k");
    ::mkdir(inProject("conf").c_str(), 0755);
    ASSERT_EQ(::symlink("real.ini", inProject("alias.ini").c_str()), 0);
    ASSERT_EQ(::symlink(c.target.c_str(), inProject(c.link).c_str()), 0);
    CommandDescriptor d;

    util::Error err = GenerateEnvelopePackage(false, cm, d, ".", "rootfs.tar", "", "");

    const std::string envelope = inProject("envelope_package.tar.gz");
    EXPECT_EQ(logs().all().find("OUTSIDE-SECRET"), std::string::npos) << logs().all();
    EXPECT_TRUE(StampedLeftovers(project()).empty());
    if (!c.refused) {
      ASSERT_FALSE(err) << err.Text() << "\n" << logs().all();
      std::string x = unpack(envelope);
      struct stat st {};
      // lstat() does not follow links, so a link packed as a link would fail the check.
      ASSERT_EQ(::lstat((x + "/" + c.link).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "a regular file in the envelope";
      EXPECT_EQ(ReadAll(x + "/" + c.link), CONFIG);
      continue;
    }
    EXPECT_TRUE(err.Is<logging::Refused>()) << err.Text();
    EXPECT_EQ(logging::ExitStatusOf(err), 1);
    const std::string line = "Error: " + c.link + " is a link to " + c.target;
    EXPECT_NE(err.Text().find(line), std::string::npos) << err.Text();
    EXPECT_NE(logs().all().find(line), std::string::npos) << logs().all();
    EXPECT_FALSE(Present(envelope));
  }
}

}  // namespace
}  // namespace zarn::docker::testing
