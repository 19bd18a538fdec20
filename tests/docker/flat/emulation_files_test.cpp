/*
 * Checks the removal of the shim folder from an unpacked root file system and the relinking of
 * bin/sh to a real shell. Each case builds a small tree and a neighbouring folder, records the
 * state of both, runs the step and compares. The central rule is that links are resolved as if the
 * tree were "/", so neither an absolute link nor one that climbs may lead the step to files of the
 * host. A missing tree is reported as an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "docker/flat/flat_rootfs.hpp"
#include "fixtures/log_capture.hpp"
#include "flat_env.hpp"

namespace zarn::docker {
namespace {

using fixtures::LogCapture;
using namespace flattest;

// The link text at path, "" when path is no link.
std::string linkAt(const std::string& path) {
  // readlink adds no terminating zero, so the string is built from the returned length.
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

bool present(const std::string& path) {
  // lstat looks at the entry itself, so a dangling link counts as present.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every entry below dir with its content or link text (links are not followed).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string p = e.path().string();
    // The link test comes first because is_regular_file follows links and would record the
    // target's content. The map sorts by path, so two snapshots compare equal whatever order the
    // folder is walked in.
    out[p] = e.is_symlink() ? "-> " + linkAt(p) : e.is_regular_file() ? readFile(p) : "<dir>";
  }
  return out;
}

void link(const std::string& target, const std::string& path) { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }

TEST(EmulationFiles, ShimRemovedAndShellRelinkedInsideTheTree) {
  // root is the tree; outside is a folder beside it that must stay as it is.
  struct Case {
    std::string name;
    std::function<void(const std::string& root, const std::string& outside)> make;
    std::string shPath;  // where "bin/sh" really is, relative to root
    // Only the text is compared, so the target need not exist: with no known shell in the tree the
    // link still becomes /bin/busybox.nosuid.
    std::string link;    // its expected link text; "" when it stays what it was
    bool zarnGone;
    std::string errorLine;  // "" when the step succeeds
  };
  std::vector<Case> cases = {
      {"the shim, a copied sh and busybox",
       [](const std::string& r, const std::string&) {
         writeFile(r + "/.zarn/sh.shim", "shim");
         writeFile(r + "/bin/sh", "shim");
         // With both shells present, busybox.nosuid wins over dash.
         writeFile(r + "/bin/busybox.nosuid", "bb");
         writeFile(r + "/bin/dash", "dash");
       },
       "bin/sh", "/bin/busybox.nosuid", true, ""},
      {"only dash",
       [](const std::string& r, const std::string&) {
         writeFile(r + "/.zarn/sh.shim", "shim"), writeFile(r + "/bin/dash", "d");
       },
       "bin/sh", "/bin/dash", true, ""},
      {"only tcsh, sh a dangling link",
       [](const std::string& r, const std::string&) {
         writeFile(r + "/.zarn/sh.shim", "shim");
         writeFile(r + "/bin/tcsh", "t");
         link("/nowhere", r + "/bin/sh");
       },
       "bin/sh", "/bin/tcsh", true, ""},
      {"no known shell",
       [](const std::string& r, const std::string&) { writeFile(r + "/.zarn/x", ""), writeFile(r + "/bin/ls", ""); },
       "bin/sh", "/bin/busybox.nosuid", true, ""},
      {"no shim: the tree is not changed",
       [](const std::string& r, const std::string&) {
         writeFile(r + "/bin/sh", "shim");
         writeFile(r + "/bin/dash", "d");
       },
       "bin/sh", "", false, ""},
      {"bin links to an absolute folder: looked up from the tree's top",
       [](const std::string& r, const std::string& o) {
         writeFile(r + "/.zarn/sh.shim", "shim");
         // The same absolute folder exists outside (with dash) and inside the tree (with busybox).
         writeFile(o + "/bin/sh", "outside sh");
         // The two folders hold different shells, so the expected link tells which one was
         // searched: /bin/dash would mean the host's folder was followed.
         writeFile(o + "/bin/dash", "outside dash");
         writeFile(r + o + "/bin/sh", "shim");
         writeFile(r + o + "/bin/busybox.nosuid", "bb");
         link(o + "/bin", r + "/bin");
       },
       "@outside/bin/sh", "/bin/busybox.nosuid", true, ""},
      {"bin climbs with ..: stopped at the tree's top",
       [](const std::string& r, const std::string& o) {
         writeFile(r + "/.zarn/sh.shim", "shim");
         // Followed on the host, the link would reach the folder beside the tree.
         writeFile(o + "/bin/sh", "outside sh");
         // At the tree's top both ".." steps stay where they are, so ../../outside/bin means
         // outside/bin inside the tree, where dash is the shell to find.
         writeFile(r + "/outside/bin/sh", "shim");
         writeFile(r + "/outside/bin/dash", "d");
         link("../../outside/bin", r + "/bin");
       },
       "outside/bin/sh", "/bin/dash", true, ""},
      {"a shim folder that links out of the tree is not there",
       [](const std::string& r, const std::string& o) {
         writeFile(o + "/zarn/sh.shim", "outside");
         // Seen from inside the tree this link's target does not exist, so the case counts as one
         // without a shim: .zarn and bin/sh both stay.
         link(o + "/zarn", r + "/.zarn");
         writeFile(r + "/bin/sh", "shim");
       },
       "bin/sh", "", false, ""},
      {"a shim folder that is a link inside the tree: the link goes, not its target",
       [](const std::string& r, const std::string&) {
         writeFile(r + "/opt/zarn/sh.shim", "shim");
         link("/opt/zarn", r + "/.zarn");
         writeFile(r + "/bin/busybox.nosuid", "bb");
       },
       "bin/sh", "/bin/busybox.nosuid", true, ""},
      {"no bin folder: the link cannot be made",
       [](const std::string& r, const std::string&) { writeFile(r + "/.zarn/sh.shim", "shim"); }, "bin/sh", "", true,
       "Unable to create symlink sh."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    std::string root = d / "root", outside = d / "outside";
    ::mkdir(root.c_str(), 0755);
    ::mkdir(outside.c_str(), 0755);
    c.make(root, outside);
    // "@outside" is 8 characters long, so "@outside/bin/sh" becomes root, then the outside
    // folder's absolute path, then "/bin/sh".
    std::string shPath = c.shPath.starts_with("@outside") ? root + outside + c.shPath.substr(8) : root + "/" + c.shPath;
    std::string shBefore = readFile(shPath);
    std::string linkBefore = linkAt(shPath);
    bool zarnBefore = present(root + "/.zarn");
    auto outsideBefore = snapshot(outside);
    // The step must leave the process in the folder it started from, on failure too.
    auto cwd = util::Getwd();
    LogCapture log;

    util::Error err = RemoveZarnEmulationFiles(root);

    EXPECT_EQ(bool(err), !c.errorLine.empty()) << (err ? err.Text() : "");
    if (!c.errorLine.empty()) {
      EXPECT_TRUE(log.has(c.errorLine)) << log.all();
    }
    // A case without .zarn at the start must not gain one; otherwise zarnGone decides.
    EXPECT_EQ(present(root + "/.zarn"), !c.zarnGone && zarnBefore);
    if (c.link.empty()) {
      EXPECT_EQ(linkAt(shPath), linkBefore);
      EXPECT_EQ(readFile(shPath), shBefore);
    } else {
      EXPECT_EQ(linkAt(shPath), c.link);
    }
    EXPECT_EQ(snapshot(outside), outsideBefore) << "nothing outside the tree is touched";
    // The case is recognised by the start of its name, so renaming it would silently skip this
    // check.
    if (c.name.starts_with("a shim folder that is a link")) {
      EXPECT_EQ(readFile(root + "/opt/zarn/sh.shim"), "shim");
    }
    EXPECT_EQ(*util::Getwd(), *cwd);
  }
}

TEST(EmulationFiles, MissingFolder) {
  Dir d;
  LogCapture log;
  util::Error err = RemoveZarnEmulationFiles(d / "missing");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Directory not Found " + d / "missing");
}

}  // namespace
}  // namespace zarn::docker
