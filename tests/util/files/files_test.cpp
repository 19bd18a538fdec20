/*
 * Exercises the file helpers on real temporary trees: copying, moving, atomic replacement, walking
 * and opening beneath a root. Much of it checks failure: a target must keep its old contents and
 * no temporary name may stay behind. Other tests change the tree between the moment an entry is
 * listed and the moment it is opened, and expect an error that names the entry. Deep trees are
 * walked under a low descriptor limit or on a small thread stack. Several tests set process-wide
 * state, such as the umask, resource limits or test hooks, and put it back so that later tests see
 * the usual values.
 */
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "test_dir.hpp"
#include "util/archive.hpp"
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
    // The old contents are written first so that a refused copy can be told from one that emptied
    // the target. The self-copy rows skip this, because it would overwrite the source they read.
    // TestDir::write takes a name relative to the folder, hence the cut of the folder's path and
    // its slash.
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
    // The source has 200000 bytes and the limit is 4096, so the copy fails after it has started
    // writing. The limit is scoped to this block, apart from the checks that follow.
    FileSizeLimit limit(4096);
    err = CopyFile(d / "big", d / "target");
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadAll(d / "target"), "old");
  auto names = std::vector<std::string>();
  EXPECT_FALSE(WalkTree(d.path(), [&](const WalkInfo& w) -> Result<WalkAction> {
    // The walk reports the root itself with an empty rel, which is not a name to compare.
    if (!w.rel.empty()) names.push_back(w.rel);
    return WalkAction::Continue;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"big", "target"})) << "the temporary file is removed";
  {
    FileSizeLimit limit(10);
    // The text is 19 bytes long, so it cannot be written under a limit of 10.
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
  // The exclusion matches the base name at any depth, so both src/layer.tar and src/a/layer.tar
  // are left out.
  ex.Add("layer.tar");
  ASSERT_FALSE(CopyFolder(d / "src", d / "dst", ex));
  EXPECT_EQ(ReadAll(d / "dst/a/keep"), "k");
  EXPECT_FALSE(Exists(d / "dst/layer.tar"));
  EXPECT_FALSE(Exists(d / "dst/a/layer.tar"));
  EXPECT_TRUE(Exists(d / "dst/empty"));
  EXPECT_FALSE(Exists(d / "dst/old-only"));
  for (const auto& e : std::filesystem::directory_iterator(d.path())) {
    // A result of npos from rfind at position 0 means that the name does not begin with this
    // prefix, the form of the temporary name beside dst.
    EXPECT_EQ(e.path().filename().string().rfind(".dst.tmp-", 0), std::string::npos) << "the old tree goes";
  }

  // A dangling link makes the copy fail; the earlier target stays as it was.
  ::symlink("/nonexistent-target", (d / "src/dangling").c_str());
  Error err = CopyFolder(d / "src", d / "dst", {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(".Could not copy file to: " + d / "dst/dangling"), std::string::npos) << err.Text();
  EXPECT_EQ(ReadAll(d / "dst/a/keep"), "k");
  // This second copy had no exclusions, so a layer.tar in dst would show that part of the failed
  // copy had reached the target.
  EXPECT_TRUE(Exists(d / "dst/layer.tar") == false);

  Error missing = CopyFolder(d / "nope", d / "dst", {});
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Text().find("Source file doesn't exist: " + d / "nope"), std::string::npos);
  EXPECT_TRUE(Exists(d / "dst/a/keep")) << "a missing source never removes the target";
}

TEST(CopyFolder, IntoItsOwnSubfolderDoesNotRecurse) {
  TestDir d;
  d.write("p/f", "1");
  // The target lies inside the tree being read. If the walk picked up its own output, p/copy would
  // appear again as p/copy/copy.
  ASSERT_FALSE(CopyFolder(d / "p", d / "p/copy", {}));
  EXPECT_EQ(ReadAll(d / "p/copy/f"), "1");
  EXPECT_FALSE(Exists(d / "p/copy/copy"));
}

TEST(MoveFiles, MovesEveryFileAndRefusesAMissingTarget) {
  TestDir d;
  d.write("s/a/b", "1");
  d.write("s/c", "2");
  Error err = MoveFiles(d / "s", d / "missing", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Error: target directory doesn't exist.");
  EXPECT_TRUE(Exists(d / "s/c"));
  ::mkdir((d / "t").c_str(), 0755);
  ASSERT_FALSE(MoveFiles(d / "s", d / "t", nullptr));
  EXPECT_EQ(ReadAll(d / "t/a/b"), "1");
  EXPECT_EQ(ReadAll(d / "t/c"), "2");
  EXPECT_FALSE(Exists(d / "s/c"));
  EXPECT_TRUE(Exists(d / "s/a")) << "source folders stay behind";
  EXPECT_FALSE(MoveFile(d / "missing", d / "x"));
}

TEST(FileRoutines, SizesPathsAndWalkOrder) {
  TestDir d;
  d.write("ten", "0123456789");
  ::mkdir((d / "empty").c_str(), 0755);
  ::symlink("ten", (d / "ln").c_str());
  auto size = DirSize(d.path());
  ASSERT_TRUE(size.ok()) << size.error().Text();
  // The file gives 10 bytes and the link gives 3, the length of its text "ten", since the link is
  // not followed. Folders add nothing to the sum.
  EXPECT_EQ(*size, 10 + 3);
  EXPECT_FALSE(StatSize(d / "missing").ok());
  EXPECT_FALSE(FileSize(d / "missing").ok());
  auto ten = FileSize(d / "ten");
  ASSERT_TRUE(ten.ok()) << ten.error().Text();
  EXPECT_EQ(*ten, 10);

  struct PathCase {
    std::string in, want;
  };
  auto wd = *Getwd();
  // The path is cleaned as text: x need not exist for x/../y to become y below the working
  // directory. An empty path stays empty and does not become the working directory.
  for (const auto& c : std::vector<PathCase>{{"", ""}, {".", wd}, {"/a//b/../c/.", "/a/c"}, {"x/../y", wd + "/y"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AbsPath(c.in), c.want);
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
  // Siblings are sorted by the bytes of their names, so B precedes a, and a folder's contents come
  // before its next sibling. Sorting whole paths would differ: '.' is below '/', which would put
  // a.txt ahead of a/b.
  EXPECT_EQ(order, (std::vector<std::string>{"", "B", "a", "a/b", "a.txt"}));
}

TEST(CreateAndWrite, WritesAndReportsFailures) {
  TestDir d;
  ASSERT_FALSE(CreateAndWrite(d / "f", "data"));
  EXPECT_EQ(ReadAll(d / "f"), "data");
  Error err = CreateAndWrite(d / "no-such-dir/f", "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("Unable to create " + d / "no-such-dir/f" + ".\n Error: ", 0), 0u) << err.Text();
}

TEST(OpenEmptied, StartsEveryFileEmptyAndCreatesAMissingOne) {
  TestDir d;
  d.write("full", "old contents");
  d.write("empty", "");
  // One byte is written to each file and must be all that is read back. If the old 12 bytes of
  // "full" were not dropped, the rest of them would follow the x.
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
  // Clearing errno first keeps a value left by an earlier call from satisfying the ENOENT check.
  errno = 0;
  EXPECT_EQ(OpenEmptied(d / "no-such-dir/f", O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A file that replaces another keeps the old one's permission bits, so that replacing never
// widens them; a secret's mode never gives group and others anything; a new file, and one that
// replaces a link, gets the mode less the umask.
TEST(AtomicFile, AReplacedFileKeepsItsPermissionBits) {
  TestDir d;
  // The expected modes rest on a umask of 022, for example 0666 less 022 is 0644. The umask
  // belongs to the whole process, so the old one is kept and put back at the end.
  const mode_t oldMask = ::umask(022);
  d.write("target-of-link", "t");
  ASSERT_EQ(::chmod((d / "target-of-link").c_str(), 0600), 0);
  struct Case {
    const char* name;
    int before;  // -1: no file; -2: a link to the 0600 file above
    mode_t mode;
    mode_t after;
  };
  // An ordinary file takes over the old bits as they are, so 0755 stays 0755 although 0666 was
  // asked for. A secret keeps just the owner's part of the old bits: 0644 becomes 0600, and 0400
  // stays 0400 and is not raised to 0600.
  const std::vector<Case> cases = {
      {"new ordinary file", -1, 0666, 0644},    {"new secret", -1, 0600, 0600},
      {"ordinary over 0600", 0600, 0666, 0600}, {"ordinary over 0755", 0755, 0666, 0755},
      {"ordinary over 0640", 0640, 0666, 0640}, {"secret over 0644", 0644, 0600, 0600},
      {"secret over 0400", 0400, 0600, 0400},   {"ordinary over a link", -2, 0666, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d / c.name;
    if (c.before == -2) {
      ASSERT_EQ(::symlink((d / "target-of-link").c_str(), path.c_str()), 0);
    } else if (c.before >= 0) {
      d.write(c.name, "old");
      // chmod sets the exact bits, whereas a mode given at creation is reduced by the umask.
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.before)), 0);
    }
    ASSERT_FALSE(WriteFileAtomic(path, "new", c.mode));
    struct stat st {};
    // lstat does not follow links, so a link that was written through and not replaced would fail
    // the regular file check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(ReadAll(path), "new");
  }
  struct stat st {};
  ASSERT_EQ(::stat((d / "target-of-link").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the link's target is left alone";
  EXPECT_EQ(ReadAll(d / "target-of-link"), "t");
  ::umask(oldMask);
}

// Every name the folder takes can be written, a file or a folder copy: the temporary name beside
// it is cut to fit the folder's longest name, at a character's start, and stays one of ours
// (".<start of the name>.tmp-XXXXXX") and unique. A name the folder refuses fails at once.
TEST(AtomicFile, EveryNameTheFolderTakesCanBeWritten) {
  TestDir d;
  const long nameMax = ::pathconf(d.path().c_str(), _PC_NAME_MAX);
  ASSERT_EQ(nameMax, 255) << "the table's lengths are those of a 255-byte limit";
  struct Case {
    size_t bytes;
    std::string unit;  // repeated to make the name
    bool fits;
  };
  // The temporary name adds 12 bytes: a dot, ".tmp-" and six characters. A name of 243 bytes
  // therefore still fits whole in 255, and 244 is the first that must be cut. The last rows that
  // fit put byte 243 inside a character: 254 bytes of "é" can keep at most 242, and 244 bytes of
  // "a€" at most 241.
  const std::vector<Case> cases = {
      {1, "a", true},   {243, "a", true}, {244, "a", true},  {250, "a", true},
      {255, "a", true}, {254, "é", true}, {244, "a€", true}, {256, "a", false},
  };
  auto ours = [&](const std::string& tmp, const std::string& name) {
    const std::string base = BaseName(tmp);
    EXPECT_LE(base.size(), size_t(nameMax)) << base;
    // The shortest valid form has 13 bytes: the dot, one byte of the name and the 11-byte suffix.
    ASSERT_GE(base.size(), 13u) << base;
    EXPECT_EQ(base[0], '.');
    EXPECT_EQ(base.compare(base.size() - 11, 5, ".tmp-"), 0) << base;
    // Dropping the leading dot and the 11 bytes of suffix leaves the part taken from the name.
    const std::string kept = base.substr(1, base.size() - 12);
    EXPECT_EQ(name.compare(0, kept.size(), kept), 0) << "the start of the name is kept: " << base;
    EXPECT_FALSE(kept.empty());
    if (kept.size() < name.size()) {
      // In UTF-8 a byte of the form 10xxxxxx continues a character. The first byte that was
      // dropped must not be one, or the cut would have split a character.
      EXPECT_NE(static_cast<unsigned char>(name[kept.size()]) & 0xC0, 0x80) << "cut inside a character: " << base;
    }
  };
  for (const auto& c : cases) {
    std::string name;
    while (name.size() < c.bytes) name += c.unit;
    // This holds only if the unit's length divides the byte count, so a new row must respect that.
    ASSERT_EQ(name.size(), c.bytes);
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes of \"" + c.unit + "\"");
    const std::string path = d / name;

    auto file = AtomicFile::Create(path);
    if (!c.fits) {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().Text(), "Error: File name too long. Unable to create " + path);
      EXPECT_TRUE(std::filesystem::is_empty(d.path()));
      continue;
    }
    ASSERT_TRUE(file.ok()) << file.error().Text();
    ours((*file)->tempPath(), name);
    // The first file is still open and uncommitted here, so two writers of one path must get
    // different temporary names.
    auto second = AtomicFile::Create(path);
    ASSERT_TRUE(second.ok()) << second.error().Text();
    EXPECT_NE((*second)->tempPath(), (*file)->tempPath());
    // The second file is destroyed without a commit. The listing further down then shows that its
    // temporary file went with it and that the target came from the first.
    second->reset();
    ASSERT_FALSE((*file)->Write("whole"));
    ASSERT_FALSE((*file)->Commit());
    EXPECT_EQ(ReadAll(path), "whole");

    d.write("src/f", "in the copy");
    // The folder "copies" does not exist in the first round, so CopyFolder must also create the
    // missing parent of its target.
    const std::string copy = d / ("copies/" + name);
    ASSERT_FALSE(CopyFolder(d / "src", copy, {})) << "a folder of that name";
    EXPECT_EQ(ReadAll(copy + "/f"), "in the copy");
    std::set<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(d.path()))
      left.insert(e.path().lexically_relative(d.path()));
    EXPECT_EQ(left, (std::set<std::string>{"copies", "copies/" + name, "copies/" + name + "/f", name, "src", "src/f"}))
        << "no temporary name stays";
    // The rows share one folder, and the checks for an empty folder and for the exact set of names
    // count on starting from nothing.
    ASSERT_FALSE(RemoveContents(d.path()));
  }
}

TEST(WalkedRoot, OpensOnlyTheFileTheWalkFoundBeneathTheRoot) {
  struct Case {
    std::string name;
    std::string rel;
    // Runs after the file's lstat and after the root is opened, but before the file is opened: the
    // gap in which a tree can change under a walk.
    std::function<void(const TestDir&)> change;
    bool opens;
  };
  std::vector<Case> cases = {
      {"unchanged", "zz/a.txt", [](const TestDir&) {}, true},
      {"a folder replaced by a link to an outside folder", "zz/a.txt",
       [](const TestDir& d) {
         ASSERT_EQ(::rename((d / "root/zz").c_str(), (d / "aside").c_str()), 0);
         ASSERT_EQ(::symlink((d / "outside").c_str(), (d / "root/zz").c_str()), 0);
       },
       false},
      {"a file replaced by another file", "zz/a.txt",
       [](const TestDir& d) {
         // The new file lies at the same path, beneath the root and with no link involved.
         // Confining the lookup to the root cannot notice this, so the opened file has to be
         // compared with what the walk recorded.
         d.write("root/zz/a.new", "outside");
         ASSERT_EQ(::rename((d / "root/zz/a.new").c_str(), (d / "root/zz/a.txt").c_str()), 0);
       },
       false},
      {"a file replaced by a link to an outside file", "zz/a.txt",
       [](const TestDir& d) {
         ASSERT_EQ(::unlink((d / "root/zz/a.txt").c_str()), 0);
         ASSERT_EQ(::symlink((d / "outside/a.txt").c_str(), (d / "root/zz/a.txt").c_str()), 0);
       },
       false},
  };
  for (bool chain : {false, true}) {
    // Selects between the openat2 call and a chain of openat calls, which must give the same
    // results. The switch outlives the loop, so it is set back to false at the end of the test.
    SetOpenBeneathChainForTesting(chain);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (chain ? ", openat chain" : ", openat2"));
      TestDir d;
      d.write("root/zz/a.txt", "inside");
      d.write("outside/a.txt", "outside");
      struct stat walked {};
      ASSERT_EQ(::lstat((d / "root/zz/a.txt").c_str(), &walked), 0);
      auto root = WalkedRoot::Open(d / "root");
      ASSERT_TRUE(root.ok()) << root.error().Text();
      c.change(d);
      auto fd = root->OpenFile(c.rel, walked);
      if (c.opens) {
        ASSERT_TRUE(fd.ok()) << fd.error().Text();
        char buf[16] = {};
        // "inside" has 6 bytes, and the zeroed 16-byte buffer leaves a terminator after them for
        // the string built from it.
        EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 6);
        EXPECT_EQ(std::string(buf), "inside");
      } else {
        ASSERT_FALSE(fd.ok());
        EXPECT_NE(fd.error().Text().find("Error: zz/a.txt changed after it was listed in " + d / "root"),
                  std::string::npos)
            << fd.error().Text();
      }
    }
    TestDir d;
    d.write("root/a.txt", "inside");
    ASSERT_EQ(::symlink("a.txt", (d / "root/link").c_str()), 0);
    UniqueFd root(::open((d / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The first is a link, refused even though its target is in the root. The second ends at a
    // file in the root but climbs out on the way. The third is absolute, for which plain openat
    // would ignore the folder descriptor altogether.
    for (const char* rel : {"link", "../root/a.txt", "/etc/passwd"}) {
      SCOPED_TRACE(rel);
      UniqueFd fd(OpenBeneath(root.get(), rel, O_RDONLY));
      EXPECT_FALSE(fd.valid());
      EXPECT_TRUE(errno == ELOOP || errno == EXDEV) << errno;
    }
  }
  SetOpenBeneathChainForTesting(false);
}

TEST(WalkedRoot, ReadsOnlyTheLinkTheWalkFoundFromItsFolderBeneathTheRoot) {
  struct Case {
    std::string name;
    std::function<void(const TestDir&)> change;
    bool reads;
  };
  std::vector<Case> cases = {
      {"unchanged", [](const TestDir&) {}, true},
      {"its folder replaced by a link to an outside folder",
       [](const TestDir& d) {
         ASSERT_EQ(::rename((d / "root/zz").c_str(), (d / "aside").c_str()), 0);
         ASSERT_EQ(::symlink((d / "outside").c_str(), (d / "root/zz").c_str()), 0);
       },
       false},
      {"replaced by another link",
       [](const TestDir& d) {
         ASSERT_EQ(::symlink("/etc/passwd", (d / "root/zz/new").c_str()), 0);
         ASSERT_EQ(::rename((d / "root/zz/new").c_str(), (d / "root/zz/lnk").c_str()), 0);
       },
       false},
  };
  for (bool chain : {false, true}) {
    SetOpenBeneathChainForTesting(chain);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (chain ? ", openat chain" : ", openat2"));
      TestDir d;
      d.write("root/zz/a.txt", "inside");
      d.write("outside/secret.txt", "outside");
      // Both folders hold a link called lnk, with different texts. Reading through the replaced
      // folder would therefore succeed and return "secret.txt", and not merely fail to find the
      // name.
      ASSERT_EQ(::symlink("a.txt", (d / "root/zz/lnk").c_str()), 0);
      ASSERT_EQ(::symlink("secret.txt", (d / "outside/lnk").c_str()), 0);
      struct stat walked {};
      ASSERT_EQ(::lstat((d / "root/zz/lnk").c_str(), &walked), 0);
      auto root = WalkedRoot::Open(d / "root");
      ASSERT_TRUE(root.ok()) << root.error().Text();
      c.change(d);
      auto text = root->ReadLink("zz/lnk", walked);
      if (c.reads) {
        ASSERT_TRUE(text.ok()) << text.error().Text();
        EXPECT_EQ(*text, "a.txt");
      } else {
        ASSERT_FALSE(text.ok()) << *text;
        // Callers can recognise this case by the error's type, without searching its text.
        EXPECT_TRUE(text.error().Is<ReplacedEntry>());
        EXPECT_NE(text.error().Text().find("Error: zz/lnk changed after it was listed in " + d / "root"),
                  std::string::npos)
            << text.error().Text();
      }
    }
  }
  SetOpenBeneathChainForTesting(false);
}

TEST(WalkTree, AFolderReplacedByALinkDuringTheWalkIsAnErrorAndNothingBeyondItIsVisited) {
  TestDir d;
  d.write("root/zz/a.txt", "inside");
  d.write("outside/secret.txt", "outside");
  std::vector<std::string> seen;
  Error err = WalkTree(d / "root", [&](const WalkInfo& w) -> Result<WalkAction> {
    seen.push_back(w.rel);
    // The callback sees zz after it was listed but before the walk opens it, so the swap falls
    // exactly between the two steps.
    if (w.rel == "zz") {
      EXPECT_EQ(::rename((d / "root/zz").c_str(), (d / "aside").c_str()), 0);
      EXPECT_EQ(::symlink((d / "outside").c_str(), (d / "root/zz").c_str()), 0);
    }
    return WalkAction::Continue;
  });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Error: zz changed after it was listed in " + d / "root"), std::string::npos) << err.Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"", "zz"}));
}

// At most limit descriptors can be open while it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    // Only the soft limit is changed. The hard limit stays as it was, which lets the destructor
    // raise the soft one again without privileges.
    rlimit r = old_;
    r.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// rel of the folder depth levels down a chain of folders named "d".
std::string chainOf(int depth) {
  std::string rel;
  // No slash comes before the first name: depth 3 gives "d/d/d" and depth 0 gives an empty string,
  // the root's own rel.
  for (int i = 0; i < depth; ++i) rel += i == 0 ? "d" : "/d";
  return rel;
}

TEST(WalkTree, ATreeDeeperThanTheDescriptorLimitIsWalkedAndCopied) {
  const int DEPTH = 300;
  TestDir d;
  // Puts a file at levels 1, 38, 75 and so on up to 297, which makes nine files spread over the
  // chain.
  for (int i = 1; i <= DEPTH; i += 37) d.write("root/" + chainOf(i) + "/f.txt", "level " + std::to_string(i));
  const std::string deepest = chainOf(DEPTH);
  d.write("root/" + deepest + "/f.txt", "bottom");
  ASSERT_EQ(::symlink("f.txt", (d / "root/" + deepest + "/link").c_str()), 0);
  struct Case {
    std::string name;
    std::function<void()> check;
  };
  std::vector<Case> cases = {
      {"walk",
       [&] {
         int folders = 0, files = 0;
         Error err = WalkTree(d / "root", [&](const WalkInfo& w) -> Result<WalkAction> {
           (S_ISDIR(w.st.st_mode) ? folders : files) += 1;
           return WalkAction::Continue;
         });
         ASSERT_FALSE(err) << err.Text();
         EXPECT_EQ(folders, DEPTH + 1);
         // Two entries at the bottom, the file and the link, plus the nine spread files: 299 / 37
         // is 8, and one more for level 1, so 11 in total.
         EXPECT_EQ(files, 2 + (DEPTH - 1) / 37 + 1);
       }},
      {"folder copy",
       [&] {
         Error err = CopyFolder(d / "root", d / "copy", {});
         ASSERT_FALSE(err) << err.Text();
         EXPECT_EQ(ReadAll(d / "copy/" + deepest + "/link"), "bottom");
         EXPECT_EQ(ReadAll(d / "copy/" + chainOf(75) + "/f.txt"), "level 75");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 300 levels and 64 descriptors, a walk that held one open for each level would run out
    // long before the bottom.
    DescriptorLimit limit(64);
    c.check();
  }
}

// Deeper than the folders it keeps open, a walk still opens each folder a bounded number of times:
// coming back up costs one step per level, whatever the depth.
TEST(WalkTree, TheFolderOpensOfADeepWalkGrowWithTheDepth) {
  struct Case {
    std::string name;
    std::string after;  // an entry that sorts after the folder at every level, "" for none
    bool folder;
  };
  const std::vector<Case> cases = {
      {"a file after each folder", "z.txt", false},
      {"a folder after each folder", "z", true},
      {"nothing after each folder", "", false},
  };
  for (const auto& c : cases) {
    for (int depth : {100, 400}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(depth) + " levels");
      TestDir d;
      d.write("root/" + chainOf(depth) + "/f.txt", "bottom");
      int folders = depth + 1;
      for (int i = 0; i < depth && !c.after.empty(); ++i) {
        // Places an entry beside the folder "d" at each level. Both z and z.txt sort after d, so
        // the walk has to come back to that level to visit them.
        const std::string at = "root/" + (i == 0 ? std::string() : chainOf(i) + "/") + c.after;
        if (c.folder) {
          ASSERT_EQ(::mkdir((d / at).c_str(), 0755), 0);
          ++folders;
        } else {
          d.write(at, "x");
        }
      }
      DescriptorLimit limit(64);
      int seen = 0;
      // The counter keeps running across walks, so the cost of this one is the difference between
      // two readings.
      const uint64_t before = WalkFolderOpensForTesting();
      Error err = WalkTree(d / "root", [&](const WalkInfo& w) -> Result<WalkAction> {
        if (S_ISDIR(w.st.st_mode)) ++seen;
        return WalkAction::Continue;
      });
      const uint64_t opens = WalkFolderOpensForTesting() - before;
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(seen, folders);
      // At 400 levels without extra folders the bound is 802 opens. Reopening each level from the
      // root on the way up would need about 80000, so the bound catches a cost that grows with the
      // square of the depth.
      EXPECT_LE(opens, 2u * static_cast<uint64_t>(folders)) << "each folder opened down and at most once back up";
    }
  }
}

// What run gives back ("" when all went well), run on a thread of its own whose stack holds
// stackBytes; a run that needs more overflows it.
std::string OnStackOf(size_t stackBytes, const std::function<std::string()>& run) {
  // A thread's start function receives one pointer, so the input and the result travel together.
  // The struct lives in this frame, which is valid because the thread is joined before the
  // function returns.
  struct Call {
    const std::function<std::string()>* run;
    std::string out;
  } call{&run, ""};
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  const int rc = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* c = static_cast<Call*>(arg);
        c->out = (*c->run)();
        return nullptr;
      },
      &call);
  ::pthread_attr_destroy(&attr);
  // No thread exists in this case, so there is nothing to join, and the message counts as a failed
  // run.
  if (rc != 0) return std::string("pthread_create: ") + std::strerror(rc);
  ::pthread_join(thread, nullptr);
  return call.out;
}

// The walk keeps its own stack: a tree far deeper than the folders it keeps open costs heap and
// not the call stack, so it is walked, in order, copied and removed on a thread with a small stack.
TEST(WalkTree, ATreeOfThousandsOfLevelsIsWalkedCopiedAndRemovedOnASmallStack) {
  // 1800 levels make a relative path of 3599 bytes, which together with the test folder must stay
  // below the 4096 bytes that Linux accepts in one path. Raising the depth much further would make
  // the direct path calls here fail.
  const int DEPTH = 1800;
  TestDir d;
  const std::string bottom = chainOf(DEPTH);
  d.write("root/" + bottom + "/f.txt", "bottom");
  d.write("root/" + chainOf(DEPTH / 2) + "/z.txt", "halfway");
  struct Case {
    std::string name;
    std::function<std::string()> run;  // "" when the result is right, else what is wrong
  };
  const std::vector<Case> cases = {
      {"walk",
       [&]() -> std::string {
         std::vector<std::string> files;
         int folders = 0;
         Error err = WalkTree(d / "root", [&](const WalkInfo& w) -> Result<WalkAction> {
           if (S_ISDIR(w.st.st_mode)) {
             ++folders;
           } else {
             files.push_back(w.rel);
           }
           return WalkAction::Continue;
         });
         if (err) return err.Text();
         if (folders != DEPTH + 1) return "folders visited: " + std::to_string(folders);
         // The deepest file comes first although z.txt lies higher up: d sorts before z.txt, so
         // level 900 reaches its own file only on the way back up.
         if (files != std::vector<std::string>{bottom + "/f.txt", chainOf(DEPTH / 2) + "/z.txt"})
           return "files visited: " + std::to_string(files.size()) + ", first " +
                  (files.empty() ? std::string() : files.front().substr(0, 80));
         return "";
       }},
      {"folder copy",
       [&]() -> std::string {
         Error err = CopyFolder(d / "root", d / "copy", {});
         if (err) return err.Text();
         if (ReadAll(d / "copy/" + bottom + "/f.txt") != "bottom") return "the bottom file was not copied";
         return "";
       }},
      {"removal",
       [&]() -> std::string {
         // Removes a copy made for the purpose, since the folder root is shared by the cases and
         // persists after a child process ends.
         if (Error err = CopyFolder(d / "root", d / "gone", {})) return err.Text();
         if (Error err = RemoveAll(d / "gone")) return err.Text();
         struct stat st {};
         if (::lstat((d / "gone").c_str(), &st) == 0) return "the tree is still there";
         return "";
       }},
  };
  // The stack is 256 << 10, or 262144 bytes, which leaves about 145 for each of 1800 levels, too
  // little for a walk that recursed once per level. The child writes what went wrong to stderr and
  // exits with 0 only when that text is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In a child of its own, so that an overflow fails the case and not the whole run.
    EXPECT_EXIT(
        {
          const std::string wrong = OnStackOf(256 << 10, c.run);
          std::fputs(wrong.c_str(), stderr);
          std::_Exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Beyond the folders it keeps open, the walk opens a folder again as ".." of the one it comes back
// from: a folder above that was replaced since is an error once the walk climbs out of it, and
// nothing of its new self is visited.
TEST(WalkTree, AFolderReplacedAboveADeepFolderIsAnErrorWhenTheWalkComesBack) {
  const int DEPTH = 60, SWAPPED = 40;
  const std::string swapped = chainOf(SWAPPED), bottom = chainOf(DEPTH);
  struct Case {
    std::string name;
    std::function<void(const TestDir&)> swap;
  };
  // The first swap leaves a link in the folder's place, which refusing links would catch. The
  // second leaves a real folder, so it can be noticed only by comparing the folder's identity.
  std::vector<Case> cases = {
      {"by a link to an outside copy",
       [&](const TestDir& d) {
         ASSERT_EQ(::rename((d / "root/" + swapped).c_str(), (d / "aside").c_str()), 0);
         ASSERT_EQ(::symlink((d / "outside").c_str(), (d / "root/" + swapped).c_str()), 0);
       }},
      {"by an outside copy moved in",
       [&](const TestDir& d) {
         ASSERT_EQ(::rename((d / "root/" + swapped).c_str(), (d / "aside").c_str()), 0);
         ASSERT_EQ(::rename((d / "outside").c_str(), (d / "root/" + swapped).c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    d.write("root/" + bottom + "/a/x", "inside");
    d.write("root/" + bottom + "/b/y", "inside");
    // The outside tree repeats the 20 levels below the swapped folder and ends in the same b/y. A
    // walk that looked its way up by path would find that file and read "outside".
    d.write("outside/" + chainOf(DEPTH - SWAPPED) + "/b/y", "outside");
    std::vector<std::string> fromOutside;
    bool swappedYet = false;
    Error err = WalkTree(d / "root", [&](const WalkInfo& w) -> Result<WalkAction> {
      // After the swap a file may still be visited, provided it is the original one: the moved
      // folder stays reachable through open descriptors. So the contents are checked, and not
      // whether a visit took place.
      if (swappedYet && S_ISREG(w.st.st_mode)) {
        // Opens the file relative to the folder descriptor the walk supplies. Using its full path
        // would follow the swapped folder and test the wrong thing.
        UniqueFd f(::openat(w.dirFd, BaseName(w.rel).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        char text[16] = {};
        if (!f.valid() || ::read(f.get(), text, sizeof text - 1) < 0 || std::string(text) != "inside")
          fromOutside.push_back(w.rel);
      }
      // The swap happens while the walk is inside a, below level 60, so it still has b to visit
      // and then has to climb through level 40.
      if (w.rel == bottom + "/a/x") {
        c.swap(d);
        swappedYet = true;
      }
      return WalkAction::Continue;
    });
    ASSERT_TRUE(swappedYet);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("Error: " + swapped + " changed after it was listed in " + d / "root"), std::string::npos)
        << err.Text();
    EXPECT_TRUE(fromOutside.empty()) << fromOutside.front();
  }
}

TEST(ReplaceKeepingMode, AModeThatDoesNotTakeIsAFailureAndTheTargetStays) {
  struct Case {
    std::string name;
    // Takes the place of chmod during the replacement; null selects the real call.
    int (*chmodFn)(const char*, mode_t);
    bool replaces;
  };
  // The second row reports success but changes nothing, so the return value is not enough and the
  // resulting mode must be read back. The temporary file starts at 0600 and the target has 0640,
  // which makes a mode that was not applied visible.
  const std::vector<Case> cases = {
      {"chmod fails", [](const char*, mode_t) { return errno = EPERM, -1; }, false},
      {"chmod succeeds but the file system keeps no mode", [](const char*, mode_t) { return 0; }, false},
      {"the mode is set", nullptr, true},
  };
  for (const auto& c : cases) {
    for (bool throughSink : {false, true}) {
      SCOPED_TRACE(c.name + (throughSink ? ", a compressed file sink" : ", the step itself"));
      TestDir d;
      const std::string target = d.write("target", "old", 0640);
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
      SetReplaceChmodForTesting(c.chmodFn);
      Error err;
      if (throughSink) {
        auto sink = CreateFileSink(target, true, {});
        ASSERT_TRUE(sink.ok()) << sink.error().Text();
        EXPECT_FALSE((*sink)->Write("new", 3));
        // The sink replaces the target when it is closed, so the write succeeds and the failure
        // appears only here.
        err = (*sink)->Close();
      } else {
        const std::string tmp = d.write("tmp", "new", 0600);
        err = ReplaceKeepingMode(tmp, target);
        if (err) {
          EXPECT_TRUE(Exists(tmp)) << "left for the caller";
          ASSERT_NE(err.As<ReplaceError>(), nullptr);
          // The step tells a caller that the mode was at fault and not another part of the
          // replacement.
          EXPECT_EQ(err.As<ReplaceError>()->step(), ReplaceError::Step::Mode);
          EXPECT_EQ(err.Text().rfind("Error: ", 0), 0u);
          EXPECT_NE(err.Text().find("Unable to set the mode of " + tmp), std::string::npos) << err.Text();
        }
      }
      // The hook is shared by the whole process and is cleared before the checks, so no later
      // replacement uses it.
      SetReplaceChmodForTesting(nullptr);
      EXPECT_EQ(static_cast<bool>(err), !c.replaces) << err.Text();
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      if (!c.replaces) {
        EXPECT_EQ(ReadAll(target), "old");
      } else if (!throughSink) {
        // Through the sink the target holds compressed data, so its bytes are compared only when
        // the step is called directly.
        EXPECT_EQ(ReadAll(target), "new");
      }
    }
  }
}

}  // namespace
}  // namespace zarn::util
