#include "util/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/exists.hpp"

namespace zarn::util {
namespace {

using zarn::testing::FileSizeLimit;
using zarn::testing::ReadAll;
using zarn::testing::TestDir;

TEST(CopyFile, ChecksTheSourceFirstAndReplacesTheTargetOnlyOnSuccess) {
  TestDir d;
  d.write("src", "new");
  d.write("exe", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  ::symlink((d / "src").c_str(), (d / "link").c_str());
  struct Case {
    std::string name, src, target, error;  // error: a part of the expected text, "" for success
    std::string targetAfter;
  };
  std::vector<Case> cases = {
      {"replaces an existing target", d / "src", d / "t1", "", "new"},
      {"missing source keeps the target", d / "missing", d / "t2", "Error: source file doesn't exist, " + d / "missing",
       "old"},
      {"a FIFO is refused, not opened", d / "fifo", d / "t3", "not a regular file", "old"},
      {"copying onto itself is refused", d / "src", d / "src", "same file", "new"},
      {"a link to itself through a link is refused", d / "link", d / "src", "same file", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target != d / "src") d.write(c.target.substr(d.path().size() + 1), "old");
    Error err = CopyFile(c.src, c.target);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
    EXPECT_EQ(ReadAll(c.target), c.targetAfter);
  }
  ASSERT_FALSE(CopyFile(d / "exe", d / "exe-copy"));
  struct stat st {};
  ::stat((d / "exe-copy").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0111, 0u) << "a copy carries no execute bits";
}

TEST(CopyFile, AFullDiskIsAFailureAndLeavesNoPartialTarget) {
  TestDir d;
  d.write("big", std::string(200000, 'x'));
  d.write("target", "old");
  Error err;
  {
    FileSizeLimit limit(4096);
    err = CopyFile(d / "big", d / "target");
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadAll(d / "target"), "old");
  auto names = std::vector<std::string>();
  EXPECT_FALSE(WalkTree(d.path(), [&](const WalkInfo& w) -> Result<WalkAction> {
    if (!w.rel.empty()) names.push_back(w.rel);
    return WalkAction::Continue;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"big", "target"})) << "the temporary file is removed";
  {
    FileSizeLimit limit(10);
    EXPECT_TRUE(WriteFileAtomic(d / "small", "more than ten bytes"));
  }
}

TEST(CopyFolder, ExcludesByBaseNameAndReplacesTheTargetOnlyOnSuccess) {
  TestDir d;
  d.write("src/layer.tar", "x");
  d.write("src/a/layer.tar", "x");
  d.write("src/a/keep", "k");
  ::mkdir((d / "src/empty").c_str(), 0755);
  d.write("dst/old-only", "old");
  Hashset<std::string> ex;
  ex.add("layer.tar");
  ASSERT_FALSE(CopyFolder(d / "src", d / "dst", ex));
  EXPECT_EQ(ReadAll(d / "dst/a/keep"), "k");
  EXPECT_FALSE(Exists(d / "dst/layer.tar"));
  EXPECT_FALSE(Exists(d / "dst/a/layer.tar"));
  EXPECT_TRUE(Exists(d / "dst/empty"));
  EXPECT_FALSE(Exists(d / "dst/old-only"));

  // A dangling link makes the copy fail; the earlier target stays as it was.
  ::symlink("/nonexistent-target", (d / "src/dangling").c_str());
  Error err = CopyFolder(d / "src", d / "dst", {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(".Could not copy file to: " + d / "dst/dangling"), std::string::npos) << err.Text();
  EXPECT_EQ(ReadAll(d / "dst/a/keep"), "k");
  EXPECT_TRUE(Exists(d / "dst/layer.tar") == false);

  Error missing = CopyFolder(d / "nope", d / "dst", {});
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Text().find("Source file doesn't exist: " + d / "nope"), std::string::npos);
  EXPECT_TRUE(Exists(d / "dst/a/keep")) << "a missing source never removes the target";
}

TEST(CopyFolder, IntoItsOwnSubfolderDoesNotRecurse) {
  TestDir d;
  d.write("p/f", "1");
  ASSERT_FALSE(CopyFolder(d / "p", d / "p/copy", {}));
  EXPECT_EQ(ReadAll(d / "p/copy/f"), "1");
  EXPECT_FALSE(Exists(d / "p/copy/copy"));
}

TEST(MoveFiles, MovesEveryFileAndRefusesAMissingTarget) {
  TestDir d;
  d.write("s/a/b", "1");
  d.write("s/c", "2");
  Error err = moveFiles(d / "s", d / "missing", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Error: target directory doesn't exist.");
  EXPECT_TRUE(Exists(d / "s/c"));
  ::mkdir((d / "t").c_str(), 0755);
  ASSERT_FALSE(moveFiles(d / "s", d / "t", nullptr));
  EXPECT_EQ(ReadAll(d / "t/a/b"), "1");
  EXPECT_EQ(ReadAll(d / "t/c"), "2");
  EXPECT_FALSE(Exists(d / "s/c"));
  EXPECT_TRUE(Exists(d / "s/a")) << "source folders stay behind";
  EXPECT_FALSE(moveFile(d / "missing", d / "x"));
}

TEST(FileRoutines, SizesPathsAndWalkOrder) {
  TestDir d;
  d.write("ten", "0123456789");
  ::mkdir((d / "empty").c_str(), 0755);
  ::symlink("ten", (d / "ln").c_str());
  EXPECT_EQ(DirSize(d.path()).size, 10 + 3);
  EXPECT_EQ(fileSize(d / "missing").size, -1);
  EXPECT_TRUE(fileSize(d / "missing").err);
  EXPECT_EQ(FileSize(d / "missing").size, 0);
  EXPECT_TRUE(FileSize(d / "missing").err);
  EXPECT_EQ(FileSize(d / "ten").size, 10);

  struct PathCase {
    std::string in, want;
  };
  auto wd = *Getwd();
  for (const auto& c : std::vector<PathCase>{{"", ""}, {".", wd}, {"/a//b/../c/.", "/a/c"}, {"x/../y", wd + "/y"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(absPath(c.in), c.want);
  }

  TestDir w;
  w.write("a/b", "");
  w.write("a.txt", "");
  w.write("B", "");
  std::vector<std::string> order;
  EXPECT_FALSE(WalkTree(w.path(), [&](const WalkInfo& i) -> Result<WalkAction> {
    order.push_back(i.rel);
    return WalkAction::Continue;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"", "B", "a", "a/b", "a.txt"}));
}

TEST(CreateAndWrite, WritesAndReportsFailures) {
  TestDir d;
  ASSERT_FALSE(createAndWrite(d / "f", "data"));
  EXPECT_EQ(ReadAll(d / "f"), "data");
  Error err = createAndWrite(d / "no-such-dir/f", "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("Unable to create " + d / "no-such-dir/f" + ".\n Error: ", 0), 0u) << err.Text();
}

TEST(OpenEmptied, StartsEveryFileEmptyAndCreatesAMissingOne) {
  TestDir d;
  d.write("full", "old contents");
  d.write("empty", "");
  for (const char* name : {"full", "empty", "new"}) {
    int fd = OpenEmptied(d / name, O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_EQ(ReadAll(d / name), "x") << name;
  }
  int dev = OpenEmptied("/dev/null", O_WRONLY, 0600);
  EXPECT_GE(dev, 0) << "a device is opened, not truncated";
  if (dev >= 0) ::close(dev);
  errno = 0;
  EXPECT_EQ(OpenEmptied(d / "no-such-dir/f", O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace zarn::util
