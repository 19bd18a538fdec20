// Runs build/zarnctl vm package / vm parse on OVAs built here from an OVF text
// and a small VMDK made by qemu-img, with HOME and TMPDIR in a fresh folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/archive.hpp"
#include "util/files.hpp"
#include "util/files/test_dir.hpp"
#include "util/process.hpp"
#include "../e2e_env.hpp"

namespace zarn {
namespace {

using testing::ReadAll;
using testing::TestDir;

// SetUp writes this as .zarnctlcfg.yaml in the fresh HOME, so each run starts from one known
// profile named default.
constexpr const char* CONFIG =
    "global:\n  version: \"1.0\"\n  active: default\n  debug: false\nauthor:\n "
    " name: e2e\n  link: \"\"\n"
    "profiles: {default: {host_ip: 127.0.0.1, host_port: 8443, api_prefix: "
    "/api/v1/hosting/, url_scheme: https}}\n";

// The numbers here fix those in descriptorFor. 4 virtual CPUs at 2 cores per socket give vcpu 4,
// cores 2 and 4 / 2 = 2 sockets; a capacity of 1 * 2^30 bytes gives disk 1024 (MiB); 512 * 2^20
// bytes gives memory 512. The id also names the converted disk, so tinyvm becomes tinyvm.qcow2.
// Both arguments go in unescaped, which lets bootSection carry whole elements.
std::string ovfText(const std::string& id, const std::string& bootSection = "") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Envelope ovf:version="2.0" xmlns="http://schemas.dmtf.org/ovf/envelope/2" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/2" xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData">
  <DiskSection><Info>disks</Info><Disk ovf:capacity="1" ovf:capacityAllocationUnits="byte * 2^30" ovf:diskId="d1"/></DiskSection>
  <VirtualSystem ovf:id=")" +
         id + R"(">
    <Info>A tiny machine</Info>
    <ProductSection><Product>Tiny</Product><Version>1.2</Version><Vendor>Acme</Vendor><VendorUrl>https://acme.example</VendorUrl></ProductSection>
    )" + bootSection +
         R"(
    <VirtualHardwareSection>
      <Item><rasd:InstanceID>1</rasd:InstanceID><rasd:ResourceType>3</rasd:ResourceType><rasd:VirtualQuantity>4</rasd:VirtualQuantity><rasd:CoresPerSocket>2</rasd:CoresPerSocket></Item>
      <Item><rasd:AllocationUnits>byte * 2^20</rasd:AllocationUnits><rasd:InstanceID>2</rasd:InstanceID><rasd:ResourceType>4</rasd:ResourceType><rasd:VirtualQuantity>512</rasd:VirtualQuantity></Item>
      <Item><rasd:InstanceID>3</rasd:InstanceID><rasd:ResourceType>20</rasd:ResourceType></Item>
      <Item><rasd:InstanceID>4</rasd:InstanceID><rasd:Parent>3</rasd:Parent><rasd:ResourceType>17</rasd:ResourceType></Item>
      <Item><rasd:InstanceID>5</rasd:InstanceID><rasd:ResourceType>10</rasd:ResourceType></Item>
    </VirtualHardwareSection>
  </VirtualSystem>
</Envelope>
)";
}

// The tests compare this with package.yaml byte for byte, so spacing, key order and quoting all
// count. A change to the hardware or product values in ovfText needs the matching change here.
std::string descriptorFor(const std::string& name, const std::string& disk) {
  return "descriptor-schema-version: \"2.7\"\n"
         "info:\n  name: " +
         name +
         "\n  description: A tiny machine\n  version: \"1.2\"\n"
         "  author-link: https://acme.example\n  author-name: Acme\n"
         "app:\n  cpuarch: x86_64\n  resources:\n    cpu: \"2500\"\n    "
         "cpu-topology:\n      cores: \"2\"\n"
         "      sockets-per-core: \"2\"\n    devices:\n      []\n    disk: "
         "\"1024\"\n    graphics:\n      vnc: true\n"
         "    memory: \"512\"\n    network:\n      - interface-name: eth0\n    "
         "profile: custom\n    vcpu: \"4\"\n"
         "  startup:\n    disks:\n      - file: " +
         disk +
         "\n        target-dev: sda\n    qemu-guest-agent: false\n"
         "  type: vm\n";
}

// One entry of a test OVA. The defaults let a regular file be written as just {name, content},
// while link cases also give type and linkname.
struct Member {
  std::string name;
  std::string content;  // data of a regular member
  util::TarType type = util::TarType::Regular;
  std::string linkname = "";
};

class VmE2E : public ::testing::Test {
 protected:
  // Prepares the configuration, the tmp and proj folders that later checks list, and one valid
  // VMDK. A fatal failure here keeps the test body from running, so a host without qemu-img
  // reports that at once.
  void SetUp() override {
    home.write(".zarnctlcfg.yaml", CONFIG, 0600);
    ::mkdir((home / "tmp").c_str(), 0700);
    ::mkdir((home / "proj").c_str(), 0755);
    // The disk is exactly 1 MiB (1 << 20 = 1048576 bytes), the virtual size that the package test
    // expects after conversion.
    std::string raw(1 << 20, '\0');
    // Nine bytes replace nine, so the size stays 1 MiB. The marker gives the disk some data other
    // than zeros, without which the round trip comparison would prove little.
    raw.replace(0, 9, "bootsect!");
    std::string rawPath = home.write("disk.raw", raw);
    auto r = util::RunProcess({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", rawPath, home / "disk.vmdk"});
    // When qemu-img ran but failed, its error output is shown; when it could not be started, r
    // holds no result to read and the error text is shown instead.
    ASSERT_TRUE(r.ok() && r->ok()) << (r.ok() ? r->err : r.error().Text());
    vmdk = ReadAll(home / "disk.vmdk");
  }

  // Writes the members in the order given. A failed ASSERT leaves only this helper, so the calling
  // test is marked as failed but goes on.
  void makeOva(const std::string& path, const std::vector<Member>& members) {
    auto w = util::TarWriter::CreateFile(path);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    for (const auto& m : members) {
      util::TarHeader h;
      h.name = m.name;
      h.type = m.type;
      h.linkname = m.linkname;
      ASSERT_FALSE(util::WriteContentsToTar(**w, h, m.content));
    }
    // Closing can fail too, and an archive that was not finished would make later checks fail for
    // the wrong reason.
    ASSERT_FALSE((*w)->Close());
  }
  // The id changes only the text inside the OVF; the member names keep the vm1 prefix. An output
  // called tinyvm.qcow2 therefore shows that its name came from the id and not from
  // vm1-disk1.vmdk.
  std::vector<Member> goodMembers(const std::string& id = "tinyvm") {
    return {{"vm1.ovf", ovfText(id)}, {"vm1.mf", "SHA256(vm1.ovf)= 00\n"}, {"vm1-disk1.vmdk", vmdk}};
  }

  util::ProcessResult zarnctl(const std::vector<std::string>& args, const std::string& path = "") {
    return e2e::RunZarnctl(home, args, 0, path);
  }
  // Lists the direct children of dir, without what lies below them. The order is that of the walk,
  // so callers that expect several names sort the result first.
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    EXPECT_FALSE(util::WalkTree(dir, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
      // The root itself arrives with an empty relative path. It must return Continue, since
      // SkipDir here would end the walk before its first child.
      if (w.rel.empty()) return util::WalkAction::Continue;
      out.push_back(w.rel);
      // This is returned for plain files as well as folders; the tests rely on the siblings of a
      // file still being visited.
      return util::WalkAction::SkipDir;
    }));
    return out;
  }
  std::vector<std::string> tarNames(const std::string& archive) {
    std::vector<std::string> out;
    auto r = util::TarReader::Open(archive);
    EXPECT_TRUE(r.ok()) << archive;
    // The failure is already recorded, and r holds no reader to use from here on.
    if (!r.ok()) return out;
    util::TarHeader h;
    while (true) {
      auto more = (*r)->Next(h);
      // The end of the archive and a read error both end the list, so a damaged archive shows up
      // as missing names in the caller's checks.
      if (!more.ok() || !*more) break;
      out.push_back(h.name);
    }
    return out;
  }

  TestDir home;
  // The bytes of a valid disk. Tests put them into archives as they are, or patch a copy to make
  // one that must be refused.
  std::string vmdk;
};

// Follows one OVA through the whole command: the descriptor in the project, the files left behind,
// the names in the tar, then the unpacked disk. The --name option sets the descriptor's name and
// the tar's, while the disk is still named after the OVF's id.
TEST_F(VmE2E, PackageHoldsDescriptorConfigAndOneCompressedQcow2Disk) {
  std::string proj = home / "proj";
  makeOva(proj + "/vm1.ova", goodMembers());
  // This optional file must end up in the package; the next test leaves it out and expects no such
  // entry.
  home.write("proj/package_config.ini", "[main]\nkey = 1\n");
  auto r = zarnctl({"vm", "package", "--name", "myvm", "--version", "1.2", proj});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("is valid under schema version 2.7"), std::string::npos) << r.out;

  EXPECT_EQ(ReadAll(proj + "/package.yaml"), descriptorFor("myvm", "tinyvm.qcow2"));
  struct stat st {};
  ASSERT_EQ(::stat((proj + "/package.yaml").c_str(), &st), 0);
  // Only the owner bits are compared, because the process mask may clear the others: 0744 under
  // mask 077 becomes 0700, and under 022 it stays 0744.
  EXPECT_EQ(st.st_mode & 0700, 0700u) << "descriptor written 0744 before the mask";
  // The OVF never lands in the project; the OVA stays as it was.
  auto left = entries(proj);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"myvm.tar", "package.yaml", "package_config.ini", "vm1.ova"}));
  // The extracted OVF and other working files must be gone from TMPDIR when the command ends.
  EXPECT_EQ(entries(home / "tmp"), std::vector<std::string>{});

  auto names = tarNames(proj + "/myvm.tar");
  std::sort(names.begin(), names.end());
  // Sorting is by byte value, so the leading dot comes first and "package.yaml" stands before
  // "package_config.ini" ('.' is 46, '_' is 95). Neither the OVA nor the tar itself may be among
  // the entries.
  EXPECT_EQ(names, (std::vector<std::string>{".package.metadata", "package.mf", "package.yaml", "package_config.ini",
                                             "tinyvm.qcow2"}));
  std::string x = home / "x";
  ::mkdir(x.c_str(), 0755);
  ASSERT_FALSE(util::ExtractTarballBuiltin(proj + "/myvm.tar", x));
  EXPECT_EQ(ReadAll(x + "/package.yaml"), ReadAll(proj + "/package.yaml"));
  auto info = util::RunProcess({"qemu-img", "info", "--output=json", x + "/tinyvm.qcow2"});
  ASSERT_TRUE(info.ok() && info->ok());
  auto j = nlohmann::json::parse(info->out);
  EXPECT_EQ(j["format"], "qcow2");
  // The image is 1 MiB although the OVF declares 1 GiB. The descriptor's 1024 thus comes from the
  // OVF, while the converted disk keeps the size of the real image.
  EXPECT_EQ(j["virtual-size"], 1 << 20);
  // The guest's data survives the conversion.
  auto back =
      util::RunProcess({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", x + "/tinyvm.qcow2", x + "/back.raw"});
  ASSERT_TRUE(back.ok() && back->ok());
  EXPECT_EQ(ReadAll(x + "/back.raw"), ReadAll(home / "disk.raw"));
  // Every file of the package is listed in its manifest.
  std::string mf = ReadAll(x + "/package.mf");
  for (const char* f : {"package.yaml", "package_config.ini", "tinyvm.qcow2"})
    EXPECT_NE(mf.find(f), std::string::npos) << f;
}

// Without --name the archive falls back to package.tar. The descriptor names other.qcow2 and the
// package must still hold tinyvm.qcow2, which shows that the descriptor is neither rewritten nor
// used to name the disk.
TEST_F(VmE2E, PackageWithoutNameIsPackageTarAndKeepsAnExistingDescriptor) {
  std::string proj = home / "proj";
  makeOva(proj + "/vm1.ova", goodMembers());
  // An existing descriptor naming another disk stays byte for byte; the disk
  // follows the OVF.
  std::string mine = descriptorFor("mine", "other.qcow2");
  home.write("proj/package.yaml", mine);
  auto r = zarnctl({"vm", "package", proj});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(ReadAll(proj + "/package.yaml"), mine);
  auto names = tarNames(proj + "/package.tar");
  EXPECT_NE(std::find(names.begin(), names.end(), "tinyvm.qcow2"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "package_config.ini"), names.end());
}

// The OVF's bounds, with the peak memory of each run. The largest OVF accepted: 16 MiB with
// exactly as many tags and attributes as allowed, most of them empty items. The files are written
// in pieces: a child's peak counts the peak of the process it was forked from.
TEST_F(VmE2E, OvfBoundsHoldBeforeParsingAndParsingStaysSmall) {
  constexpr size_t MAX_BYTES = 16u << 20;
  // The helper below counts each '<' as a tag, closing tags included, and each '=' as an
  // attribute.
  constexpr size_t MAX_MARKUP = 50000;
  // The OVA holds an OVF of `markup` tags and attributes, padded by a comment to `size` bytes.
  auto writeOva = [&](const std::string& ova, size_t markup, size_t size) {
    // The loop adds markup - have - 1 empty items and the comment's opening adds the last '<',
    // which makes exactly markup. If the base text already holds that many, no item is added. The
    // closing part of the comment holds neither character.
    std::string base = ovfText("tinyvm");
    size_t have = std::count(base.begin(), base.end(), '<') + std::count(base.begin(), base.end(), '=');
    // The items go in just before the end of the hardware section, so the parser meets them as
    // hardware items and not as stray elements.
    size_t at = base.find("</VirtualHardwareSection>");
    std::string head = base.substr(0, at);
    // One "<" each, and one more for the comment.
    for (size_t i = have + 1; i < markup; ++i) head += "<Item/>";
    head += "<!--";
    std::string tail = "-->" + base.substr(at);
    // The sizes are unsigned, so a plain subtraction would wrap to a huge number for size 0. In
    // that case there is no padding at all.
    size_t pad = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    std::string dir = home / "ova";
    EXPECT_FALSE(util::RemoveAll(dir));
    ::mkdir(dir.c_str(), 0755);
    e2e::WritePadded(dir + "/vm1.ovf", head, pad, tail);
    home.write("ova/vm1.mf", "SHA256(vm1.ovf)= 00\n");
    home.write("ova/vm1-disk1.vmdk", vmdk);
    // The tar program reads the files from disk, whereas makeOva would need the 16 MiB text as a
    // string in this process and so raise the peak its children inherit. With -C the members carry
    // no folder in their names, which the command would refuse.
    auto r = util::RunProcess({"tar", "--format=ustar", "-cf", ova, "-C", dir, "vm1.ovf", "vm1.mf", "vm1-disk1.vmdk"});
    ASSERT_TRUE(r.ok() && r->ok());
    if (size > 0) {
      // An error of one byte would move a case to the other side of the bound, so the size is
      // checked before the command runs.
      ASSERT_EQ(util::FileSize(dir + "/vm1.ovf").value(), int64_t(size));
    }
    EXPECT_FALSE(util::RemoveAll(dir));
  };
  struct Case {
    std::string name;
    size_t markup, size;  // size 0: as small as the markup makes it
    int exitCode;
    std::string message;  // "" when the descriptor is written
  };
  // The first case sits on both bounds at once. Each of the others breaks just one: 16777217 bytes
  // with few tags, then 50001 tags in roughly 350 KB (seven bytes for each empty item), so that
  // the message can only come from the bound being tested.
  std::vector<Case> cases = {
      {"largest accepted", MAX_MARKUP, MAX_BYTES, 0, ""},
      {"one byte over the size", 100, MAX_BYTES + 1, 1,
       "larger than 16 MiB; an OVF descriptor must be a regular file of at most 16 MiB"},
      {"one tag over", MAX_MARKUP + 1, 0, 1,
       "the OVF descriptor holds more than 50000 tags and attributes; an OVF descriptor holds a few hundred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string proj = home / "proj";
    // The project starts empty for each case; otherwise the package.yaml written by the first
    // would still be there when the next expects only the OVA.
    EXPECT_FALSE(util::RemoveAll(proj));
    ::mkdir(proj.c_str(), 0755);
    writeOva(proj + "/vm1.ova", c.markup, c.size);
    auto r = zarnctl({"vm", "parse", "--archive", "vm1", proj});
    // c is a reference into the vector, so the pointer difference is the case's index: 0, 1 or 2.
    // With a copy in the loop this would be meaningless.
    RecordProperty("peak_rss_kib_" + std::to_string(&c - cases.data()), std::to_string(r.maxRssKiB));
    std::cout << c.name << ": peak " << r.maxRssKiB << " KiB\n";
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.message.empty()) {
      // The thousands of empty items must leave no trace in the descriptor.
      EXPECT_EQ(ReadAll(proj + "/package.yaml"), descriptorFor("tinyvm", "tinyvm.qcow2"));
#ifndef __SANITIZE_ADDRESS__
      // The limit is 64 MiB, four times the largest OVF. AddressSanitizer's own memory would swamp
      // the figure, so builds with it leave the check out.
      EXPECT_LT(r.maxRssKiB, 64 * 1024) << "peak resident memory in KiB";
#endif
    } else {
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
      EXPECT_EQ(entries(proj), std::vector<std::string>{"vm1.ova"});
    }
    EXPECT_EQ(entries(home / "tmp"), std::vector<std::string>{});
  }
}

TEST_F(VmE2E, ParseWritesOnlyTheDescriptor) {
  std::string proj = home / "proj";
  makeOva(proj + "/vm1.ova", goodMembers());
  // The --archive option takes the name without its extension: vm1 finds vm1.ova. With no --name,
  // the descriptor is named after the OVF's id.
  auto r = zarnctl({"vm", "parse", "--archive", "vm1", proj});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(ReadAll(proj + "/package.yaml"), descriptorFor("tinyvm", "tinyvm.qcow2"));
  auto left = entries(proj);
  std::sort(left.begin(), left.end());
  // No tar and no qcow2 disk may appear, which separates parse from package.
  EXPECT_EQ(left, (std::vector<std::string>{"package.yaml", "vm1.ova"}));
  EXPECT_EQ(entries(home / "tmp"), std::vector<std::string>{});
}

// Each refused input: exit status 1, the report's message and details, nothing
// written into the project, nothing left in TMPDIR.
TEST_F(VmE2E, RefusedInputsLeaveNothingBehind) {
  // A VMDK can be plain text that names the files holding its data. This one names a file of the
  // host, so converting it would copy that file's content into the package.
  std::string textVmdk =
      "# Disk "
      "DescriptorFile\nversion=1\nCID=fffffffe\nparentCID="
      "ffffffff\ncreateType=\"monolithicFlat\"\n"
      "RW 2048 FLAT \"/etc/hostname\" 0\n";
  // Adds members to an otherwise accepted archive, so that each case differs from a good one in a
  // single point.
  auto with = [&](std::vector<Member> extra, const std::string& id = "tinyvm") {
    auto m = goodMembers(id);
    m.insert(m.end(), extra.begin(), extra.end());
    return m;
  };
  // A sparse header of capacity 0 makes qemu-img read its embedded descriptor
  // and the extents that it names.
  std::string noCapacity = vmdk;
  // The capacity is the 8-byte field at offset 12, after three 4-byte fields. Eight bytes replace
  // eight, so everything behind it keeps its place.
  noCapacity.replace(12, 8, std::string(8, '\0'));
  // A disk made on top of a host disk, and the same parent named only through the embedded
  // descriptor's fields.
  auto made = util::RunProcess(
      {"qemu-img", "create", "-f", "vmdk", "-b", home / "disk.vmdk", "-F", "vmdk", home / "child.vmdk"});
  ASSERT_TRUE(made.ok() && made->ok()) << (made.ok() ? made->err : made.error().Text());
  std::string child = ReadAll(home / "child.vmdk");
  // Byte for byte in place, so that the grain offsets stay right.
  std::string hinted = vmdk;
  size_t text = hinted.find("# Disk DescriptorFile");
  ASSERT_NE(text, std::string::npos);
  const std::string hint = "parentFileNameHint=\"/some/host/disk.vmdk\"\n";
  // The hint overwrites zero padding from the first NUL after the embedded descriptor's text, so
  // it reads as one more line there. The same number of bytes goes out as comes in.
  hinted.replace(hinted.find('\0', text), hint.size(), hint);
  std::string parentCid = vmdk;
  // The value ffffffff means that a disk has no parent; any other claims one. Both strings are 18
  // characters long (10 for the key, 8 for the digits). If the key were not found, replace would
  // throw and the test would fail.
  parentCid.replace(parentCid.find("parentCID=ffffffff"), 18, "parentCID=0badc0de");
  // The message must match in full, the details only in part. The text of projectFile is split at
  // its first '='.
  struct Case {
    std::string name;
    std::vector<Member> members;
    std::vector<std::string> args;  // before the project directory
    std::string message;
    std::string details;           // a part of them
    std::string projectFile = "";  // written into the project first, as name=content
  };
  // The cases go from member names and ids to the disk, the boot order, the command line and an
  // existing descriptor. The id is checked because it becomes a file name: "../../evil" would
  // place the disk outside its folder, and "-rf" could be taken for an option by a program that
  // receives it.
  std::vector<Case> cases = {
      {"iso", with({{"boot.iso", "x"}}), {}, "Detected ISO file in the given OVA archive", "Zarn does not support"},
      {"two ovf",
       with({{"vm2.ovf", ovfText("other")}}),
       {},
       "Invalid archive file",
       "Unexpected number of OVF files detected in the archive"},
      {"no ovf", {{"vm1-disk1.vmdk", vmdk}}, {}, "Invalid archive file", "Unexpected number"},
      {"option-like member",
       with({{"-xdisk.vmdk", "x"}}),
       {},
       "Invalid member name in the given OVA archive",
       "-xdisk.vmdk"},
      {"member with a folder",
       with({{"sub/x.vmdk", "x"}}),
       {},
       "Invalid member name in the given OVA archive",
       "sub/x.vmdk"},
      {"climbing member", with({{"..x.ovf", "x"}}), {}, "Invalid member name in the given OVA archive", "..x.ovf"},
      {"id that climbs", with({}, "../../evil"), {}, "Invalid VirtualSystem id in the OVF file", "../../evil"},
      {"id with option", with({}, "-rf"), {}, "Invalid VirtualSystem id in the OVF file", "-rf"},
      {"two disks",
       with({{"vm1-disk2.vmdk", vmdk}}),
       {},
       "More than one virtual disk in the given OVA archive",
       "vm1-disk1.vmdk, vm1-disk2.vmdk"},
      {"disk as link",
       {{"vm1.ovf", ovfText("tinyvm")}, {"vm1-disk1.vmdk", "", util::TarType::Symlink, "/etc/hostname"}},
       {},
       "Failed to convert virtual disks to qemu disk file of qcow2 format",
       "not a regular file"},
      {"disk as hard link to a host disk",
       {{"vm1.ovf", ovfText("tinyvm")}, {"vm1-disk1.vmdk", "", util::TarType::Hardlink, home / "disk.vmdk"}},
       {},
       "Failed to extract the OVA archive",
       "link target outside the archive"},
      {"text descriptor disk",
       {{"vm1.ovf", ovfText("tinyvm")}, {"vm1-disk1.vmdk", textVmdk}},
       {},
       "Failed to convert virtual disks to qemu disk file of qcow2 format",
       "not a binary VMDK disk"},
      {"sparse header without capacity",
       {{"vm1.ovf", ovfText("tinyvm")}, {"vm1-disk1.vmdk", noCapacity}},
       {},
       "Failed to convert virtual disks to qemu disk file of qcow2 format",
       "not a binary VMDK disk"},
      {"disk with a backing file",
       {{"vm1.ovf", ovfText("tinyvm")}, {"vm1-disk1.vmdk", child}},
       {},
       "Virtual disk with a parent disk in the given OVA archive",
       "virtual disk vm1-disk1.vmdk has a parent disk"},
      {"parent file hint",
       {{"vm1.ovf", ovfText("tinyvm")}, {"vm1-disk1.vmdk", hinted}},
       {},
       "Virtual disk with a parent disk in the given OVA archive",
       "virtual disk vm1-disk1.vmdk has a parent disk (parentFileNameHint=\"/some/host/disk.vmdk\")"},
      {"parent content id",
       {{"vm1.ovf", ovfText("tinyvm")}, {"vm1-disk1.vmdk", parentCid}},
       {},
       "Virtual disk with a parent disk in the given OVA archive",
       "(parentCID=0badc0de)"},
      {"no disk",
       {{"vm1.ovf", ovfText("tinyvm")}},
       {},
       "Failed to convert virtual disks to qemu disk file of qcow2 format",
       "exit status"},
      {"boot from cdrom only",
       {{"vm1.ovf", ovfText("tinyvm",
                            "<BootOrderSection "
                            "type=\"cdrom\"/><BootOrderSection type=\"net\"/>")},
        {"vm1-disk1.vmdk", vmdk}},
       {},
       "Unsupported boot order from OVF file",
       "Could not find hard disk in boot order section"},
      {"archive option with extension",
       goodMembers(),
       {"--archive", "vm1.ova"},
       "archive file from command line does not exist",
       "vm1.ova.ova"},
      {"invalid existing descriptor",
       goodMembers(),
       {},
       "Schema validation failed for the given package descriptor file",
       "Schema Validation error!",
       "package.yaml=descriptor-schema-version: \"2.7\"\ninfo: {name: x, "
       "version: \"1\"}\napp: {type: vm}\n"},
      // Fatal inside the validation: the registry removes the extracted OVF's
      // folder too.
      {"unparsable existing descriptor",
       goodMembers(),
       {},
       "Failed to unmarshal the package descriptor file.",
       "not valid YAML",
       "package.yaml=a: [\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, p-0, p-1 and so on, so nothing left by one can hide or cause a
    // failure in another.
    std::string proj = home / ("p-" + std::to_string(&c - cases.data()));
    ::mkdir(proj.c_str(), 0755);
    makeOva(proj + "/vm1.ova", c.members);
    std::vector<std::string> before = {"vm1.ova"};
    if (!c.projectFile.empty()) {
      // "package.yaml=a: [" gives the file package.yaml with the content "a: [". Only the first
      // '=' counts, so the content may hold more of them.
      size_t eq = c.projectFile.find('=');
      home.write(util::BaseName(proj) + "/" + c.projectFile.substr(0, eq), c.projectFile.substr(eq + 1));
      // Inserting at the front keeps the list sorted, package.yaml before vm1.ova, as the
      // comparison with the sorted listing needs.
      before.insert(before.begin(), c.projectFile.substr(0, eq));
    }
    std::vector<std::string> args = {"--non-interactive-mode", "vm", "package"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(proj);
    auto r = zarnctl(args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // With exceptions turned off, output that is not JSON gives a discarded value, and the next
    // check can then print that output.
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << r.out;
    EXPECT_EQ(report["success"], false);
    // The report nests messages inside errors and may hold several, so one match anywhere is
    // enough.
    bool found = false;
    for (const auto& e : report["errors"])
      for (const auto& m : e["error_messages"])
        if (m["error"] == c.message) {
          found = true;
          EXPECT_NE(m["details"].get<std::string>().find(c.details), std::string::npos) << m["details"];
        }
    EXPECT_TRUE(found) << r.out;
    // This piece occurs in the extent line of textVmdk, so finding it would mean that the report
    // repeats the disk's content. The bare path is not searched for, since a link case may rightly
    // name its target.
    EXPECT_EQ(r.out.find("/etc/hostname\" 0"), std::string::npos);
    // A package.yaml that the case itself supplied is not filtered out below: it must still be
    // there afterwards.
    auto left = entries(proj);
    std::sort(left.begin(), left.end());
    // Only a descriptor step that passed may have written package.yaml.
    left.erase(std::remove_if(left.begin(), left.end(),
                              [&](const std::string& n) { return n == "package.yaml" && c.projectFile.empty(); }),
               left.end());
    EXPECT_EQ(left, before);
    EXPECT_EQ(entries(home / "tmp"), std::vector<std::string>{});
  }
}

// The search path given to the command holds only which and tar, so qemu-img is missing for it
// even though SetUp has just used it. The OVA is a good one, which leaves the missing tool as the
// only reason to refuse.
TEST_F(VmE2E, WithoutQemuImgNothingIsRead) {
  std::string bin = home / "bin";
  ::mkdir(bin.c_str(), 0755);
  for (const char* tool : {"which", "tar"}) {
    std::string found = util::LookPath(tool);
    ASSERT_FALSE(found.empty()) << tool;
    ASSERT_EQ(::symlink(found.c_str(), (bin + "/" + tool).c_str()), 0);
  }
  std::string proj = home / "proj";
  makeOva(proj + "/vm1.ova", goodMembers());
  for (const char* cmd : {"package", "parse"}) {
    SCOPED_TRACE(cmd);
    auto r = zarnctl({"vm", cmd, proj}, bin);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("qemu-img not found; zarnctl needs qemu-utils package "
                         "installed in the host OS to package "
                         "VM app from OVA"),
              std::string::npos)
        << r.out;
    // Both commands share the project, so this also ensures that parse starts from the same state
    // as package did.
    EXPECT_EQ(entries(proj), std::vector<std::string>{"vm1.ova"});
  }
}

}  // namespace
}  // namespace zarn
