/*
 * Exercises the tar routines on real files: most tests write an archive into a scratch folder with
 * TarWriter, then read, list, copy or extract it and look at what is on the disk. Extraction is
 * run with the system tar and with the built-in reader, chosen by whether PATH leads to a tar.
 * Failure tests also check what is left behind, since an archive or a target folder must not end
 * up half written. PATH, TAR_OPTIONS and the umask belong to the whole process, so a test that
 * changes them puts them back for the ones that follow.
 */
#include "util/archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "fixtures/other_user.hpp"
#include "fixtures/saved_image_fixture.hpp"
#include "test_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/checksum.hpp"
#include "util/exists.hpp"
#include "util/process.hpp"

namespace zarn::util {
namespace {

using zarn::testing::FileSizeLimit;
using zarn::testing::ReadAll;
using zarn::testing::TestDir;

// One archive entry for writeTar. The defaults let a row give only the leading fields it needs, so
// {"dev", CharDevice} has neither content nor link target.
struct Member {
  std::string name{};
  TarType type = TarType::Regular;
  std::string content{};
  std::string link{};
};

// Writes the members in the given order, which matters to tests where a link precedes the file
// that goes through it. A failed ASSERT returns from this helper only, and the calling test runs
// on.
void writeTar(const std::string& path, const std::vector<Member>& members) {
  auto w = TarWriter::CreateFile(path);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  for (const auto& m : members) {
    // A fresh header for each member keeps the type, mode or link of one from reaching the next.
    TarHeader h;
    h.name = m.name;
    h.type = m.type;
    h.mode = m.type == TarType::Directory ? 0755 : 0644;
    h.linkname = m.link;
    // An Error is true when it holds a failure, so ASSERT_FALSE on a call means that it succeeded.
    ASSERT_FALSE(WriteContentsToTar(**w, h, m.content));
  }
  ASSERT_FALSE((*w)->Close());
}

// Runs f once with the system tar on PATH and once with an empty PATH (built-in reader).
template <class F>
void withBothExtractors(F&& f) {
  // The copy is taken before setenv, which may invalidate the pointer that getenv gave. PATH has
  // to be set when this runs.
  std::string old = getenv("PATH");
  f("system tar");
  setenv("PATH", "/nonexistent", 1);
  // A failed ASSERT inside f leaves only f, so the line that restores PATH still runs.
  f("built-in reader");
  setenv("PATH", old.c_str(), 1);
}

// Members are matched by the end of their name, and the compression is chosen by the end of the
// archive's name; the same three members go through each spelling.
TEST(TarRoutines, FindMembersByTheEndOfTheirNameAndGzipByName) {
  TestDir d;
  std::vector<Member> ms = {{"dir/my-package.yaml", TarType::Regular, "wrong"},
                            {"dir/package.yaml", TarType::Regular, "right"},
                            {"x", TarType::Regular, ""}};
  for (std::string name : {"a.tar", "a.tar.gz", "a.tgz"}) {
    SCOPED_TRACE(name);
    writeTar(d / name, ms);
    auto r = ReadFileFromTarball(d / name, "package.yaml");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, "wrong") << "the first member whose name ends with the text wins";
    // The leading slash excludes "dir/my-package.yaml", so the second member is the first match.
    EXPECT_EQ(*ReadFileFromTarball(d / name, "/package.yaml"), "right");
    auto c = ContainsFile(d / name, "missing");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(), "Error: File missing not found in the tarball");
  }
  auto gz = ReadAll(d / "a.tgz");
  // These two bytes open every gzip stream, so the ".tgz" name alone made the writer compress.
  EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
  // A name ending only in "gz" is read as a plain tar, which fails.
  ::rename((d / "a.tgz").c_str(), (d / "a.gz").c_str());
  EXPECT_FALSE(ReadFileFromTarball(d / "a.gz", "x").ok());
  EXPECT_EQ(ReadFileFromTarball(d / "none.tar", "x").error().Text(), "File not found: " + d / "none.tar");
}

// The source is gzip and the copy a plain tar, so the copy goes through the members and does not
// duplicate bytes.
TEST(TarRoutines, CopyTarballKeepsHeadersAndContents) {
  TestDir d;
  writeTar(d / "src.tar.gz",
           {{"d", TarType::Directory}, {"d/f", TarType::Regular, "hello"}, {"d/l", TarType::Symlink, "", "f"}});
  ASSERT_FALSE(CopyTarball(d / "src.tar.gz", d / "dst.tar"));
  auto r = TarReader::Open(d / "dst.tar");
  ASSERT_TRUE(r.ok());
  std::vector<std::string> seen;
  TarHeader h;
  while (*(*r)->Next(h)) seen.push_back(h.name + ":" + std::to_string(int(h.type)) + ":" + h.linkname);
  // The middle number is the TarType value: 1 for the folder, 0 for the file, 2 for the symlink.
  // The folder was written as "d" and is read back as "d/".
  EXPECT_EQ(seen, (std::vector<std::string>{"d/:1:", "d/f:0:", "d/l:2:f"}));
  EXPECT_EQ(*ReadFileFromTarball(d / "dst.tar", "d/f"), "hello");
}

TEST(TarRoutines, ExtractionNeverLeavesTheTarget) {
  struct Case {
    std::string name;
    std::vector<Member> members;
    std::string named;  // the member the error must name
  };
  // The target lies one level below the scratch folder, so an escape would show up there:
  // "a/../../escaped" enters "a", returns to the target, climbs once more and would become
  // "escaped" beside "target".
  std::vector<Case> cases = {
      {"climbing name", {{"ok", TarType::Regular, "1"}, {"../escaped", TarType::Regular, "x"}}, "../escaped"},
      {"climbing inside", {{"a/../../escaped", TarType::Regular, "x"}}, "a/../../escaped"},
      {"absolute name", {{"/tmp/zarn-escaped-abs", TarType::Regular, "x"}}, "/tmp/zarn-escaped-abs"},
      {"through a link of the archive",
       {{"ln", TarType::Symlink, "", ".."}, {"ln/escaped", TarType::Regular, "x"}},
       "ln/escaped"},
      {"a device node", {{"dev", TarType::CharDevice}}, "dev"},
      {"a FIFO", {{"pipe", TarType::Fifo}}, "pipe"},
      {"hard link outside", {{"hl", TarType::Hardlink, "", "/etc/passwd"}}, "hl"},
  };
  withBothExtractors([&](const std::string& mode) {
    for (const auto& c : cases) {
      SCOPED_TRACE(mode + ": " + c.name);
      TestDir d;
      ::mkdir((d / "target").c_str(), 0755);
      // This file was there before the extraction, so it tells a clean-up of the new entries from
      // one that empties the target.
      d.write("target/kept", "before");
      writeTar(d / "a.tar", c.members);
      Error err = ExtractTarball(d / "a.tar", d / "target");
      ASSERT_TRUE(err);
      // In the first row "ok" is a harmless member in front of the bad one: the error must name
      // "../escaped", and "ok" must be gone as well.
      EXPECT_NE(err.Text().find(c.named), std::string::npos) << err.Text();
      EXPECT_FALSE(Exists(d / "escaped"));
      EXPECT_FALSE(Exists("/tmp/zarn-escaped-abs"));
      EXPECT_EQ(ReadAll(d / "target/kept"), "before");
      std::vector<std::string> left;
      EXPECT_FALSE(WalkTree(d / "target", [&](const WalkInfo& w) -> Result<WalkAction> {
        // The walk also reports the target folder itself, with an empty relative path.
        if (!w.rel.empty()) left.push_back(w.rel);
        return WalkAction::Continue;
      }));
      EXPECT_EQ(left, std::vector<std::string>{"kept"}) << "a failed extraction leaves nothing behind";
    }
  });
}

// Only into free names: an archive with a top-level entry that the target holds (a file, or a
// folder the archive would add to) places nothing; otherwise every top-level entry is reported.
TEST(TarRoutines, ExtractionAsNewPlacesOnlyFreeNamesAndReportsThem) {
  struct Case {
    std::string name;
    std::vector<Member> members;
    std::string refused;  // "": extracted
  };
  // In the second row "new" is free, yet it must not appear, because "kept" is taken. The third
  // row has no entry for "own" itself; the folder follows from "own/x" and still counts as a
  // top-level name.
  std::vector<Case> cases = {
      {"free names",
       {{"a/", TarType::Directory},
        {"a/f", TarType::Regular, "1"},
        {"b", TarType::Regular, "2"},
        {"ln", TarType::Symlink, "", "b"}},
       ""},
      {"a file in the way", {{"new", TarType::Regular, "1"}, {"kept", TarType::Regular, "archive"}}, "kept"},
      {"a folder in the way", {{"own/x", TarType::Regular, "archive"}}, "own"},
  };
  withBothExtractors([&](const std::string& mode) {
    for (const auto& c : cases) {
      SCOPED_TRACE(mode + ": " + c.name);
      TestDir d;
      ::mkdir((d / "target").c_str(), 0755);
      d.write("target/kept", "before");
      ::mkdir((d / "target/own").c_str(), 0700);
      writeTar(d / "a.tar", c.members);
      std::vector<std::string> placed;
      Error err = ExtractTarballAsNew(d / "a.tar", d / "target", placed);
      std::vector<std::string> left;
      EXPECT_FALSE(WalkTree(d / "target", [&](const WalkInfo& w) -> Result<WalkAction> {
        if (!w.rel.empty()) left.push_back(w.rel);
        return WalkAction::Continue;
      }));
      // Both lists are sorted because neither the walk's order nor the order of placing is what is
      // tested.
      std::sort(left.begin(), left.end());
      std::sort(placed.begin(), placed.end());
      EXPECT_EQ(ReadAll(d / "target/kept"), "before");
      struct stat st {};
      ASSERT_EQ(::stat((d / "target/own").c_str(), &st), 0);
      // The folder was made with 0700, so a changed mode would show that the extraction touched it
      // even without adding a file.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      if (c.refused.empty()) {
        EXPECT_FALSE(err) << err.Text();
        // Only top-level names are reported, without a trailing slash: "a/f" is covered by "a".
        EXPECT_EQ(placed, (std::vector<std::string>{"a", "b", "ln"}));
        EXPECT_EQ(left, (std::vector<std::string>{"a", "a/f", "b", "kept", "ln", "own"}));
      } else {
        EXPECT_EQ(err.Text(),
                  "Error: the archive's " + c.refused + " would replace the one already there. Refusing to extract it");
        EXPECT_TRUE(placed.empty());
        EXPECT_EQ(left, (std::vector<std::string>{"kept", "own"}));
      }
    }
  });
}

// The target holds a link to a folder and a link to a file, both leading outside. The archive's
// entries of the same names must replace the links and not follow them.
TEST(TarRoutines, ExtractionDoesNotWriteThroughAnExistingLink) {
  withBothExtractors([&](const std::string& mode) {
    SCOPED_TRACE(mode);
    TestDir d;
    ::mkdir((d / "target").c_str(), 0755);
    ::mkdir((d / "outside").c_str(), 0755);
    d.write("outside/file", "host data");
    ::symlink((d / "outside").c_str(), (d / "target/sub").c_str());
    ::symlink((d / "outside/file").c_str(), (d / "target/top").c_str());
    writeTar(d / "a.tar", {{"sub/", TarType::Directory},
                           {"sub/file", TarType::Regular, "archive"},
                           {"top", TarType::Regular, "archive"}});
    EXPECT_FALSE(ExtractTarball(d / "a.tar", d / "target"));
    EXPECT_EQ(ReadAll(d / "outside/file"), "host data");
    // Had the "sub" link survived, this path would lead to outside/file and read "host data".
    // Together with the line above it shows that "sub" is now a folder of its own.
    EXPECT_EQ(ReadAll(d / "target/sub/file"), "archive");
    struct stat st {};
    ::lstat((d / "target/top").c_str(), &st);
    // The status comes from lstat, which does not follow links, so a link left in place would fail
    // here.
    EXPECT_TRUE(S_ISREG(st.st_mode));
  });
}

TEST(TarRoutines, ExtractionRecreatesLinksAndDropsOwnersAndSetIdBits) {
  TestDir d;
  {
    auto w = TarWriter::CreateFile(d / "a.tar");
    TarHeader h;
    h.name = "bin/tool";
    // The set-user-ID bit together with a foreign owner is what extraction must not carry over.
    h.mode = 04755;
    h.uid = h.gid = 1234;
    ASSERT_FALSE(WriteContentsToTar(**w, h, "#!/bin/sh\n"));
    // Clears the mode and the owner that the first member set.
    h = {};
    h.name = "bin/alias";
    h.type = TarType::Symlink;
    h.linkname = "tool";
    ASSERT_FALSE(WriteContentsToTar(**w, h, ""));
    h = {};
    h.name = "bin/hard";
    h.type = TarType::Hardlink;
    // A hard link names its target from the root of the archive, whereas the symlink above names
    // it from its own folder.
    h.linkname = "bin/tool";
    ASSERT_FALSE(WriteContentsToTar(**w, h, ""));
    ASSERT_FALSE((*w)->Close());
  }
  withBothExtractors([&](const std::string& mode) {
    SCOPED_TRACE(mode);
    // Both runs use the same folder, so the second must not find the first one's files. On the
    // first run there is nothing to remove, and that is no error.
    EXPECT_FALSE(util::RemoveAll(d / "t"));
    ::mkdir((d / "t").c_str(), 0755);
    ASSERT_FALSE(ExtractTarball(d / "a.tar", d / "t"));
    // readlink adds no terminating zero; the zeroed buffer and the one byte held back supply it.
    char buf[64] = {};
    ASSERT_GT(::readlink((d / "t/bin/alias").c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "tool");
    struct stat st {
    }, hs{};
    ::stat((d / "t/bin/tool").c_str(), &st);
    ::stat((d / "t/bin/hard").c_str(), &hs);
    // The mask covers the set-user-ID, set-group-ID and sticky bits.
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Equal inode numbers show a true hard link and not a second copy of the content.
    EXPECT_EQ(st.st_ino, hs.st_ino);
  });
}

// A 0555 folder takes no new files from an ordinary user, so the extractor can give it that mode
// only after "ro/f" is inside. Root is not held back by the mode, hence the child process that
// runs as another user.
TEST(TarRoutines, AReadOnlyFolderIsExtractedForAUserOtherThanRoot) {
  fixtures::TmpdirForOtherUser tmp;
  if (!tmp.why().empty()) GTEST_SKIP() << tmp.why();
  TestDir d;
  ::chmod(d.path().c_str(), 0777);
  {
    auto w = TarWriter::CreateFile(d / "a.tar");
    ASSERT_TRUE(w.ok());
    TarHeader h;
    h.name = "ro/";
    h.type = TarType::Directory;
    h.mode = 0555;
    ASSERT_FALSE(WriteContentsToTar(**w, h, ""));
    h = {};
    h.name = "ro/f";
    ASSERT_FALSE(WriteContentsToTar(**w, h, "x"));
    ASSERT_FALSE((*w)->Close());
  }
  ::chmod((d / "a.tar").c_str(), 0644);
  // Into an empty target and into one that holds the folder already, with either extractor.
  const std::vector<std::string> targets = {"system", "system-merged", "built-in", "built-in-merged"};
  // Root may write into any folder; everyone else needs the folder's own rights.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The groups go first and the user ID last: once setuid has given up root, the process may no
    // longer change its groups.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(fixtures::OTHER_GID) != 0 || ::setuid(fixtures::OTHER_UID) != 0)) {
      // _exit skips destructors, so the child does not clean up the scratch folder that the parent
      // still reads. The code 99 cannot be mistaken for a result, as four targets give at most 15.
      _exit(99);
    }
    int failed = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
      ::mkdir((d / targets[i]).c_str(), 0755);
      // The folder starts as 0755 here, and the final check still expects the archive's 0555.
      if (targets[i].ends_with("-merged")) ::mkdir((d / (targets[i] + "/ro")).c_str(), 0755);
      // The empty PATH also serves "built-in-merged", which comes next, so the order of the
      // targets matters. Nothing is restored, because the change dies with the child.
      if (targets[i] == "built-in") setenv("PATH", "/nonexistent", 1);
      Error err = ExtractTarball(d / "a.tar", d / targets[i]);
      if (err) {
        // Each target has its own bit in the exit status: a status of 4 means that only index 2,
        // "built-in", failed. The error text travels to the parent in a file.
        failed |= 1 << i;
        std::ofstream(d / (targets[i] + ".err")) << err.Text();
      }
    }
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 99) << "cannot become another user";
  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    EXPECT_EQ(WEXITSTATUS(status) & (1 << i), 0) << ReadAll(d / (targets[i] + ".err"));
    EXPECT_EQ(ReadAll(d / (targets[i] + "/ro/f")), "x");
    struct stat st {};
    ::stat((d / (targets[i] + "/ro")).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0555u);
  }
}

// GNU tar runs a command given by --to-command. A member of that name must reach it as a name, so
// the marker that the command would create has to stay absent.
TEST(TarRoutines, HostileMemberNamesNeverBecomeTarOptions) {
  TestDir d;
  std::string marker = d / "pwned";
  std::string hostile = "--to-command=touch " + marker;
  writeTar(d / "a.tar", {{hostile, TarType::Regular, "x"}, {"plain", TarType::Regular, "p"}});
  Error err;
  Result<std::vector<std::string>> listed = std::vector<std::string>();
  {
    auto wd = WorkingDir::Save();
    ASSERT_TRUE(wd.ok());
    // ExtractFileFromTarball writes into the working directory, so the test moves there first.
    ASSERT_FALSE(wd->Change(d.path()));
    err = ExtractFileFromTarball(d / "a.tar", hostile);
    listed = GetFilesFromTarball(d / "a.tar", hostile);
  }
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(Exists(marker));
  // The name holds the slashes of the marker's path, so the member lands in nested folders below
  // one called "--to-command=touch ".
  EXPECT_EQ(ReadAll(d / hostile), "x");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ(*listed, std::vector<std::string>{hostile});
}

TEST(TarRoutines, AnArchiveNameWithAColonIsALocalFile) {
  TestDir d;
  // The system tar reads "host:file" as an archive on another machine, reached by a remote shell.
  std::string marker = d / "remote-shell-ran";
  // Stands in for the remote shell: it leaves the marker and fails, so an attempt to connect is
  // seen without any network.
  d.write("rsh", "#!/bin/sh\ntouch " + marker + "\nexit 1\n", 0755);
  writeTar(d / "localhost:a.tar", {{"f", TarType::Regular, "data"}});
  ::mkdir((d / "t").c_str(), 0755);
  // GNU tar takes default options from this variable, which puts the script in place without
  // changing the calls under test.
  setenv("TAR_OPTIONS", ("--rsh-command=" + d / "rsh").c_str(), 1);
  Error extracted, one;
  Result<std::vector<std::string>> listed = std::vector<std::string>();
  {
    auto wd = WorkingDir::Save();
    ASSERT_TRUE(wd.ok());
    ASSERT_FALSE(wd->Change(d.path()));
    // The bare name is needed: GNU tar takes a name as remote only if no slash comes before the
    // colon, so an absolute path would not show the difference.
    extracted = ExtractTarball("localhost:a.tar", "t");
    one = ExtractFileFromTarball("localhost:a.tar", "f");
    listed = GetFilesFromTarball("localhost:a.tar", "f");
  }
  // Cleared before the results are checked, so a failing ASSERT below cannot leave the option to
  // later tests.
  unsetenv("TAR_OPTIONS");
  EXPECT_FALSE(Exists(marker)) << "tar ran a remote shell for a local archive";
  EXPECT_FALSE(extracted) << extracted.Text();
  EXPECT_EQ(ReadAll(d / "t/f"), "data");
  EXPECT_FALSE(one) << one.Text();
  EXPECT_EQ(ReadAll(d / "f"), "data");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ(*listed, std::vector<std::string>{"f"});
}

// Listing has no built-in substitute: without a system tar it succeeds with an empty list. With
// tar, a pattern that matches nothing is an error, so callers can tell the two apart.
TEST(TarRoutines, ListingWithoutTarIsEmpty) {
  TestDir d;
  writeTar(d / "a.tar", {{"f.ovf", TarType::Regular, "x"}});
  std::string old = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  auto r = GetFilesFromTarball(d / "a.tar", "*.ovf");
  setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(*GetFilesFromTarball(d / "a.tar", "*.ovf"), std::vector<std::string>{"f.ovf"});
  EXPECT_FALSE(GetFilesFromTarball(d / "a.tar", "*.iso").ok());
}

TEST(TarRoutines, AFullDiskFailsTheArchiveInsteadOfTruncatingIt) {
  TestDir d;
  std::string big(1 << 20, 'z');
  for (std::string name : {"out.tar", "out.tar.gz"}) {
    SCOPED_TRACE(name);
    Error err;
    {
      // A cap on the file size makes writes fail as a full disk would; it holds only within this
      // block.
      FileSizeLimit limit(8192);
      auto w = TarWriter::CreateFile(d / name);
      ASSERT_TRUE(w.ok());
      TarHeader h;
      h.name = "big";
      // Random-looking data so that gzip cannot squeeze it under the limit.
      std::string data;
      uint32_t x = 1;
      // A small generator whose 32-bit arithmetic wraps by definition, so each run gives the same
      // bytes. From x = 1 the next value is 1103527590, and its top byte is 65, the letter "A".
      for (int i = 0; i < (1 << 20); ++i) data.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
      err = WriteContentsToTar(**w, h, data);
      // Buffered or compressed data may reach the disk only at Close(), so the failure can surface
      // in either call.
      if (!err) err = (*w)->Close();
    }
    EXPECT_TRUE(err);
    EXPECT_FALSE(Exists(d / name)) << "nothing is renamed into place";
  }
}

// Files taken by in-kernel copies (a plain sink without digest) give the bytes the format writes
// itself: long and non-ASCII names with their extended headers, every padding length, a member
// between two others; a file shorter than its header is an error and leaves nothing behind.
TEST(TarRoutines, FilesCopiedInsideTheKernelAreLaidOutAsTheFormatWritesThem) {
  TestDir d;
  struct Case {
    std::string name;
    size_t size;
  };
  // Content is padded to blocks of 512 bytes: 511 needs one byte of padding, 512 none and 513
  // needs 511.
  std::vector<Case> cases = {{"empty", 0},          {"one", 1},
                             {"block-1", 511},      {"block", 512},
                             {"block+1", 513},      {std::string(150, 'n') + "/long-name", 70000},
                             {"n\xc3\xa4me", 1000}, {"big", (1 << 20) + 7}};
  uint32_t x = 7;
  for (const auto& c : cases) {
    std::string data;
    for (size_t i = 0; i < c.size; ++i) data.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
    // The input files are named by index, because one of the member names contains a slash.
    d.write("in-" + std::to_string(&c - cases.data()), data);
  }
  // Both archives get the same header for a member, with a fixed time and owner, so a difference
  // in bytes can only come from how they were written.
  auto header = [&](size_t i) {
    TarHeader h;
    h.name = cases[i].name;
    h.size = static_cast<int64_t>(cases[i].size);
    h.mtime = 1700000000;
    h.uid = 1000;
    h.uname = "someone";
    return h;
  };
  {
    auto plain = TarWriter::CreateFile(d / "plain.tar");
    ASSERT_TRUE(plain.ok());
    auto sink = CreateFileSink(d / "copied.tar", false, {.digest = false, .sync = false});
    ASSERT_TRUE(sink.ok());
    // Without this the comparison below could pass with neither archive using the in-kernel copy.
    ASSERT_TRUE((*sink)->CopiesFiles());
    auto copied = TarWriter::Create(std::move(*sink));
    ASSERT_TRUE(copied.ok());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      std::string content = ReadAll(d / ("in-" + std::to_string(i)));
      ASSERT_FALSE(WriteContentsToTar(**plain, header(i), content));
      int fd = ::open((d / ("in-" + std::to_string(i))).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      // The sink gets the open file here, while the plain writer was given the same bytes from
      // memory.
      EXPECT_FALSE((*copied)->WriteFile(header(i), fd));
      ::close(fd);
      // A member the format writes itself between the copied ones.
      TarHeader small;
      small.name = "between-" + std::to_string(i);
      ASSERT_FALSE(WriteContentsToTar(**plain, small, "xyz"));
      ASSERT_FALSE(WriteContentsToTar(**copied, small, "xyz"));
    }
    ASSERT_FALSE((*plain)->Close());
    ASSERT_FALSE((*copied)->Close());
  }
  // A plain comparison keeps megabytes of binary out of a failure message; the sizes on the next
  // line give a readable hint.
  EXPECT_TRUE(ReadAll(d / "plain.tar") == ReadAll(d / "copied.tar"));
  EXPECT_EQ(ReadAll(d / "plain.tar").size(), ReadAll(d / "copied.tar").size());

  auto sink = CreateFileSink(d / "short.tar", false, {.digest = false, .sync = false});
  ASSERT_TRUE(sink.ok());
  {
    auto w = TarWriter::Create(std::move(*sink));
    ASSERT_TRUE(w.ok());
    // Index 7 is "big" with 1048583 bytes, so the header promises 1048584 and the copy runs out
    // one byte early.
    TarHeader h = header(7);
    h.size += 1;  // one byte more than the file holds
    int fd = ::open((d / "in-7").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE((*w)->WriteFile(h, fd));
    ::close(fd);
  }
  EXPECT_FALSE(Exists(d / "short.tar"));
}

// A member's data written beforehand into the temporary file: the archive comes out as the
// plain writer lays it out, whether what precedes the member fills its place exactly (written in
// front of it), falls short or runs over (the file written anew), or the member never comes.
TEST(TarRoutines, AMembersDataWrittenBeforehandEndsUpWhereTheFormatPutsIt) {
  TestDir d;
  std::string data(70000, 'd');
  // Every seventh byte gets a changing letter, so data placed at a wrong offset would not compare
  // equal.
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 23);
  TarHeader before;
  before.name = "before";
  TarHeader member;
  member.name = "member";
  member.size = static_cast<int64_t>(data.size());
  TarHeader after;
  after.name = "after";
  // With padding the 700 bytes take 1024 in the archive.
  const std::string beforeText(700, 'b');
  // Where the member's data lies in the plain layout: two headers and the padded first member.
  const int64_t place = 512 + 1024 + 512;
  // EXPECT is used because ASSERT needs a function that returns nothing, and this one returns the
  // archive's bytes.
  auto plainArchive = [&](bool withMember) {
    auto w = TarWriter::CreateFile(d / "plain.tar");
    EXPECT_TRUE(w.ok());
    EXPECT_FALSE(WriteContentsToTar(**w, before, beforeText));
    if (withMember) {
      EXPECT_FALSE(WriteContentsToTar(**w, member, data));
    }
    EXPECT_FALSE(WriteContentsToTar(**w, after, "tail"));
    EXPECT_FALSE((*w)->Close());
    return ReadAll(d / "plain.tar");
  };
  struct Case {
    std::string name;
    int64_t at;  // where the data was written
    bool adopt;
    bool digest;
    bool inPlace;  // the temporary file became the archive
  };
  // The plain layout puts the data at 2048. Without the member, "before" and "after" alone take
  // 2560 bytes with headers and padding: they overrun data at 2048, so the file is written anew,
  // but fit in front of data at 6144, so the temporary file is kept.
  std::vector<Case> cases = {{"exactly in place", place, true, false, true},
                             {"in place, with a digest", place, true, true, true},
                             {"place too far", place + 512, true, false, false},
                             {"place too near", place - 512, true, false, false},
                             {"place far too near", 10, true, true, false},
                             {"the member never comes", place, false, false, false},
                             {"the member never comes, room left", place + 4096, false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = plainArchive(c.adopt);
    TempName tmp = TempName::FileBeside(d / "out.tar");
    ASSERT_TRUE(tmp.ok());
    d.write(BaseName(tmp.path()), std::string(static_cast<size_t>(c.at), 'x') + data, 0600);
    struct stat tmpSt {};
    // The inode is noted before the sink takes over the temporary file; finding it again under the
    // final name shows that this file became the archive.
    ASSERT_EQ(::stat(tmp.path().c_str(), &tmpSt), 0);
    auto sink =
        CreatePrefilledFileSink(d / "out.tar", std::move(tmp), c.at, member.size, {.digest = c.digest, .sync = false});
    ASSERT_TRUE(sink.ok()) << sink.error().Text();
    auto w = TarWriter::Create(std::move(*sink));
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(WriteContentsToTar(**w, before, beforeText));
    if (c.adopt) {
      ASSERT_FALSE((*w)->WriteAdopted(member));
    }
    ASSERT_FALSE(WriteContentsToTar(**w, after, "tail"));
    ASSERT_FALSE((*w)->Close());
    EXPECT_TRUE(ReadAll(d / "out.tar") == expected);
    struct stat outSt {};
    ASSERT_EQ(::stat((d / "out.tar").c_str(), &outSt), 0);
    EXPECT_EQ(outSt.st_ino == tmpSt.st_ino, c.inPlace);
    if (c.digest) {
      // The digest must cover the whole archive, including data that was on the disk before the
      // sink existed.
      EXPECT_EQ((*w)->Sha256Hex(), ComputeSHA256Checksum(expected));
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(d.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"out.tar", "plain.tar"})) << "no temporary file is left";
    ::unlink((d / "out.tar").c_str());
  }

  // Data of another size, or a writer given up before Close(): an error, and nothing left.
  TempName tmp = TempName::FileBeside(d / "out.tar");
  ASSERT_TRUE(tmp.ok());
  // The path is copied because the name object is moved into the sink below.
  const std::string tmpPath = tmp.path();
  d.write(BaseName(tmpPath), std::string(place, 'x') + data, 0600);
  {
    auto sink = CreatePrefilledFileSink(d / "out.tar", std::move(tmp), place, member.size);
    ASSERT_TRUE(sink.ok());
    auto w = TarWriter::Create(std::move(*sink));
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(WriteContentsToTar(**w, before, beforeText));
    TarHeader other = member;
    // The sink was told 70000 bytes, so a header for 70001 cannot take over the data.
    other.size += 1;
    EXPECT_TRUE((*w)->WriteAdopted(other));
  }
  EXPECT_FALSE(Exists(d / "out.tar"));
  EXPECT_FALSE(Exists(tmpPath));
}

// The extended header says "hdrcharset=BINARY" only of a name (or link target) that is not UTF-8:
// GNU tar warns of that record, so a UTF-8 name, composed or decomposed, must extract silently
// under its own bytes.
TEST(TarRoutines, OnlyANameThatIsNotUtf8IsMarkedBinary) {
  TestDir d;
  struct Case {
    std::string name;
    Member member;
    bool binary;
  };
  // The literal is split because a hex escape takes every hex digit that follows: "\xaf" with "c"
  // directly after it would be read as one escape.
  const std::string letters =
      "\xc3\xbcn\xc3\xaf"
      "c\xc3\xb8"
      "d\xc3\xa9.txt";
  const std::vector<Case> cases = {
      {"ASCII", {"plain.txt", TarType::Regular, "x"}, false},
      {"UTF-8", {letters, TarType::Regular, "x"}, false},
      {"decomposed UTF-8", {"u\xcc\x88-nfd.txt", TarType::Regular, "x"}, false},
      {"UTF-8 folder and four-byte letter",
       {"\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80", TarType::Regular, "x"},
       false},
      {"UTF-8 link target", {"link", TarType::Symlink, "", letters}, false},
      {"a stray byte", {"bad\xff.txt", TarType::Regular, "x"}, true},
      {"an overlong form", {"over\xc0\xaflong", TarType::Regular, "x"}, true},
      {"a stray byte in a link target", {"link", TarType::Symlink, "", "bad\xff"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTar(d / "one.tar", {c.member});
    EXPECT_EQ(ReadAll(d / "one.tar").find("hdrcharset=BINARY") != std::string::npos, c.binary);
    if (c.binary) continue;
    TestDir x;
    // The system tar is run directly, since what matters is whether it prints a warning.
    auto r = RunProcess({"tar", "-xf", d / "one.tar", "-C", x.path()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exitCode, 0);
    EXPECT_EQ(r->err, "");
    struct stat st {};
    // lstat accepts the symlink although the file that it names does not exist here.
    EXPECT_EQ(::lstat((x / c.member.name).c_str(), &st), 0);
    if (c.member.type == TarType::Symlink) {
      EXPECT_EQ(std::filesystem::read_symlink(x / c.member.name).string(), c.member.link);
    } else {
      EXPECT_EQ(ReadAll(x / c.member.name), c.member.content);
    }
  }
}

// A file a sink writes over keeps its mode (a 0600 package stays private); a new file, or one
// over a link, gets an ordinary file's mode. Each way of writing: plain, gzip, the data written
// in place beforehand, and that data copied when more comes before it than its place holds.
TEST(TarRoutines, SinksKeepTheModeOfTheFileTheyReplace) {
  TestDir d;
  // With this umask an ordinary new file gets 0666 less 022, the 0644 expected below, whatever the
  // caller's setting was.
  const mode_t mask = ::umask(022);
  auto whole = [](bool gzip) {
    return [gzip](const std::string& path) -> Error {
      auto sink = CreateFileSink(path, gzip, {.digest = false, .sync = false});
      if (!sink.ok()) return sink.error();
      if (Error e = (*sink)->Write("new", 3)) return e;
      return (*sink)->Close();
    };
  };
  // Four filler bytes and then the data. The head "head" fills the four bytes exactly, so the data
  // can stay; "header" has six and runs over them, so the data has to be copied.
  auto prefilled = [](std::string head) {
    return [head](const std::string& path) -> Error {
      auto tmp = TempPathBeside(path);
      if (!tmp.ok()) return tmp.error();
      std::ofstream(tmp->path(), std::ios::binary) << "xxxxdata";
      auto sink = CreatePrefilledFileSink(path, std::move(*tmp), 4, 4, {.digest = false, .sync = false});
      if (!sink.ok()) return sink.error();
      if (Error e = (*sink)->Write(head.data(), head.size())) return e;
      if (Error e = (*sink)->Adopt(4)) return e;
      return (*sink)->Close();
    };
  };
  struct Road {
    std::string name;
    std::function<Error(const std::string&)> write;
  };
  const std::vector<Road> roads = {
      {"plain", whole(false)}, {"gzip", whole(true)}, {"in place", prefilled("head")}, {"copied", prefilled("header")}};
  struct Before {
    std::string name;
    int mode;  // -1: nothing there; -2: a link to a 0600 file
    mode_t after;
  };
  // Over a link the result is 0644 and not the 0600 of the link's target: the link is replaced,
  // and its target's mode is not taken over.
  const std::vector<Before> befores = {
      {"nothing", -1, 0644}, {"0600", 0600, 0600}, {"0640", 0640, 0640}, {"0755", 0755, 0755}, {"a link", -2, 0644}};
  d.write("private", "secret", 0600);
  for (const auto& road : roads) {
    for (const auto& b : befores) {
      SCOPED_TRACE(road.name + " over " + b.name);
      const std::string path = d / "package.tar";
      ::unlink(path.c_str());
      if (b.mode == -2) {
        ASSERT_EQ(::symlink((d / "private").c_str(), path.c_str()), 0);
      } else if (b.mode >= 0) {
        d.write("package.tar", "old", static_cast<mode_t>(b.mode));
      }
      ASSERT_FALSE(road.write(path));
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, b.after);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((d / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a link's target is left alone";
  ::umask(mask);
}

TEST(TarRoutines, ReadsATarFromAStreamAndPassesItsErrorOn) {
  TestDir d;
  writeTar(d / "inner.tar", {{"a", TarType::Regular, "alpha"}, {"l", TarType::Symlink, "", "a"}});
  std::string bytes = ReadAll(d / "inner.tar");
  // The second cut breaks the stream inside the first member's block: its header fills bytes 0 to
  // 511, "alpha" lies at 512, and the next header would start at 1024.
  for (size_t cut : {bytes.size(), size_t(700)}) {
    SCOPED_TRACE(cut);
    size_t pos = 0;
    auto r = TarReader::OpenStream([&](void* buf, size_t size) -> Result<size_t> {
      if (pos >= cut && cut < bytes.size()) return Error::New("stream broke");
      // At most 100 bytes are given at a time, so the reader has to put each 512-byte header
      // together from several calls. At the uncut end this gives 0, the end of the stream.
      size_t n = std::min({size, size_t(100), cut - pos});
      std::memcpy(buf, bytes.data() + pos, n);
      pos += n;
      return n;
    });
    ASSERT_TRUE(r.ok()) << r.error().Text();
    TarHeader h;
    ASSERT_TRUE(*(*r)->Next(h));
    EXPECT_EQ(h.name, "a");
    char buf[16];
    auto n = (*r)->Read(buf, sizeof buf);
    if (cut < bytes.size()) {
      // The second header lies past the break: the stream's own error comes back.
      auto more = n.ok() ? (*r)->Next(h) : Result<bool>(n.error());
      // The break may be met while reading the content or only on the way to the next header, so
      // either call may report it.
      ASSERT_FALSE(more.ok());
      EXPECT_EQ(more.error().Text(), "stream broke");
      continue;
    }
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "alpha");
    ASSERT_TRUE(*(*r)->Next(h));
    EXPECT_EQ(h.type, TarType::Symlink);
    EXPECT_EQ(h.linkname, "a");
    EXPECT_FALSE(*(*r)->Next(h));
  }
}

TEST(TarRoutines, ASparseMapReachingPastTheSizeGivesNoMoreThanTheSize) {
  TestDir d;
  // The arguments are the name, the real size, the map as pairs of offset and length, and the
  // stored bytes. The 1024 zeros are the two empty blocks that end a tar.
  std::ofstream(d / "ok.tar", std::ios::binary)
      << fixtures::GnuSparseMember("sp", 100, {{90, 10}}, "0123456789") << std::string(1024, '\0');
  auto whole = ReadFileFromTarball(d / "ok.tar", "sp");
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  EXPECT_EQ(*whole, std::string(90, '\0') + "0123456789") << "a hole inside the size reads as zeros";
  // Ten bytes whose one data block the map puts at 64 MiB: the hole before it is no part of them.
  std::ofstream(d / "a.tar", std::ios::binary)
      << fixtures::GnuSparseMember("sp", 10, {{int64_t{64} << 20, 10}}, "0123456789") << std::string(1024, '\0');
  auto r = TarReader::Open(d / "a.tar");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  TarHeader h;
  ASSERT_TRUE(*(*r)->Next(h));
  EXPECT_EQ(h.size, 10);
  // The buffer is far larger than the ten-byte member, so the limit on what is read has to come
  // from the member's size.
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  Result<size_t> n = size_t{0};
  while ((n = (*r)->Read(buf.data(), buf.size())).ok() && *n > 0) total += static_cast<int64_t>(*n);
  EXPECT_LE(total, h.size);
  EXPECT_FALSE(n.ok()) << "the surplus is an error, not the member's end";
  EXPECT_FALSE(ReadFileFromTarball(d / "a.tar", "sp").ok());
  ::mkdir((d / "t").c_str(), 0755);
  EXPECT_TRUE(ExtractTarballBuiltin(d / "a.tar", d / "t"));
  EXPECT_FALSE(Exists(d / "t/sp"));
}

TEST(TarRoutines, ANegativeSizeIsRefusedWithTheHeader) {
  TestDir d;
  // A real size field in base-256 with its sign bit set.
  std::string m = fixtures::GnuSparseMember("sp", 0, {{0, 2}}, "ab");
  // The real size of an old GNU sparse header is the 12 bytes from offset 483. The first byte 0xff
  // marks the binary form and makes the number negative.
  m.replace(483, 12, std::string("\xff") + std::string(11, '\0'));
  // The header's checksum is taken with its own eight bytes counted as spaces. It is worked out
  // anew so that the header is refused for its size and not for a bad sum.
  m.replace(148, 8, "        ");
  unsigned sum = 0;
  // Bytes are added as unsigned values: the 0xff counts as 255, where a signed char would count as
  // -1.
  for (unsigned char c : m.substr(0, 512)) sum += c;
  std::snprintf(m.data() + 148, 8, "%06o", sum);
  std::ofstream(d / "a.tar", std::ios::binary) << m << std::string(1024, '\0');
  auto r = TarReader::Open(d / "a.tar");
  ASSERT_TRUE(r.ok());
  TarHeader h;
  auto more = (*r)->Next(h);
  ASSERT_FALSE(more.ok()) << h.size;
  EXPECT_EQ(more.error().Text(), "Error: sp has a negative size in the archive");
}

TEST(TarRoutines, BuiltInExtractionKeepsTheHolesOfASparseMember) {
  TestDir d;
  // 256 MiB of which only the last ten bytes are stored: written out, the holes would take the
  // disk (a real size of 2^60 fits the same few blocks of archive).
  const int64_t size = int64_t{256} << 20;
  std::ofstream(d / "a.tar", std::ios::binary)
      << fixtures::GnuSparseMember("sp", size, {{size - 10, 10}}, "0123456789") << std::string(1024, '\0');
  ::mkdir((d / "t").c_str(), 0755);
  ASSERT_FALSE(ExtractTarballBuiltin(d / "a.tar", d / "t"));
  struct stat st {};
  ASSERT_EQ(::stat((d / "t/sp").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  // st_blocks counts units of 512 bytes whatever the file system's block size, so this is the
  // space really used, against a size of 256 MiB.
  EXPECT_LT(int64_t{st.st_blocks} * 512, int64_t{1} << 20) << "the holes were written out";
  int fd = ::open((d / "t/sp").c_str(), O_RDONLY);
  char tail[10] = {};
  // Reads the last ten bytes, from offset 268435446, to show that the data was put after the hole
  // and not at the start.
  EXPECT_EQ(::pread(fd, tail, sizeof tail, size - 10), 10);
  ::close(fd);
  EXPECT_EQ(std::string(tail, sizeof tail), "0123456789");
}

TEST(TarRoutines, AMemberTooLargeToHoldIsNotReadIntoMemory) {
  TestDir d;
  // Ten stored bytes of a sparse member one byte over the bound.
  std::ofstream(d / "a.tar", std::ios::binary)
      << fixtures::GnuSparseMember("manifest.json", MAX_MEMBER_IN_MEMORY + 1, {{0, 10}}, "0123456789")
      << std::string(1024, '\0');
  auto r = ReadFileFromTarball(d / "a.tar", "manifest.json");
  // The archive stores only ten bytes, so the refusal has to rest on the size in the header and
  // not on how much was read.
  ASSERT_FALSE(r.ok()) << r->size();
  EXPECT_EQ(r.error().Text(), "Error: manifest.json in the tarball is larger than 256 MiB");
}

TEST(TarRoutines, ASparseMemberIsNotWrittenOutByACopy) {
  TestDir d;
  // 64 MiB of holes around ten stored bytes; 2^60 fits the same blocks. The writer has no sparse
  // form, so a copy would write out every hole.
  const int64_t size = int64_t{64} << 20;
  // One map has the hole in front of the data and the other has it behind, so a check that notices
  // only a leading hole would miss the second.
  for (const auto& map : std::vector<std::vector<std::pair<int64_t, int64_t>>>{{{size - 10, 10}}, {{0, 10}}}) {
    SCOPED_TRACE(map[0].first);
    std::ofstream(d / "a.tar", std::ios::binary)
        << fixtures::GnuSparseMember("sp", size, map, "0123456789") << std::string(1024, '\0');
    auto r = TarReader::Open(d / "a.tar");
    ASSERT_TRUE(r.ok());
    auto w = TarWriter::CreateFile(d / "out.tar");
    ASSERT_TRUE(w.ok());
    TarHeader h;
    ASSERT_TRUE(*(*r)->Next(h));
    Error err = WriteTarfileToTar(**w, h, **r);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("sp is a sparse file"), std::string::npos) << err.Text();
    int64_t written = 0;
    EXPECT_FALSE(WalkTree(d.path(), [&](const WalkInfo& wi) -> Result<WalkAction> {
      // Counts each regular file except the source, so output still under a temporary name is
      // included.
      if (wi.rel != "a.tar" && S_ISREG(wi.st.st_mode)) written += wi.st.st_size;
      return WalkAction::Continue;
    }));
    EXPECT_LT(written, int64_t{1} << 20) << "the holes were written out";
  }
}

}  // namespace
}  // namespace zarn::util
