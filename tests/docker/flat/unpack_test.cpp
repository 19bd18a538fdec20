/*
 * Unpacks small archives with util::ExtractTarball and checks what lands on disk: owners, modes
 * and set-id bits when they are kept, their loss by default, and the refusal of members that lead
 * out of the target. The checks run through withBothExtractors, so both extractors must meet the
 * same expectations. Each run has its own folder with the archive and the target "tree" side by
 * side.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flat_env.hpp"
#include "util/archive.hpp"

namespace zarn::docker {
namespace {

using fixtures::Member;
using util::ExtractOwnership;
using namespace flattest;

// Runs body once with the system tar and once with the built-in reader (no tar on PATH).
template <class Body>
void withBothExtractors(Body body) {
  body("system tar");
  Dir empty;
  // The empty folder is the whole PATH until this scope ends, so body cannot start programs by
  // name here; its checks use system calls and file reads.
  PathFirst path(empty.path, true);
  body("built-in reader");
}

// Looks at a link itself, not its target. On failure the result is all zeros, not stray memory.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(FlatUnpack, KeepsOwnersModesAndSetIdBits) {
  std::vector<Member> members = exportedFileSystem();
  members.push_back(owned(fixtures::Symlink("home/app/latest", "notes"), 1000, 1001, 0777));
  members.push_back(fixtures::Hardlink("bin/su-again", "bin/su"));
  members.push_back(owned(fixtures::Dir("var/"), 0, 0, 0755));
  members.push_back(owned(fixtures::Dir("var/mail/"), 0, 8, 02775));
  // The list has no entries for usr/ or usr/bin/, so the parents must be made on the way.
  members.push_back(owned(fixtures::File("usr/bin/wall", "w", 02555), 0, 5, 02555));
  const bool root = ::geteuid() == 0;
  // A failed ASSERT leaves only this call of the lambda; the other extractor is still tried.
  withBothExtractors([&](const std::string& extractor) {
    SCOPED_TRACE(extractor);
    Dir d;
    ASSERT_TRUE(fixtures::WriteTar(d / "export.tar", members));
    // No member has mode 0751, so finding it at the end shows that unpacking left the target
    // alone.
    std::string t = d / "tree";
    ::mkdir(t.c_str(), 0751);
    ASSERT_FALSE(util::ExtractTarball(d / "export.tar", t, ExtractOwnership::Keep));

    struct Expect {
      std::string path;
      mode_t mode;
      uid_t uid;
      gid_t gid;
    };
    for (const auto& e : std::vector<Expect>{{"bin/su", 04755, 0, 0},
                                             {"bin/su-again", 04755, 0, 0},
                                             {"home/app", 0750, 1000, 1001},
                                             {"home/app/notes", 0600, 1000, 1001},
                                             {"var/mail", 02775, 0, 8},
                                             {"usr/bin/wall", 02555, 0, 5}}) {
      SCOPED_TRACE(e.path);
      auto st = lstatOf(t + "/" + e.path);
      if (root) {
        EXPECT_EQ(st.st_mode & 07777, e.mode);
        EXPECT_EQ(st.st_uid, e.uid);
        EXPECT_EQ(st.st_gid, e.gid);
      } else {
        // Without root the owner is the caller's; a set-gid bit of a group not ours cannot stay.
        EXPECT_EQ(st.st_mode & 05777, e.mode & 05777);
      }
    }
    if (root) {
      EXPECT_EQ(lstatOf(t + "/home/app/latest").st_uid, 1000u);
    }
    EXPECT_EQ(readFile(t + "/home/app/latest"), "mine\n");
    EXPECT_EQ(lstatOf(t).st_mode & 07777, 0751u) << "the target's own mode stays";
  });
}

TEST(FlatUnpack, DroppingStaysTheDefault) {
  withBothExtractors([&](const std::string& extractor) {
    SCOPED_TRACE(extractor);
    Dir d;
    ASSERT_TRUE(fixtures::WriteTar(d / "export.tar", exportedFileSystem()));
    ::mkdir((d / "tree").c_str(), 0755);
    ASSERT_FALSE(util::ExtractTarball(d / "export.tar", d / "tree"));
    auto su = lstatOf(d / "tree/bin/su");
    // 07000 covers set-uid, set-gid and sticky; the archived 04755 would leave 04000 here.
    EXPECT_EQ(su.st_mode & 07000, 0u);
    EXPECT_EQ(lstatOf(d / "tree/home/app/notes").st_uid, ::geteuid());
  });
}

TEST(FlatUnpack, KeepingOwnersStillRefusesEscapes) {
  struct Case {
    std::string name;
    std::vector<Member> members;
  };
  // The last two would both land in "escaped" beside the tree: "a/../.." climbs one level above
  // it, and "ln" points there.
  std::vector<Case> cases = {
      {"absolute name", {fixtures::File("/tmp/zarn-flat-escaped", "x")}},
      {"climbing name", {fixtures::File("a/../../escaped", "x")}},
      {"through a link", {fixtures::Symlink("ln", ".."), fixtures::File("ln/escaped", "x")}},
  };
  withBothExtractors([&](const std::string& extractor) {
    for (const auto& c : cases) {
      SCOPED_TRACE(extractor + ": " + c.name);
      Dir d;
      ::mkdir((d / "tree").c_str(), 0755);
      ASSERT_TRUE(fixtures::WriteTar(d / "export.tar", c.members));
      EXPECT_TRUE(util::ExtractTarball(d / "export.tar", d / "tree", ExtractOwnership::Keep));
      EXPECT_EQ(::access((d / "escaped").c_str(), F_OK), -1);
      EXPECT_EQ(::access("/tmp/zarn-flat-escaped", F_OK), -1);
      // Even the link "ln", harmless alone and stored before the refused member, must not remain.
      EXPECT_TRUE(listing(d / "tree").empty());
    }
  });
}

}  // namespace
}  // namespace zarn::docker
