/*
 * Builds application packages as tar files on disk, runs ExtractFilesFromZarnPackage on them and
 * checks the project folder it leaves behind. A PackageSpec says which parts a package has, and
 * writePackage turns it into one tar with the inner artifacts archive nested in it. The tests then
 * compare the resulting tree, the reported copies, the loaded descriptor and the error. The table
 * test uses one project folder for its cases, so it empties that folder and the package folder
 * before each run. The second test covers a descriptor that cannot be parsed.
 */
#include <gtest/gtest.h>

#include "docker/layered/layered_packaging.hpp"
#include "layered_fixture.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"

namespace zarn::docker::testing {
namespace {

using fixtures::Member;
using fixtures::Symlink;
using nlohmann::json;

// An application package as the builder lays it out, with parts left out or changed.
struct PackageSpec {
  // Goes with artifactMembers below: the default descriptor names rootfs.tar, which is the first
  // member there. A case that changes one of the two breaks the pair unless it changes the other
  // as well.
  std::string descriptor = DescriptorYaml();
  Member descriptorMember;  // replaces the descriptor when named
  bool config = true;
  bool metadataFile = true;
  std::vector<Member> metadataDir = {fixtures::Dir(".metadata/"), File(".metadata/info", "from package")};
  bool artifacts = true;  // false: the application files lie loose ("skip-compression")
  std::vector<Member> artifactMembers = {File("rootfs.tar", "image bytes"), File("app.txt", "app")};
};

class PackageInputTest : public LayeredTest {
 protected:
  // Writes the outer tar below the work folder and returns its path. The inner archive is written
  // as a file first, because its finished bytes become a single member of the outer tar. A later
  // call writes to the same paths, so a package has to be used before the next one is built.
  std::string writePackage(const PackageSpec& spec) {
    std::vector<Member> outer;
    // A default Member has an empty name, so the descriptor text is used unless a case supplies a
    // whole member, such as a link called package.yaml.
    if (!spec.descriptorMember.name.empty()) {
      outer.push_back(spec.descriptorMember);
    } else {
      outer.push_back(File("package.yaml", spec.descriptor));
    }
    if (spec.config) outer.push_back(File("package_config.ini", "[app]\nk = v\n"));
    if (spec.metadataFile) outer.push_back(File(".package.metadata", R"({"packageInfo":{"appType":"docker"}})"));
    outer.insert(outer.end(), spec.metadataDir.begin(), spec.metadataDir.end());
    if (spec.artifacts) {
      std::string inner = work / "artifacts.tar.gz";
      EXPECT_TRUE(fixtures::WriteTar(inner, spec.artifactMembers));
      outer.push_back(File("artifacts.tar.gz", ReadAll(inner)));
      outer.push_back(File("artifacts.mf", "SHA256(artifacts.tar.gz)= 00\n"));
    } else {
      // Here the same files become direct members of the outer tar, so there is no
      // artifacts.tar.gz for the extraction to find.
      outer.insert(outer.end(), spec.artifactMembers.begin(), spec.artifactMembers.end());
    }
    outer.push_back(File("package.mf", "SHA256(package.yaml)= 00\n"));
    std::string pkg = work / "in/app.tar";
    ::mkdir((work / "in").c_str(), 0755);
    EXPECT_TRUE(fixtures::WriteTar(pkg, outer));
    return pkg;
  }
};

TEST_F(PackageInputTest, PreparesTheProjectFromAPackage) {
  const std::string own = DescriptorYaml("    rootfs: own.tar\n");
  const int64_t notFound = logging::ErrorDescToCode("FileNotFoundError");
  const int64_t copyError = logging::ErrorDescToCode("FileCopyError");
  struct Case {
    const char* what;
    PackageSpec spec;
    std::map<std::string, std::string> projectBefore;
    std::string error;  // empty: success
    int64_t code;       // the element's code and message, on failure
    std::string message;
    std::map<std::string, std::string> projectAfter;  // every entry and its bytes ("<dir>")
    std::vector<std::string> copied;                  // on success
    std::string rootfs;                               // the loaded descriptor's, on success
    std::string names = "";                           // what the error must name
  };
  PackageSpec plain;
  PackageSpec bare;
  bare.config = false;
  bare.metadataFile = false;
  bare.metadataDir = {};
  // The link alias stays inside .metadata, and the expected tree holds .metadata/alias with the
  // bytes of info: such a link is followed, not refused.
  PackageSpec withOwn = plain;
  withOwn.artifactMembers.push_back(File("own.tar", "own image"));
  withOwn.metadataDir.push_back(Symlink(".metadata/alias", "info"));
  PackageSpec loose = plain;
  loose.artifacts = false;
  PackageSpec missing = plain;
  missing.descriptor = DescriptorYaml("    rootfs: missing.tar\n");
  PackageSpec unnamed = plain;
  // With no rootfs line the name is empty, which is why the expected error ends in a blank with
  // nothing after it.
  unnamed.descriptor = DescriptorYaml("");
  PackageSpec linkedRootfs = plain;
  linkedRootfs.artifactMembers = {Symlink("rootfs.tar", "/etc/hostname")};
  PackageSpec linkedMetadata = plain;
  linkedMetadata.metadataDir.push_back(Symlink(".metadata/host", "/etc/hostname"));
  PackageSpec linkedDescriptor = plain;
  linkedDescriptor.descriptorMember = Symlink("package.yaml", "/etc/hostname");

  // What stays in the project when the run fails after .metadata was copied: that folder remains,
  // while the copied package.yaml, package_config.ini and .package.metadata are gone.
  const std::map<std::string, std::string> copiedMeta = {{".metadata", "<dir>"}, {".metadata/info", "from package"}};
  // Merges two expected trees; on a shared key the second one wins. In the first case package.yaml
  // from packageFiles is thus replaced by the project's own text. The first map is taken by value,
  // so the shared constants stay unchanged.
  auto with = [](std::map<std::string, std::string> a, const std::map<std::string, std::string>& b) {
    for (const auto& [k, v] : b) a[k] = v;
    return a;
  };
  const std::map<std::string, std::string> packageFiles = {
      {"package.yaml", DescriptorYaml()},
      {"package_config.ini", "[app]\nk = v\n"},
      {".package.metadata", R"({"packageInfo":{"appType":"docker"}})"}};

  // In the first case the package's descriptor names rootfs.tar but the project's names own.tar.
  // The result is own.tar, and package.yaml is missing from the copied list, because the project's
  // file is kept and decides.
  std::vector<Case> cases = {
      {"a project with its own package.yaml, whose root file system is taken",
       withOwn,
       {{"package.yaml", own}},
       "",
       0,
       "",
       with(with(packageFiles, copiedMeta),
            {{"package.yaml", own}, {"own.tar", "own image"}, {".metadata/alias", "from package"}}),
       {"package_config.ini", ".package.metadata"},
       "own.tar"},
      {"a package without configuration, metadata or .metadata",
       bare,
       {},
       "",
       0,
       "",
       {{"package.yaml", DescriptorYaml()}, {"rootfs.tar", "image bytes"}},
       {"package.yaml"},
       "rootfs.tar"},
      {"a project with its own .metadata keeps it",
       plain,
       {{".metadata/mine", "mine"}},
       "",
       0,
       "",
       with(packageFiles, {{".metadata", "<dir>"}, {".metadata/mine", "mine"}, {"rootfs.tar", "image bytes"}}),
       {"package.yaml", "package_config.ini", ".package.metadata"},
       "rootfs.tar"},
      {"a package built with skip-compression",
       loose,
       {},
       "Failed to find artifacts.tar.gz in Zarn package",
       notFound,
       "Failed to find artifacts.tar.gz in Zarn package",
       copiedMeta,
       {},
       ""},
      {"a root file system missing from the inner archive",
       missing,
       {},
       "Failed to extract rootfs from Zarn package missing.tar",
       notFound,
       "Failed to find rootfs file in Zarn package",
       copiedMeta,
       {},
       ""},
      {"an empty root-file-system name",
       unnamed,
       {},
       "Failed to extract rootfs from Zarn package ",
       notFound,
       "Failed to find rootfs file in Zarn package",
       copiedMeta,
       {},
       ""},
      {"a root file system that is a link",
       linkedRootfs,
       {},
       "Failed to extract rootfs from Zarn package rootfs.tar: not a regular file",
       notFound,
       "Failed to find rootfs file in Zarn package",
       copiedMeta,
       {},
       ""},
      {"a link in .metadata that leaves it",
       linkedMetadata,
       {},
       "Error: the link ",
       copyError,
       "Failed to copy .metadata dir from Zarn package",
       {},
       {},
       ""},
      {"a descriptor that is a link out of the package",
       linkedDescriptor,
       {},
       "Error: the link ",
       copyError,
       "Failed to copy package.yaml from Zarn package",
       {},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(util::RemoveContents(project()));
    EXPECT_FALSE(util::RemoveAll(work / "in"));
    logs().reset();
    for (const auto& [name, content] : c.projectBefore) write(name, content);
    std::string pkg = writePackage(c.spec);
    CommandDescriptor d;
    // A marker that shows whether the list was touched: a failure must leave it as it is, and a
    // success must replace it rather than append to it.
    std::vector<std::string> copied = {"untouched"};

    util::Error err = ExtractFilesFromZarnPackage(d, pkg, project(), &copied);

    EXPECT_TRUE(StampedLeftovers(project()).empty());
    std::map<std::string, std::string> after;
    EXPECT_FALSE(util::WalkTree(project(), [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
      // The folder itself has an empty rel and is left out. The whole tree is compared, so a file
      // too many fails a case just as a missing one does.
      if (!w.rel.empty())
        after[w.rel] = S_ISDIR(w.st.st_mode) ? "<dir>" : S_ISREG(w.st.st_mode) ? ReadAll(w.path) : "<link>";
      return util::WalkAction::Continue;
    }));
    EXPECT_EQ(after, c.projectAfter);
    if (c.error.empty()) {
      // ASSERT, because d.desc is dereferenced below; a failure here ends the whole test,
      // including the cases still to come.
      ASSERT_FALSE(err) << err.Text() << "\n" << logs().all();
      EXPECT_EQ(copied, c.copied);
      ASSERT_TRUE(d.desc);
      EXPECT_EQ(d.desc->AppText({"startup", "rootfs"}), c.rootfs);
      continue;
    }
    ASSERT_TRUE(err);
    // rfind with position 0 can match at the start only, so this is a prefix test. For the link
    // cases it leaves the remainder of the message, after "Error: the link ", uncompared.
    EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
    if (!c.names.empty()) {
      EXPECT_NE(err.Text().find(c.names), std::string::npos) << "the link is named: " << err.Text();
    }
    EXPECT_EQ(copied, std::vector<std::string>{"untouched"}) << "only a success reports copies";
    EXPECT_TRUE(hasElement(c.code, c.message)) << json(elements()).dump();
  }
}

// A package.yaml that is no YAML is a refusal while the descriptor is loaded; the copies made
// before go all the same, and so does the work folder.
TEST_F(PackageInputTest, ARefusalUndoesTheCopies) {
  PackageSpec spec;
  // The bracket opens a list that is never closed, so the copying succeeds and the parser is what
  // fails.
  spec.descriptor = "app: [\n";
  std::string pkg = writePackage(spec);
  CommandDescriptor d;
  // The list of copies is left out here; the call works without that argument.
  util::Error err = ExtractFilesFromZarnPackage(d, pkg, project());
  EXPECT_TRUE(err.Is<logging::Refused>()) << err.Text();
  EXPECT_EQ(logging::ExitStatusOf(err), 1);
  EXPECT_EQ(EntriesOf(project()), std::vector<std::string>{".metadata"}) << "only a copied .metadata stays";
}

}  // namespace
}  // namespace zarn::docker::testing
