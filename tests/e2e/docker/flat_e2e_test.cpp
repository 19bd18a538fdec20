// Runs build/zarnctl docker package with flat ext types from an export archive, as a user would;
// the image inside the package is checked with e2fsck.
#include <gtest/gtest.h>

#include <cstdlib>

#include "docker/commands/commands_env.hpp"
#include "docker/flat/flat_env.hpp"
#include "../e2e_env.hpp"

namespace zarn {
namespace {

using docker::commandstest::RunTool;
using docker::commandstest::TestDir;
using docker::commandstest::Tree;

// Packages one generated file system as ext2, ext3 and ext4 and reads each resulting image back
// with e2fsck and debugfs; a second test puts a failing mkfs first on PATH and looks for its
// stderr text in the tool's output. The fixture writes the export archive outside the project
// before each test, and package() writes the descriptor for the wanted type before it starts the
// tool.
std::string descriptor(const std::string& type) {
  return "descriptor-schema-version: \"2.10\"\ninfo:\n  name: app\n  version: \"1.0\"\napp:\n  type: docker\n"
         "  cpuarch: x86_64\n  resources:\n    profile: c1.small\n  startup:\n    rootfs: rootfs." +
         type + "\n    target: /bin/app\n";
}

// A 2 MB file system of bytes that mkfs cannot leave out as holes.
std::vector<fixtures::Member> smallFileSystem() {
  std::string app(2000000, 'a');
  uint32_t seed = 1;
  for (auto& ch : app) {
    seed = seed * 1664525 + 1013904223;
    // The top byte of the wrapping 32-bit state is used because the low bits of such a generator
    // repeat quickly. Setting bit 0 rules out zero bytes: the first state, 1015568748, has top
    // byte 60, stored as 61.
    ch = static_cast<char>((seed >> 24) | 1);
  }
  auto members = docker::flattest::exportedFileSystem();
  members.push_back(fixtures::File("bin/app", app, 0755));
  return members;
}

class FlatE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write(".zarnctlcfg.yaml", e2e::CONFIGURED_USER, 0600);
    ::mkdir((home / "tmp").c_str(), 0700);
    ASSERT_TRUE(fixtures::WriteTar(outside / "export.tar", smallFileSystem()));
  }
  util::ProcessResult package(const std::string& type, const TestDir& project, const std::string& path = "") {
    project.write("package.yaml", descriptor(type));
    return e2e::RunZarnctl(
        home,
        {"docker", "package", "--skip-signing", "--docker-export", "-p", type, outside / "export.tar", project.path()},
        300, path);
  }
  TestDir home, outside;
};

TEST_F(FlatE2E, ExtImagesOfTheDefaultSizeHoldATwoMegabyteImage) {
  for (const std::string type : {"ext2", "ext3", "ext4"}) {
    SCOPED_TRACE(type);
    TestDir project, x;

    auto r = package(type, project);

    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Tree(project.path()), (std::vector<std::string>{".package.metadata", "package.tar", "package.yaml"}));
    ASSERT_EQ(RunTool({"tar", "-xf", project / "package.tar", "-C", x.path()}), "");
    ASSERT_EQ(RunTool({"tar", "-xzf", x / "artifacts.tar.gz", "-C", x.path()}), "");
    util::ProcessOptions o;
    // -f checks even a file system marked clean, and -n opens it read-only and answers no to
    // repairs, so exit code 0 means that nothing needed fixing.
    auto fsck = util::RunProcess({"e2fsck", "-fn", x / ("rootfs." + type)}, o);
    ASSERT_TRUE(fsck.ok());
    EXPECT_EQ(fsck->exitCode, 0) << fsck->out << fsck->err;
    EXPECT_EQ(docker::flattest::run({"debugfs", "-R", "cat /bin/app", x / ("rootfs." + type)}).size(), 2000000u);
    EXPECT_TRUE(Tree(home / "tmp").empty());
  }
}

TEST_F(FlatE2E, FailingMkfsShowsItsOwnWords) {
  TestDir project;
  docker::flattest::Wrappers w;
  // Only the first argument is matched: --help succeeds and -d fails with a usage message, while
  // other calls print two lines and exit 1, the failure looked for below.
  w.add("mkfs",
        "case \"$1\" in --help) exit 0 ;; -d) echo \"mkfs: option requires an argument -- 'd'\" >&2; exit 1 ;; esac\n"
        "echo 'mke2fs 1.47.0 (5-Feb-2023)' >&2\necho 'mkfs.ext4: Device size reported to be zero.' >&2\nexit 1");
  const char* path = std::getenv("PATH");

  // The wrapper's folder goes first to hide the system's mkfs; the old PATH follows so that other
  // tools are still found.
  auto r = package("ext4", project, w.dir() + ":" + (path ? path : ""));

  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Error occurred :  exit status 1: mke2fs 1.47.0 (5-Feb-2023)\n"
                       "mkfs.ext4: Device size reported to be zero.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Tree(project.path()), (std::vector<std::string>{"package.yaml"}));
  EXPECT_TRUE(Tree(home / "tmp").empty());
}

}  // namespace
}  // namespace zarn
