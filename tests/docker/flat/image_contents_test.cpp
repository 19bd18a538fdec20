/*
 * Builds flat images with GetFlatRootfs from a small exported tar and checks them from outside,
 * with debugfs, isoinfo and the recorded arguments of the programs that were run. The tests make a
 * Project and Wrappers, put the wrappers' folder first on PATH, enter the project folder (archive
 * and image names are relative) and only then make the call. The locals are destroyed in reverse,
 * so PATH is restored before the folders go. Listing the project folder afterwards catches work
 * folders and mount points left behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>

#include "docker/flat/flat_rootfs.hpp"
#include "fixtures/log_capture.hpp"
#include "flat_env.hpp"
#include "util/atomic_file.hpp"

namespace zarn::docker {
namespace {

using fixtures::LogCapture;
using namespace flattest;

// A project folder holding the export archive, where the image is built. The tree is tiny: the
// images get 4 MiB of headroom so that mkfs has room for its own structures.
struct Project {
  // dir is initialised before this body runs although it is declared below it. A failed write is
  // reported, but the test goes on.
  Project() { EXPECT_TRUE(fixtures::WriteTar(dir / "export.tar", exportedFileSystem())); }
  // Open to other users so that the reachability check in Ext4FilledByMkfs depends on the unpacked
  // tree's own folders; with 0700 here, user 65534 would be stopped at this level already.
  Dir dir{0755};
};

// What the ext image must hold: the container's owners and set-uid bits, the clean-up's link.
void expectImageOfExport(const std::string& image) {
  // The unpacked tree's top folder becomes the image's root: a private folder would lock it.
  char rootMode[16];
  // With umask 022 this is 0777 & ~022 = 0755, so "Mode:  0755" is looked for: 11 characters,
  // within the buffer.
  std::snprintf(rootMode, sizeof rootMode, "Mode:  %04o", 0777 & ~util::CurrentUmask());
  std::string root = extStat(image, "/");
  EXPECT_NE(root.find(rootMode), std::string::npos) << rootMode << "\n" << root;
  std::string su = extStat(image, "/bin/su");
  EXPECT_NE(su.find("Mode:  04755"), std::string::npos) << su;
  EXPECT_NE(su.find("User:     0   Group:     0"), std::string::npos) << su;
  std::string notes = extStat(image, "/home/app/notes");
  EXPECT_NE(notes.find("Mode:  0600"), std::string::npos) << notes;
  EXPECT_NE(notes.find("User:  1000   Group:  1001"), std::string::npos) << notes;
  std::string home = extStat(image, "/home/app");
  EXPECT_NE(home.find("Mode:  0750"), std::string::npos) << home;
  std::string sh = extStat(image, "/bin/sh");
  EXPECT_NE(sh.find("Type: symlink"), std::string::npos) << sh;
  // The archive has a regular file here, so a link proves the replacement. The 19-character target
  // is short enough for ext to keep it in the inode, which debugfs calls a fast link.
  EXPECT_NE(sh.find("Fast link dest: \"/bin/busybox.nosuid\""), std::string::npos) << sh;
  // run drops stderr, so a path debugfs cannot find gives an empty string. The checks above
  // already needed output from this image, so debugfs itself works.
  EXPECT_EQ(extStat(image, "/.zarn"), "") << "the shim folder is gone";
  EXPECT_EQ(run({"debugfs", "-R", "cat /etc/motd", image}), "hello\n");
}

TEST(FlatImageContents, Ext4FilledByMkfs) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners of other users are kept only when run as root";
  Project p;
  Wrappers w;
  // While the image is made, another user tries the set-uid program of the unpacked tree.
  std::string reached = w.dir() + "/reached";
  // For an argument of -d joined with a folder, the script tries bin/su in it as user 65534
  // without extra groups, and creates the marker file if that user may run it. A lone -d does not
  // match the pattern. The real mkfs runs afterwards in either case.
  w.add("mkfs",
        "for a; do case \"$a\" in -d?*) setpriv --reuid=65534 --regid=65534 --clear-groups test -x \"${a#-d}/bin/su\" "
        "&& : > '" +
            reached + "';; esac; done\nexec \"$REAL\" \"$@\"");
  // Comes after the wrappers are added: add looks up the real program on PATH, and adding a name
  // again with this folder first would make the script run itself.
  PathFirst path(w.dir());
  InDir in(p.dir.path);
  LogCapture log;

  ASSERT_FALSE(GetFlatRootfs(nullptr, "export.tar", "ext4", "rootfs.ext4", 4, true)) << log.all();

  // Also keeps the check below meaningful: the wrapper's pattern needs -d and the folder in one
  // argument, or it would try nothing.
  EXPECT_TRUE(w.args("mkfs")[3].starts_with("-d" + p.dir.path + "/tmp-")) << "filled from the unpacked tree";
  EXPECT_FALSE(::access(reached.c_str(), F_OK) == 0) << "another user could reach the unpacked tree";
  expectImageOfExport(p.dir / "rootfs.ext4");
  EXPECT_EQ(listing(p.dir.path), (std::vector<std::string>{"export.tar", "rootfs.ext4"}));
}

TEST(FlatImageContents, ExtFilledThroughLoopMount) {
  // Tries a real mount, so it has to run before the wrappers shadow mkfs, mount and umount.
  if (!loopMountsWork()) GTEST_SKIP() << "loop mounts need root and a loop device";
  Project p;
  Wrappers w;
  // Refuses a lone -d as an mkfs without that option does, which leads to the mount and copy road.
  // Only the last call is recorded, so the arguments below are those of the call that made the
  // file system.
  w.mkfsWithoutPopulate();
  w.record("mount");
  w.record("cp");
  w.record("umount");
  PathFirst path(w.dir());
  InDir in(p.dir.path);
  LogCapture log;

  ASSERT_FALSE(GetFlatRootfs(nullptr, "export.tar", "ext3", "rootfs.ext3", 4, true)) << log.all();

  auto mkfs = w.args("mkfs");
  ASSERT_EQ(mkfs.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(mkfs.begin(), mkfs.end() - 1), (std::vector<std::string>{"-text3", "-F", "-m0"}));
  // The image's working name is taken from the call itself and then required of mount, so both
  // must work on the same file.
  std::string image = mkfs[3];
  auto mount = w.args("mount");
  ASSERT_EQ(mount.size(), 4u);
  EXPECT_EQ(mount[0], "-text3");
  EXPECT_EQ(mount[1], "-oloop");
  EXPECT_EQ(mount[2], image);
  std::string mountPoint = mount[3];
  // The match covers the whole argument, so the mount point is a bare name relative to the current
  // folder.
  EXPECT_TRUE(std::regex_match(mountPoint, std::regex("rootfs-[0-9]{14}"))) << mountPoint;
  auto cp = w.args("cp");
  ASSERT_EQ(cp.size(), 3u);
  EXPECT_EQ(cp[0], "-a");
  // The closing "/." makes cp copy the folder's contents, hidden names included, and not the
  // folder itself.
  EXPECT_TRUE(std::regex_match(cp[1], std::regex(p.dir.path + "/tmp-[0-9]{14}/rootfs/\\."))) << cp[1];
  EXPECT_EQ(cp[2], mountPoint + "/");
  EXPECT_EQ(w.args("umount"), std::vector<std::string>{mountPoint});

  expectImageOfExport(p.dir / "rootfs.ext3");
  EXPECT_FALSE(mountedBelow(p.dir.path));
  EXPECT_EQ(listing(p.dir.path), (std::vector<std::string>{"export.tar", "rootfs.ext3"}));
}

TEST(FlatImageContents, MountRoadFailures) {
  if (!loopMountsWork()) GTEST_SKIP() << "loop mounts need root and a loop device";
  // Looked up before the failing wrapper shadows it; the clean-up of the second case needs the
  // real program.
  const std::string realUmount = util::LookPath("umount");
  struct Case {
    std::string name;
    std::function<void(Wrappers&)> programs;
    int64_t code;
    std::string message;
    std::string line;
    std::vector<std::string> context;
    bool mountPointLeft;
  };
  // When cp fails the image can still be unmounted and nothing may remain. When umount fails the
  // mount is still live, so its folder has to stay.
  std::vector<Case> cases = {
      {"cp fails",
       [](Wrappers& w) { w.fail("cp", "cp: cannot create regular file"); },
       1029,
       "Failed to docker image rootfs contents to rootfs image file",
       "Unable to copy contents into rootfs image, ",
       {"docker rootfs", "rootfs contents", "rootfs mount point"},
       false},
      {"umount fails",
       [](Wrappers& w) { w.fail("umount", "umount: target is busy"); },
       1030,
       "Failed to unmount to rootfs image",
       "Unable to unmount rootfs image, ",
       {"docker rootfs", "rootfs image file", "rootfs mount point"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so recorded arguments and leftovers cannot reach the next one.
    Project p;
    Wrappers w;
    w.mkfsWithoutPopulate();
    w.record("mount");
    c.programs(w);
    PathFirst path(w.dir());
    InDir in(p.dir.path);
    LogCapture log;

    util::Error err = GetFlatRootfs(nullptr, "export.tar", "ext4", "rootfs.ext4", 4, true);

    ASSERT_TRUE(err);
    // The 1 is the default status of Wrappers::fail; the text the wrapper prints is not part of
    // the error.
    EXPECT_EQ(err.Text(), "exit status 1");
    // The fourth argument, after type, -oloop and image. at() throws if mount was never called.
    std::string mountPoint = w.args("mount").at(3);
    auto errors = reportErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->Code, c.code);
    EXPECT_EQ(errors[0]->Messages[0]["error"], c.message);
    // Taken from the report and expected again at the end of the log line, so both must carry the
    // same details.
    std::string details = errors[0]->Messages[0]["details"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : errors[0]->Context.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.context);
    EXPECT_EQ(errors[0]->Context["rootfs mount point"], mountPoint);
    EXPECT_TRUE(log.has(c.line + details)) << log.all();
    EXPECT_TRUE(log.has("Unable to generate Flat rootfs file from docker image")) << log.all();
    EXPECT_FALSE(log.has(c.message)) << "the element's text is not logged as a line";

    if (c.mountPointLeft) {
      // Still mounted: removing the folder would have emptied the image.
      EXPECT_TRUE(mountedBelow(p.dir.path));
      EXPECT_EQ(readFile(p.dir / mountPoint + "/etc/motd"), "hello\n");
      EXPECT_EQ(listing(p.dir.path), (std::vector<std::string>{"export.tar", mountPoint}));
      // Must happen before the case ends, or removing the project folder would run into the live
      // mount.
      run({realUmount, p.dir / mountPoint});
      EXPECT_FALSE(mountedBelow(p.dir.path));
    } else {
      EXPECT_FALSE(mountedBelow(p.dir.path));
      EXPECT_EQ(listing(p.dir.path), std::vector<std::string>{"export.tar"});
    }
  }
}

TEST(FlatImageContents, IsoImage) {
  Project p;
  Wrappers w;
  w.record("mkisofs");
  // du and dd are shadowed only to show that they are not called: a wrapper creates its arguments
  // file as soon as it starts.
  w.record("du");
  w.record("dd");
  PathFirst path(w.dir());
  InDir in(p.dir.path);
  LogCapture log;

  ASSERT_FALSE(GetFlatRootfs(nullptr, "export.tar", "iso", "rootfs.iso", 0, true)) << log.all();

  auto args = w.args("mkisofs");
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 12),
            (std::vector<std::string>{"-iso-level", "3", "-uid", "0", "-gid", "0", "-RJ", "-input-charset", "utf-8",
                                      "-joliet-long", "-o", p.dir / "rootfs.iso"}));
  EXPECT_TRUE(std::regex_match(args[12], std::regex(p.dir.path + "/tmp-[0-9]{14}/rootfs"))) << args[12];
  EXPECT_FALSE(w.called("du")) << "no size computation";
  EXPECT_FALSE(w.called("dd"));

  std::string image = p.dir / "rootfs.iso";
  std::string list = run({"isoinfo", "-R", "-l", "-i", image});
  EXPECT_NE(list.find(" sh -> /bin/busybox.nosuid"), std::string::npos) << list;
  EXPECT_EQ(list.find(".zarn"), std::string::npos) << list;
  EXPECT_NE(list.find("Directory listing of /home/app/"), std::string::npos) << list;
  // The archive gives this file to 1000:1001, but -uid 0 and -gid 0 override that. Mode 0600
  // stays, and 5 is the length of "mine\n".
  std::regex notes("\n-rw-------\\s+1\\s+0\\s+0\\s+5 .* notes \n");
  EXPECT_TRUE(std::regex_search(list, notes)) << "owned by 0 in the image:\n" << list;
  EXPECT_EQ(run({"isoinfo", "-R", "-x", "/etc/motd", "-i", image}), "hello\n");
  EXPECT_EQ(listing(p.dir.path), (std::vector<std::string>{"export.tar", "rootfs.iso"}));
}

TEST(FlatImageContents, AShimThatCannotBeTakenOutFailsTheImage) {
  // Without a bin folder the shell link cannot be made in place of the shim.
  Project p;
  ASSERT_TRUE(fixtures::WriteTar(p.dir / "export.tar", {fixtures::Dir(".zarn/"), fixtures::File(".zarn/sh.shim", "s"),
                                                        fixtures::Dir("etc/"), fixtures::File("etc/motd", "hello\n")}));
  Wrappers w;
  w.record("mkisofs");
  PathFirst path(w.dir());
  InDir in(p.dir.path);
  LogCapture log;

  util::Error err = GetFlatRootfs(nullptr, "export.tar", "iso", "rootfs.iso", 0, true);

  ASSERT_TRUE(err) << log.all();
  EXPECT_TRUE(log.has("Unable to create symlink sh.")) << log.all();
  // A later call would have overwritten the recorded arguments, so --help was the last one.
  EXPECT_EQ(w.args("mkisofs"), std::vector<std::string>{"--help"}) << "only probed: no image is made of the tree";
  EXPECT_EQ(listing(p.dir.path), std::vector<std::string>{"export.tar"});
}

}  // namespace
}  // namespace zarn::docker
