#include "packaging/vm_package.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "config/config_manager.hpp"
#include "dispatch/command_map.hpp"
#include "fixtures/saved_image_fixture.hpp"
#include "packaging/handlers.hpp"
#include "util/archive.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/files/test_dir.hpp"
#include "util/process.hpp"

namespace zarn::packaging {
namespace {

using zarn::testing::ReadAll;
using zarn::testing::TestDir;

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
    oldTmp = old ? old : "";
    hadTmp = old != nullptr;
    ::mkdir((dir / "tmp").c_str(), 0700);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    ::mkdir((dir / "proj").c_str(), 0755);
    std::string raw = dir.write("disk.raw", std::string(1 << 16, 'z'));
    auto r = util::RunProcess({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", raw, dir / "disk.vmdk"});
    ASSERT_TRUE(r.ok() && r->ok());
  }
  void TearDown() override {
    if (hadTmp)
      ::setenv("TMPDIR", oldTmp.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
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
  for (const auto& c : std::vector<Case>{{"converted", true, true}, {"conversion fails", false, false}}) {
    SCOPED_TRACE(c.name);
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
    EXPECT_FALSE(util::Exists(dir / "proj/box.ovf"));
  }
}

TEST_F(VmHandlers, ASparseOvfIsExtractedWithItsHoles) {
  // The descriptor's bytes, then holes up to 256 MiB (2^60 fits the same blocks of archive).
  const int64_t size = int64_t{256} << 20;
  std::string ovf = OVF;
  ASSERT_FALSE(util::CreateAndWrite(
      dir / "proj/box.ova",
      fixtures::GnuSparseMember("box.ovf", size, {{0, int64_t(ovf.size())}}, ovf) + std::string(1024, '\0')));
  auto b = VmAppBootstrap(dir / "proj", "box");
  ASSERT_TRUE(b.ok()) << b.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(b->ovfPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_LT(int64_t{st.st_blocks} * 512, int64_t{1} << 20) << "the holes were written out";
  EXPECT_EQ(ReadAll(b->ovfPath).substr(0, ovf.size()), ovf);
}

}  // namespace
}  // namespace zarn::packaging
