/*
 * Tests how a folder is turned into an ext2, ext3 or ext4 image: measuring it with du, writing an
 * empty file of the computed size with dd, formatting it with mkfs, and filling it either in the
 * mkfs step or through a mount. The system's programs are used for real, and wrapper scripts
 * placed ahead of them on PATH record their arguments, change their behaviour or make them fail.
 * The tests cover the size arithmetic, the fit of unlike trees, the reports and cleanup after
 * failed steps, the du measurement and the probe for needed programs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <regex>

#include "docker/flat/flat_rootfs.hpp"
#include "fixtures/log_capture.hpp"
#include "flat_env.hpp"

namespace zarn::docker {
namespace {

using fixtures::LogCapture;
using util::Error;
using namespace flattest;

// The digits change from run to run, so names are matched by pattern. regex_match needs the whole
// text to fit, so a name with a folder in front fails.
const std::regex IMAGE_NAME("rootfs-[0-9]{14}\\.img");
const std::regex MOUNT_POINT("rootfs-[0-9]{14}");

// A folder whose apparent size (du -sb) is exactly `bytes`: a sparse file "data" makes up the
// rest. Returns that file's size.
int64_t makeTreeOfSize(const std::string& dir, int64_t bytes) {
  ::mkdir(dir.c_str(), 0755);
  writeFile(dir + "/data", "");
  // du counts the folder itself as well, so its share is measured while data is still empty. If
  // the folder takes 4096 bytes, a tree of 10485760 gets a data file of 10481664.
  int64_t data = bytes - std::stoll(run({"du", "-sb", dir}));
  EXPECT_EQ(::truncate((dir + "/data").c_str(), data), 0);
  EXPECT_EQ(std::stoll(run({"du", "-sb", dir})), bytes);
  return data;
}

std::vector<std::string> sizeLines(LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    if (l.find("in 1M blocks: ~") != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(ExtImage, SizeFromTreeAndHeadroom) {
  struct Case {
    std::string name;
    std::string type;
    // In MiB; 0 or less selects the share that goes with the type.
    double headroom;
    int64_t bytes;
    std::vector<std::string> mib;  // the tree's and the headroom's debug lines
    // Both parts are rounded up to whole KiB. For ext2 with 10485761 bytes the tree takes 10241
    // KiB, 10 % of that is 1024.1 and becomes 1025, and the sum is 11266. A headroom of 1.5 is
    // 1536 KiB, so 10240 + 1536 gives 11776.
    int64_t treeAndHeadroom;       // KiB; the image holds its own metadata on top
  };
  const int64_t TEN_MIB = 10485760;
  std::vector<Case> cases = {
      {"ext4, 20 % by default", "ext4", 0, TEN_MIB, {"10", "2"}, 12288},
      {"ext2, 10 % by default", "ext2", 0, TEN_MIB, {"10", "1"}, 11264},
      {"ext2, every step rounded up", "ext2", 0, TEN_MIB + 1, {"11", "2"}, 11266},
      {"ext3, no headroom by default", "ext3", 0, TEN_MIB, {"10", "0"}, 10240},
      {"ext3 with headroom 1.5", "ext3", 1.5, TEN_MIB, {"10", "2"}, 11776},
      {"ext4 with headroom 1.5", "ext4", 1.5, TEN_MIB, {"10", "2"}, 11776},
      {"a negative headroom counts as none given", "ext4", -3, TEN_MIB, {"10", "2"}, 12288},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir work;
    int64_t data = makeTreeOfSize(work / "tree", c.bytes);
    Wrappers w;
    // The recorded programs still do their work, as the image is opened and read at the end.
    w.record("dd");
    w.record("mkfs");
    PathFirst path(w.dir());
    InDir in(work.path);
    LogCapture log;

    ASSERT_FALSE(CreateExtFileSystemImage(work / "tree", c.type, work / "rootfs.img", c.headroom, true));

    auto dd = w.args("dd");
    ASSERT_EQ(dd.size(), 4u);
    EXPECT_EQ(dd[0], "if=/dev/zero");
    // substr(3) cuts off "of=". The same name must come back as mkfs's last argument, which shows
    // that both programs worked on one file.
    EXPECT_TRUE(std::regex_match(dd[1].substr(3), IMAGE_NAME)) << dd[1];
    EXPECT_EQ(dd[2], "bs=1k");
    ASSERT_EQ(dd[3].rfind("count=", 0), 0u) << dd[3];
    int64_t count = std::stoll(dd[3].substr(6));
    // The count is in KiB because of bs=1k. The metadata's size depends on the file system, so it
    // is only required to be above zero and is worked out from the count for the log lines.
    EXPECT_GT(count, c.treeAndHeadroom);
    // Rounds up to whole MiB: 10241 KiB gives 11264 / 1024 = 11, and 10240 gives 10.
    auto mib = [](int64_t kib) { return std::to_string((kib + 1023) / 1024); };
    EXPECT_EQ(sizeLines(log),
              (std::vector<std::string>{
                  "Docker image rootfs size in 1M blocks: ~" + c.mib[0],
                  "Computed headroom in 1M blocks: ~" + c.mib[1],
                  "File system metadata, journal and block rounding in 1M blocks: ~" + mib(count - c.treeAndHeadroom),
                  "Creating zarn package with rootfs size in 1M blocks: ~" + mib(count),
              }));
    // -m0 turns off the share of blocks mkfs reserves for the superuser, which would otherwise eat
    // into the space meant for the tree.
    EXPECT_EQ(w.args("mkfs"),
              (std::vector<std::string>{"-t" + c.type, "-F", "-m0", "-d" + work / "tree", dd[1].substr(3)}));
    struct stat st {};
    ASSERT_EQ(::stat((work / "rootfs.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, count * 1024);
    EXPECT_EQ(listing(work.path), (std::vector<std::string>{"rootfs.img", "tree"}));
    EXPECT_EQ(run({"debugfs", "-R", "cat /data", work / "rootfs.img"}).size(), size_t(data))
        << "the tree's file is in the image";
  }
}

// Bytes that mkfs cannot leave out as holes.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& ch : s) {
    // Unsigned arithmetic wraps at 32 bits, so the same seed gives the same bytes on every run.
    // The top byte is taken and its lowest bit set, so no byte is zero: seed 0 steps to
    // 1013904223, whose top byte 0x3c becomes 0x3d.
    seed = seed * 1664525 + 1013904223;
    ch = static_cast<char>((seed >> 24) | 1);
  }
  return s;
}

// Trees unlike in what their file system needs beyond their apparent size.
const std::vector<std::pair<std::string, std::function<void(const std::string&)>>>& fitTrees() {
  static const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> trees = {
      {"a tiny tree", [](const std::string& t) { writeFile(t + "/etc/motd", "hello\n"); }},
      {"a 2 MB image",
       [](const std::string& t) {
         writeFile(t + "/bin/app", noise(2000000, 1), 0755);
         writeFile(t + "/etc/motd", "hello\n");
       }},
      {"many small files and a large folder",
       [](const std::string& t) {
         for (int d = 0; d < 25; ++d) {
           for (int f = 0; f < 100; ++f) {
             // Sizes run from 0 to 99 bytes, so f0 is empty and each other file takes a whole
             // block for a few bytes, which du's apparent size does not count.
             writeFile(t + "/d" + std::to_string(d) + "/f" + std::to_string(f), noise(size_t(f), uint32_t(f)));
           }
         }
         // The names alone come to more than 120 KB, so this folder needs many directory blocks.
         for (int f = 0; f < 1000; ++f) writeFile(t + "/big/" + std::string(120, 'n') + std::to_string(f), "x");
       }},
      {"a large file", [](const std::string& t) { writeFile(t + "/data/blob", noise(24 << 20, 7)); }},
      {"long links, hard links and deep folders",
       [](const std::string& t) {
         writeFile(t + "/lib/target", noise(5000, 3));
         // Each symbolic link's text is over 200 characters. An ext inode holds fewer than 60
         // itself, so every such link costs a block, while the hard links only add names to one
         // inode.
         for (int i = 0; i < 200; ++i) {
           std::string n = std::to_string(i);
           ::symlink(("/lib/" + std::string(200, 'l') + n).c_str(), (t + "/lib/s" + n).c_str());
           ::link((t + "/lib/target").c_str(), (t + "/lib/h" + n).c_str());
         }
         std::string deep = t;
         for (int i = 0; i < 100; ++i) deep += "/d";
         std::filesystem::create_directories(deep);
       }},
  };
  return trees;
}

// dumpe2fs's figure of the header line that begins with key.
int64_t superblockField(const std::string& image, const std::string& key) {
  for (const auto& l : lines(run({"dumpe2fs", "-h", image}))) {
    // The colon is part of the match, so a longer key with the same beginning is not taken. stoll
    // skips the blanks in front of the figure.
    if (l.rfind(key + ":", 0) == 0) return std::stoll(l.substr(key.size() + 1));
  }
  ADD_FAILURE() << key << " not in dumpe2fs -h of " << image;
  return -1;
}

TEST(ExtImage, DefaultSizeFitsAnyTree) {
  const bool mounts = loopMountsWork();
  struct Case {
    std::string tree;
    std::string type;
    double headroom;
    bool populate;
  };
  std::vector<Case> cases;
  for (const auto& [tree, make] : fitTrees()) {
    // Five trees by three types make 15 cases; two with a given headroom follow, and three more
    // through a mount where loop mounts work.
    for (const char* type : {"ext2", "ext3", "ext4"}) cases.push_back({tree, type, 0, true});
  }
  cases.push_back({"a 2 MB image", "ext3", 3, true});
  cases.push_back({"many small files and a large folder", "ext4", 1, true});
  if (mounts) {
    for (const char* type : {"ext2", "ext3", "ext4"}) cases.push_back({"a 2 MB image", type, 0, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree + ", " + c.type + ", headroom " + std::to_string(c.headroom) +
                 (c.populate ? "" : ", through a mount"));
    Dir work;
    for (const auto& [tree, make] : fitTrees()) {
      if (tree == c.tree) make(work / "tree");
    }
    Wrappers w;
    if (!c.populate) w.mkfsWithoutPopulate();
    PathFirst path(w.dir());
    InDir in(work.path);
    LogCapture log;

    Error err = CreateExtFileSystemImage(work / "tree", c.type, work / "rootfs.img", c.headroom, c.populate);

    EXPECT_FALSE(err) << err.Text() << "\n" << log.all();
    if (err) continue;
    EXPECT_EQ(listing(work.path), (std::vector<std::string>{"rootfs.img", "tree"}));
    util::ProcessOptions o;
    auto fsck = util::RunProcess({"e2fsck", "-fn", work / "rootfs.img"}, o);
    ASSERT_TRUE(fsck.ok());
    EXPECT_EQ(fsck->exitCode, 0) << fsck->out << fsck->err;
    // The headroom asked for (by default a share of the tree) is free after the tree is in.
    double percent = c.type == "ext2" ? 10 : c.type == "ext4" ? 20 : 0;
    double treeKiB = std::ceil(std::stod(run({"du", "-sb", work / "tree"})) / 1024);
    // A headroom of 3 asks for 3072 KiB; without one, ext4 with a tree of 10240 KiB asks for 2048.
    double headroomKiB = c.headroom > 0 ? 1024 * c.headroom : percent * treeKiB / 100;
    // dumpe2fs counts in blocks, whose size is left to mkfs, so the product is brought to KiB.
    int64_t freeKiB =
        superblockField(work / "rootfs.img", "Free blocks") * superblockField(work / "rootfs.img", "Block size") / 1024;
    EXPECT_GE(double(freeKiB), headroomKiB);
    // An image can run out of inodes while blocks are free, so both are checked.
    EXPECT_GT(superblockField(work / "rootfs.img", "Free inodes"), 0);
  }
}

TEST(ExtImage, FailedStepsAreReportedAndLeaveNothing) {
  struct Case {
    std::string name;
    std::function<void(Wrappers&)> programs;
    bool populate;
    bool tree;  // false: the folder does not exist
    int64_t code;
    std::string message;
    // Compared with ends_with because text of an earlier program may come first; "" accepts
    // everything.
    std::string detailsEnd;  // the collected standard error ends so
    std::vector<std::string> context;
    bool messageLogged;  // printError's own line, or another one in its place
    std::string line;    // a further error line (prefix)
    std::string error;
  };
  std::vector<Case> cases = {
      {"no tree to measure",
       [](Wrappers&) {},
       true,
       false,
       1030,
       "Falied to get docker image rootfs block size",
       "",
       {"docker rootfs"},
       true,
       "No file/directory to compute block size",
       "File not found "},
      {"dd fails",
       [](Wrappers& w) { w.fail("dd", "dd: No space left on device"); },
       true,
       true,
       1028,
       "Failed to create rootfs image file",
       "dd: No space left on device\n",
       {"docker rootfs", "rootfs image file"},
       true,
       "",
       "exit status 1"},
      {"mkfs fails after dd wrote its lines",
       [](Wrappers& w) {
         // REAL is the program the wrapper covers. It runs with its own messages silenced, so what
         // dd adds to the collected text is this one line, followed by the one from mkfs.
         w.add("dd", "echo '9+0 records in' >&2\nexec \"$REAL\" \"$@\" 2>/dev/null");
         w.fail("mkfs", "mkfs: bad blocks", 8);
       },
       true,
       true,
       1030,
       "Failed to format rootfs image file",
       "9+0 records in\nmkfs: bad blocks\n",
       {"docker rootfs", "rootfs image file"},
       true,
       "",
       "exit status 8: mkfs: bad blocks"},
      {"mount fails",
       [](Wrappers& w) { w.fail("mount", "mount: no loop device", 32); },
       false,
       true,
       1030,
       "Failed to mount to rootfs image file at rootfs mount point",
       "mount: no loop device\n",
       {"docker rootfs", "rootfs image file", "rootfs mount point"},
       false,
       "Unable to mount rootfs image, ",
       "exit status 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir work;
    if (c.tree) writeFile(work / "tree/etc/motd", "hello\n");
    Wrappers w;
    c.programs(w);
    PathFirst path(w.dir());
    InDir in(work.path);
    LogCapture log;

    Error err = CreateExtFileSystemImage(work / "tree", "ext4", work / "rootfs.img", 2, c.populate);

    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
    auto errors = reportErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->Code, c.code);
    ASSERT_EQ(errors[0]->Messages.size(), 1u);
    EXPECT_EQ(errors[0]->Messages[0]["error"], c.message);
    EXPECT_TRUE(errors[0]->Messages[0]["details"].get<std::string>().ends_with(c.detailsEnd))
        << errors[0]->Messages[0]["details"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : errors[0]->Context.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.context);
    EXPECT_EQ(errors[0]->Context["docker rootfs"], work / "tree");
    if (errors[0]->Context.contains("rootfs image file")) {
      EXPECT_TRUE(std::regex_match(errors[0]->Context["rootfs image file"].get<std::string>(), IMAGE_NAME));
    }
    if (errors[0]->Context.contains("rootfs mount point")) {
      EXPECT_TRUE(std::regex_match(errors[0]->Context["rootfs mount point"].get<std::string>(), MOUNT_POINT));
    }
    // Equality works both ways: in the mount case the report's message must not appear in the log
    // as well.
    EXPECT_EQ(log.has(c.message), c.messageLogged) << log.all();
    if (!c.line.empty()) {
      bool found = false;
      for (const auto& l : log.lines()) found |= l.starts_with(c.line);
      EXPECT_TRUE(found) << log.all();
    }
    EXPECT_FALSE(log.success());
    // Neither the image file nor the mount point folder may remain after a failure.
    EXPECT_EQ(listing(work.path), c.tree ? std::vector<std::string>{"tree"} : std::vector<std::string>{});
  }
}

TEST(ExtImage, BlockSizeIsDuApparentSize) {
  struct Case {
    std::string name;
    std::string duScript;  // empty: the real du
    bool exists;
    std::string error;  // empty: success
    std::string line;   // the error line, when one is expected
  };
  // When du prints abc, a tab and the path, the error quotes just abc, so the text is cut ahead of
  // the tab before it is parsed.
  std::vector<Case> cases = {
      {"the real du", "", true, "", ""},
      {"a missing path", "", false, "File not found ", "No file/directory to compute block size"},
      {"du fails", "echo 'partial'\nexit 1", true, "exit status 1", "Unable to compute block size, partial\n"},
      {"du prints no number", "printf 'abc\\t%s\\n' \"$2\"", true, "parsing \"abc\": invalid syntax", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir work;
    if (c.exists) writeFile(work / "tree/a", std::string(5000, 'x'));
    Wrappers w;
    if (!c.duScript.empty()) w.add("du", c.duScript);
    PathFirst path(w.dir());
    LogCapture log;
    auto size = GetFileBlockSize(work / "tree");
    if (c.error.empty()) {
      ASSERT_TRUE(size.ok()) << size.error().Text();
      EXPECT_EQ(*size, std::stod(run({"du", "-sb", work / "tree"})));
      // The result is above 5000 because du adds the size of the tree folder to that of the file.
      EXPECT_GT(*size, 5000);
    } else {
      ASSERT_FALSE(size.ok());
      EXPECT_TRUE(size.error().Text().starts_with(c.error)) << size.error().Text();
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has(c.line)) << log.all();
    }
  }
}

TEST(ExtImage, ProbeOfProgramsAndPopulateOption) {
  struct Case {
    std::string name;
    std::string type;
    std::function<void(Wrappers&)> programs;
    // Needed to hide a program that is installed, such as mkisofs.
    bool onlyWrappers;  // PATH holds nothing else
    std::string error;  // empty: no error
    // Support for -d is assumed unless mkfs complains about the option itself: the case that exits
    // with 1 and prints only its usage still expects true.
    bool populate;
    std::string debugLine;
  };
  std::vector<Case> cases = {
      {"iso with mkisofs", "iso", [](Wrappers&) {}, false, "", false, ""},
      {"iso without mkisofs", "iso", [](Wrappers&) {}, true,
       "could not find mkisofs command! This is required for building zarn package.", false, ""},
      {"an mkfs that fills from a folder", "ext4", [](Wrappers&) {}, false, "", true, "checking for -d option"},
      {"an mkfs without -d", "ext3", [](Wrappers& w) { w.mkfsWithoutPopulate(); }, false, "", false,
       "checking for -d option"},
      {"an mkfs failing -d for another reason", "ext2",
       [](Wrappers& w) { w.add("mkfs", "[ \"$1\" = --help ] && exit 0\necho 'mkfs: usage' >&2\nexit 1"); }, false, "",
       true, ""},
      {"an mkfs whose help fails", "ext4", [](Wrappers& w) { w.fail("mkfs", "mkfs: broken"); }, false,
       "Could not find mkfs command! This is required for building zarn package.", false,
       "exit status 1. mkfs: broken\n"},
      {"another type runs nothing", "tar", [](Wrappers&) {}, true, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wrappers w;
    c.programs(w);
    PathFirst path(w.dir(), c.onlyWrappers);
    LogCapture log;
    auto r = CheckForDependencies(c.type);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.populate);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
    if (!c.debugLine.empty()) {
      EXPECT_TRUE(log.has(c.debugLine)) << log.all();
    }
    // With nothing on PATH any probe would fail, and the empty log shows that none was tried.
    if (c.type == "tar") {
      EXPECT_TRUE(log.lines().empty()) << log.all();
    }
  }
}

}  // namespace
}  // namespace zarn::docker
