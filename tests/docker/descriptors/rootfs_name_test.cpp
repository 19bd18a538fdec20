/*
 * Checks which rootfs names are accepted as lying inside a project directory, and how the name is
 * read from a descriptor. Each name goes both directly to CheckRootfsName and through
 * ReadRootfsName, and the two must agree.
 */
#include "docker/descriptors/rootfs_name.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/test_pki.hpp"

namespace zarn::docker {
namespace {

TEST(RootfsNameTest, NamesMustStayInsideTheProject) {
  fakes::TempDir project;
  fakes::TempDir outside;
  ASSERT_EQ(::mkdir(project.file("sub").c_str(), 0755), 0);
  // A directory link and, below, a file link that both lead out of the project: their names look
  // harmless, so only resolving them shows where they end.
  ASSERT_EQ(::symlink(outside.path().c_str(), project.file("out").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", project.file("sub/passwd.img").c_str()), 0);
  fakes::WriteTestFile(project.file("sub/rootfs.tar"), "x");

  struct Case {
    std::string name;
    bool accepted;
  };
  // The file and its directories need not exist yet, as new/dir/rootfs.ext4 shows. Empty, "." and
  // ".." parts are refused even where the path would stay inside, as in sub/../rootfs.img. The
  // explicit length 3 keeps the zero byte, at which a plain literal would end.
  std::vector<Case> cases = {
      {"rootfs.img", true},
      {"sub/rootfs.tar", true},
      {"new/dir/rootfs.ext4", true},
      {"../x.tar", false},
      {"/x.img", false},
      {"a/./b", false},
      {"./rootfs.img", false},
      {"sub/../rootfs.img", false},
      {"sub/..", false},
      {"a//b.img", false},
      {"sub/", false},
      {"out/rootfs.img", false},
      {"out/new/x.img", false},
      {"sub/passwd.img", false},
      {"out", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Error err = CheckRootfsName(c.name, project.path());
    EXPECT_EQ(!err, c.accepted) << err.Text();

    auto desc = packaging::ParseYaml("app: {startup: {rootfs: x}}").descriptor;
    ASSERT_TRUE(desc->SetAppText({"startup", "rootfs"}, c.name));
    auto read = ReadRootfsName(*desc, project.path());
    EXPECT_EQ(read.ok(), c.accepted);
    if (read.ok()) {
      EXPECT_EQ(*read, c.name);
    }
  }
}

// A missing, null or empty name reads as empty text without an error; only a member of the wrong
// kind fails.
TEST(RootfsNameTest, AbsentNamesAndMembersOfTheWrongKind) {
  struct Case {
    std::string yaml;
    bool ok;
  };
  std::vector<Case> cases = {
      {"", true},
      {"app: {}", true},
      {"app: {startup: {}}", true},
      {"app: {startup: {rootfs: }}", true},
      {"app: {startup: {rootfs: ''}}", true},
      {"app: 7", false},
      {"app: {startup: [rootfs.img]}", false},
      {"app: {startup: {rootfs: [rootfs.img]}}", false},
      {"app: {startup: {rootfs: {a: b}}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto parsed = packaging::ParseYaml(c.yaml);
    auto read = ReadRootfsName(*parsed.descriptor);
    ASSERT_EQ(read.ok(), c.ok) << read.error().Text();
    if (read.ok()) {
      EXPECT_EQ(*read, "");
    }
  }
}

}  // namespace
}  // namespace zarn::docker
