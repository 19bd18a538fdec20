/*
 * Runs the VM package and parse handlers inside the test process on small OVA archives and checks
 * what they leave behind. The fixture points TMPDIR at its own folder and prepares a real VMDK
 * disk, from which each test builds the project it needs. After a run the tests look at the error,
 * the project folder and the temporary folder, which must be empty after success and failure
 * alike. Sparse and oversized OVF members are covered too, as is a package_config.ini that is a
 * link.
 */
#include "packaging/vm_package.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/config_manager.hpp"
#include "dispatch/command_map.hpp"
#include "logging/outcome.hpp"
#include "fixtures/saved_image_fixture.hpp"
#include "packaging/handlers.hpp"
#include "packaging/vm_ovf.hpp"
#include "util/archive.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/files/test_dir.hpp"
#include "util/process.hpp"

namespace zarn::packaging {
namespace {

using zarn::testing::ReadAll;
using zarn::testing::TestDir;

// The id matches the base name of box.ova and box.ovf. One processor item is all the hardware it
// describes, and without a boot order there is nothing to refuse.
const char* OVF =
    "<Envelope xmlns:rasd=\"r\"><VirtualSystem "
    "id=\"box\"><Info>box</Info><VirtualHardwareSection>"
    "<Item><rasd:ResourceType>3</rasd:ResourceType></Item></"
    "VirtualHardwareSection></VirtualSystem></Envelope>";

// Runs the handlers in this process with TMPDIR in a fresh folder, so that the
// working directory and the temporary folders can be checked after each run.
class VmHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("TMPDIR");
    // Copied into a string before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    oldTmp = old ? old : "";
    // Kept apart from the value, since an unset TMPDIR and an empty one have to be restored
    // differently.
    hadTmp = old != nullptr;
    ::mkdir((dir / "tmp").c_str(), 0700);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    ::mkdir((dir / "proj").c_str(), 0755);
    std::string raw = dir.write("disk.raw", std::string(1 << 16, 'z'));
    // The handlers convert the disk for real, so it must be a proper VMDK and not filler bytes;
    // this makes qemu-img a requirement for the whole fixture.
    auto r = util::RunProcess({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", raw, dir / "disk.vmdk"});
    ASSERT_TRUE(r.ok() && r->ok());
  }
  void TearDown() override {
    if (hadTmp)
      ::setenv("TMPDIR", oldTmp.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Writes the OVF first and the disk after it. A failed ASSERT in here leaves only this helper,
  // and the calling test carries on.
  void makeOva(bool withDisk) {
    auto w = util::TarWriter::CreateFile(dir / "proj/box.ova");
    ASSERT_TRUE(w.ok());
    util::TarHeader h;
    h.name = "box.ovf";
    ASSERT_FALSE(util::WriteContentsToTar(**w, h, OVF));
    if (withDisk) {
      h.name = "box-disk1.vmdk";
      ASSERT_FALSE(util::WriteContentsToTar(**w, h, ReadAll(dir / "disk.vmdk")));
    }
    ASSERT_FALSE((*w)->Close());
  }
  bool tmpEmpty() {
    bool empty = true;
    EXPECT_FALSE(util::WalkTree(dir / "tmp", [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
      // The walk also visits the root, whose relative path is empty; only something beneath it
      // counts as a leftover.
      if (!w.rel.empty()) empty = false;
      return util::WalkAction::Continue;
    }));
    return empty;
  }

  TestDir dir;
  std::string oldTmp;
  bool hadTmp = false;
};

TEST_F(VmHandlers, RowsUnderTheirKeysNeedNoDevice) {
  std::map<std::string, dispatch::Needs> needs;
  for (const auto& row : Handlers()) needs[row.key] = row.needs;
  for (const char* key : {"vm-package", "vm-parse"}) {
    // Checked before the lookup below, because operator[] would insert a default entry for a
    // missing key.
    ASSERT_EQ(needs.count(key), 1u) << key;
    EXPECT_EQ(needs[key], dispatch::Needs::NoDevice) << key;
  }
}

TEST_F(VmHandlers, WorkingDirectoryAndTemporaryFoldersAfterEachOutcome) {
  struct Case {
    std::string name;
    bool withDisk;
    bool ok;
  };
  // Without the disk member there is nothing to convert, which gives a failure after the OVF has
  // already been unpacked.
  for (const auto& c : std::vector<Case>{{"converted", true, true}, {"conversion fails", false, false}}) {
    SCOPED_TRACE(c.name);
    // Removes the package.tar of the case before, which would otherwise make the failing case look
    // as if it had produced one.
    EXPECT_FALSE(util::RemoveContents(dir / "proj"));
    makeOva(c.withDisk);
    auto before = util::Getwd();
    ASSERT_TRUE(before.ok());
    VmOptions opts;
    opts.projectDir = dir / "proj";
    util::Error err = VmPackage(opts);
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << err.Text();
    EXPECT_EQ(*util::Getwd(), *before);
    EXPECT_TRUE(tmpEmpty());
    EXPECT_EQ(util::Exists(dir / "proj/package.tar"), c.ok);
    // The unpacked OVF belongs in the temporary folder and must not show up in the project,
    // whatever the outcome.
    EXPECT_FALSE(util::Exists(dir / "proj/box.ovf"));
  }
}

TEST_F(VmHandlers, ASparseOvfIsExtractedWithItsHoles) {
  // The descriptor's bytes, then holes up to the bound.
  const int64_t size = OVF_MAX_BYTES;
  std::string ovf = OVF;
  // One data segment at offset 0 holds the descriptor, and the rest of the declared size is a
  // hole. The 1024 zero bytes are the two empty blocks that end a tar archive.
  ASSERT_FALSE(util::CreateAndWrite(
      dir / "proj/box.ova",
      fixtures::GnuSparseMember("box.ovf", size, {{0, int64_t(ovf.size())}}, ovf) + std::string(1024, '\0')));
  auto b = VmAppBootstrap(dir / "proj", "box");
  ASSERT_TRUE(b.ok()) << b.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(b->ovfPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  // st_blocks counts units of 512 bytes whatever the file system's block size. The apparent size
  // was checked above, so a small allocation here means that the holes survived extraction.
  EXPECT_LT(int64_t{st.st_blocks} * 512, int64_t{1} << 20) << "the holes were written out";
  EXPECT_EQ(ReadAll(b->ovfPath).substr(0, ovf.size()), ovf);
}

// An OVA of one plain member whose header claims size bytes, which are a hole in the file.
void writeClaimingOva(const std::string& path, int64_t size) {
  std::string h = fixtures::TarBytes({fixtures::File("box.ovf", "")}).substr(0, 512);
  // The offsets patched below hold only for a plain header. If an extended header came first, the
  // size would land in the wrong record.
  ASSERT_EQ(h.compare(0, 8, std::string("box.ovf\0", 8)), 0) << "a plain header comes first";
  // The size field is 12 bytes at offset 124: eleven octal digits and a NUL. 1 GiB is 8^10, a 1
  // followed by ten zeros, and just fills the eleven digits.
  std::snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size));
  // A tar checksum is the sum of all header bytes with its own eight bytes taken as spaces, so
  // they are blanked before adding up.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(&h[148], 7, "%06o", sum);
  ASSERT_FALSE(util::CreateAndWrite(path, h));
  // Extends the file with a hole for the claimed contents and the two closing blocks, so 1 GiB
  // costs next to no disk space.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(512 + size + 1024)), 0);
}

// An OVF whose header gives 1 GiB is refused by that header: with every file the run writes cut
// at 1 MiB, writing it out first would fail differently.
TEST_F(VmHandlers, AnOvfAboveTheBoundIsRefusedBeforeAByteOfItIsWritten) {
  const int64_t size = int64_t{1} << 30;
  const std::string ova = dir / "proj/box.ova";
  std::string ovf = OVF;
  struct Case {
    std::string name;
    std::function<void()> write;
  };
  std::vector<Case> cases = {
      {"plain member", [&] { writeClaimingOva(ova, size); }},
      {"sparse member",
       [&] {
         ASSERT_FALSE(util::CreateAndWrite(
             ova,
             fixtures::GnuSparseMember("box.ovf", size, {{0, int64_t(ovf.size())}}, ovf) + std::string(1024, '\0')));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(util::RemoveContents(dir / "proj"));
    // Must come before the limit is set, since the limit would also stop this process from
    // extending the archive to 1 GiB.
    c.write();
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit cap = old;
    // Only the soft limit is lowered, so it can be raised again afterwards without privileges.
    cap.rlim_cur = 1 << 20;
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it turns
    // into a failed write that would show up as a different error text.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
    VmOptions opts;
    opts.projectDir = dir / "proj";
    util::Error err = VmParse(opts);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(err.Text(),
              "read box.ovf: larger than 16 MiB; an OVF descriptor must be a regular file of at most 16 MiB");
    EXPECT_TRUE(tmpEmpty());
    EXPECT_FALSE(util::Exists(dir / "proj/package.yaml"));
  }
}

// The VM package takes package_config.ini from the project as every package root does: a link is
// followed beneath the project to a regular file, and one that leads elsewhere is refused by name
// before what it leads to is read.
TEST_F(VmHandlers, ALinkedPackageConfigBecomesTheFileItLeadsToOrIsRefused) {
  const std::string OUTSIDE = "OUTSIDE-SECRET\n";
  dir.write("outside.ini", OUTSIDE);
  const std::string CONFIG = "[a]\nb=1\n";
  struct Case {
    std::string name, target;
    bool refused;
  };
  // The target may be a regular file within the project and nothing else. alias.ini is refused
  // although it leads to real.ini in the end, because it is itself a link.
  const std::vector<Case> cases = {
      {"a file beside it", "real.ini", false},
      {"a file out of the project", "../outside.ini", true},
      {"an absolute path outside", dir / "outside.ini", true},
      {"a link", "alias.ini", true},
      {"a folder", "conf", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(util::RemoveContents(dir / "proj"));
    makeOva(true);
    dir.write("proj/real.ini", CONFIG);
    ::mkdir((dir / "proj/conf").c_str(), 0755);
    ASSERT_EQ(::symlink("real.ini", (dir / "proj/alias.ini").c_str()), 0);
    // The target is stored as written and resolved from the project folder, so "../outside.ini"
    // reaches the file next to proj.
    ASSERT_EQ(::symlink(c.target.c_str(), (dir / "proj/package_config.ini").c_str()), 0);
    VmOptions opts;
    opts.projectDir = dir / "proj";
    ::testing::internal::CaptureStdout();
    util::Error err;
    int status = logging::RunToExit([&] {
      // Kept outside the lambda because RunToExit hands back only the exit status, and the error
      // text is checked as well.
      err = VmPackage(opts);
      return logging::ExitStatusOf(err);
    });
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Holds for every case: the contents of the outside file must not leak into the output, not
    // even as part of an error message.
    EXPECT_EQ(out.find("OUTSIDE-SECRET"), std::string::npos) << out;
    EXPECT_TRUE(tmpEmpty());
    if (!c.refused) {
      ASSERT_EQ(status, 0) << err.Text() << out;
      auto config = util::ReadFileFromTarball(dir / "proj/package.tar", "package_config.ini");
      ASSERT_TRUE(config.ok()) << config.error().Text();
      // The archive holds the contents of real.ini under the name package_config.ini, not the link
      // itself.
      EXPECT_EQ(*config, CONFIG);
      continue;
    }
    EXPECT_EQ(status, 1) << err.Text() << out;
    // The message repeats the target as the link spells it, and it has to appear both in the
    // returned error and in the printed output.
    const std::string line = "Error: package_config.ini is a link to " + c.target;
    EXPECT_NE(err.Text().find(line), std::string::npos) << err.Text();
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_FALSE(util::Exists(dir / "proj/package.tar"));
  }
}

}  // namespace
}  // namespace zarn::packaging
