#pragma once
// Shared inputs and checks of the archive pass tests: the seven-step emulation image, archives
// compared entry by entry through GNU tar, and file systems that run out of space.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixtures/saved_image_fixture.hpp"
#include "util/files.hpp"
#include "util/files/test_dir.hpp"
#include "util/process.hpp"

namespace zarn::docker::passes {

using fixtures::Dir;
using fixtures::File;
using fixtures::Member;
using fixtures::Step;
using fixtures::Symlink;
using json = nlohmann::json;

inline const std::string ADD = "/bin/sh -c #(nop) ADD file:4f1d in / ";
inline const std::string CMD = "/bin/sh -c #(nop)  CMD [\"/bin/sh\"]";
inline const std::string COPY_DIR = "/bin/sh -c #(nop) COPY dir:9a8b in /.zarn ";
inline const std::string COPY_SH = "/bin/sh -c #(nop) COPY file:77aa in /bin/sh ";
inline const std::string SHELL = "/bin/sh -c #(nop)  SHELL [/.zarn/sh.shim -c]";
inline const std::string RUN_A = "/.zarn/sh.shim -c apk add curl";
inline const std::string RUN_CP = "/.zarn/sh.shim -c /bin/cp /.zarn/sh.shim /bin/sh";

// Layers: 0 ADD, 1 COPY dir (the shim), 2 COPY file, 3 RUN (kept top), 4 RUN cp.
inline fixtures::SavedImage SevenSteps(std::vector<Member> top = {Dir("bin/"), Symlink("bin/sh", "/bin/busybox")},
                                       bool shim = true, std::string bigFile = "") {
  std::vector<Member> base = {Dir("bin/"), File("bin/busybox", "#!busybox", 0755), File("etc/os-release", "ID=tiny\n")};
  if (!bigFile.empty()) base.push_back(File("big.bin", bigFile));
  return fixtures::BuildSavedImage({
      {ADD, false, base},
      {CMD, true},
      {COPY_DIR, false, {Dir(".zarn/"), File(shim ? ".zarn/sh.shim" : ".zarn/readme", "#!shim", 0755)}},
      {COPY_SH, false, {File("bin/sh", "shim copy", 0755)}},
      {SHELL, true},
      {RUN_A, false, top},
      {RUN_CP, false, {File("bin/sh", "#!shim", 0755)}},
  });
}

inline std::vector<std::string> Names(const std::string& archive) { return fixtures::GnuTarNames(archive); }

// Entries of after are those of before that removed() does not drop, in their order; every one
// not in changed has GNU tar's listing line and content of before.
inline void ExpectKeptEntries(const std::string& before, const std::string& after, const std::set<std::string>& changed,
                              const std::function<bool(const std::string&)>& removed = nullptr) {
  auto bn = Names(before), an = Names(after);
  auto bl = fixtures::GnuTarList(before), al = fixtures::GnuTarList(after);
  ASSERT_FALSE(bn.empty()) << "GNU tar could not list " << before;
  ASSERT_FALSE(an.empty()) << "GNU tar could not list " << after;
  ASSERT_EQ(bn.size(), bl.size());
  ASSERT_EQ(an.size(), al.size());
  std::vector<std::string> expected;
  for (const auto& n : bn)
    if (!removed || !removed(n)) expected.push_back(n);
  ASSERT_EQ(an, expected);
  for (size_t i = 0; i < an.size(); ++i) {
    if (changed.count(an[i])) continue;
    SCOPED_TRACE(an[i]);
    size_t j = std::find(bn.begin(), bn.end(), an[i]) - bn.begin();
    EXPECT_EQ(al[i], bl[j]);
    if (!al[i].empty() && al[i][0] == '-') {
      EXPECT_EQ(fixtures::GnuTarCat(after, an[i]), fixtures::GnuTarCat(before, an[i]));
    }
  }
}

// Files in dir, for checking that nothing was left behind.
inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  EXPECT_FALSE(util::WalkTree(dir, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (!w.rel.empty()) out.push_back(w.rel);
    return util::WalkAction::Continue;
  }));
  return out;
}

// A tmpfs of the given size, mounted for the test's lifetime (root only).
class SmallTmpfs {
 public:
  // size "0": nothing is mounted.
  explicit SmallTmpfs(const std::string& size) {
    if (size == "0") return;
    auto d = util::MakeTempDir("zarn-tmpfs-");
    if (!d.ok()) return;
    path_ = d->path();
    auto r = util::RunProcess({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path_});
    mounted_ = r.ok() && r->ok();
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount(path_.c_str());
    if (!path_.empty()) (void)util::RemoveAll(path_);  // tidying up only
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace zarn::docker::passes
