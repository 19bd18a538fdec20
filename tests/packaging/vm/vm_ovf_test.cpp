/*
 * Checks the way from OVF text to a package descriptor: unit conversion, name rules, decoding,
 * generation and the final write to disk. The small builders nest inside one another, item fields
 * into a hardware section and that into an envelope, and generate() runs the decoder and then the
 * descriptor generator on the result. Tables of cases hold the input XML beside the expected value
 * or error text. The last tests leave generate() aside: they call the decoder directly, or run
 * ParseOvfToZarnPkgDesc on files in a temporary folder to see what it writes, refuses or leaves
 * alone.
 */
#include "packaging/vm_ovf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "packaging/package_validation.hpp"
#include "util/exists.hpp"
#include "util/files/test_dir.hpp"

namespace zarn::packaging {
namespace {

using zarn::testing::ReadAll;
using zarn::testing::TestDir;

// An envelope with the given version attribute ("" for none) around a
// VirtualSystem body.
std::string envelope(const std::string& version, const std::string& body, const std::string& disks = "") {
  // The DiskSection is written even when disks is empty, so a case without disks tests an empty
  // section and not a missing one. The id is fixed at vm7, which is why that name turns up in the
  // expected descriptors and as the returned id. An empty version leaves the attribute out
  // altogether, and the cases treat such an envelope as OVF 1.0.
  return "<?xml version=\"1.0\"?>\n<ovf:Envelope " + (version.empty() ? "" : "ovf:version=\"" + version + "\" ") +
         "xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\" "
         "xmlns:rasd=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/"
         "CIM_ResourceAllocationSettingData\">\n"
         "<ovf:DiskSection>" +
         disks +
         "</ovf:DiskSection>\n"
         "<ovf:VirtualSystem ovf:id=\"vm7\"><ovf:Info>virtual "
         "system</ovf:Info>" +
         body + "</ovf:VirtualSystem></ovf:Envelope>\n";
}

// Wraps rasd fields in one hardware Item. The rasd prefix is bound only by envelope(), so the
// result has to end up inside one.
std::string item(const std::string& fields) { return "<ovf:Item>" + fields + "</ovf:Item>"; }
std::string hw(const std::string& items) {
  // Items are joined as plain text, so other elements such as EthernetPortItem or StorageItem can
  // be placed beside them in the same section.
  return "<ovf:VirtualHardwareSection>" + items + "</ovf:VirtualHardwareSection>";
}

// Decodes and generates without touching the disk. An error from either step comes back the same
// way, so a caller can't tell from the result alone which of the two refused the input.
util::Result<PackageDescriptor> generate(const std::string& xml, const std::string& name = "",
                                         const std::string& version = "", bool qemu = false) {
  auto ovf = DecodeOvf(xml);
  if (!ovf.ok()) return ovf.error();
  return GenerateZarnPkgDesc(*ovf, name, version, qemu, logging::Log().withFields({}));
}

// Results are whole MB (2^20 bytes) or MHz, rounded toward zero: 1000 * 2^10 bytes is less than
// one MB and gives 0, and 2500 kHz gives 2. An empty unit means plain bytes or hertz, so a
// quantity of 512 gives 0 and 2000000 gives 2.
TEST(VmUnits, ConversionsTruncateAndRefuseOverflow) {
  struct Case {
    bool hertz;
    std::string unit, qty;
    // nullopt stands for a refused quantity. It has to stay distinct from 0, which is a normal
    // result for a small quantity and also what a word such as "many" gives.
    std::optional<int64_t> want;
  };
  // The bound applies to the count of bytes and not just to the result: 8388608 TB is 2^23 * 2^40
  // = 2^63 bytes, one more than int64 holds, although the same amount in MB, 2^43, would fit. A
  // quantity that is itself too long for int64 is refused even where the unit is MB and no scaling
  // up is needed.
  std::vector<Case> cases = {
      {false, "byte * 2^30", "4", 4096},
      {false, "GigaBytes", "2", 2048},
      {false, "KB", "2048", 2},
      {false, "byte * 2^10", "1000", 0},
      {false, "MB", "77", 77},
      {false, "TB", "1", 1048576},
      {false, "", "512", 0},
      {false, "byte", "3145728", 3},
      {false, "GB", "many", 0},
      {false, "GB", "-3", -3072},
      {false, "GB", "9223372036854775807", std::nullopt},
      {false, "TB", "8388608", std::nullopt},
      {false, "MB", "99999999999999999999", std::nullopt},
      {true, "hertz * 10^6", "2600", 2600},
      {true, "hertz * 10^3", "2500", 2},
      {true, "GHz", "3", 3000},
      {true, "THz", "1", 1000000},
      {true, "", "2000000", 2},
      {true, "THz", "9223372036854775", std::nullopt},
  };
  for (const auto& c : cases) {
    // Hz or B in the trace tells which converter a failing row went through, since both kinds
    // share one table.
    SCOPED_TRACE((c.hertz ? "Hz " : "B ") + c.unit + " " + c.qty);
    auto got = c.hertz ? ConvertToMegaHertz(c.unit, c.qty) : ConvertToMegaBytes(c.unit, c.qty);
    EXPECT_EQ(got, c.want);
  }
}

TEST(VmUnits, PlainBaseNames) {
  // Dots, hyphens and underscores are allowed inside a name but a dot or a hyphen may not open it,
  // so neither a hidden file nor something that reads as a command line option gets through.
  for (const char* ok : {"vm1", "Ubuntu-22.04_x64", "a"}) EXPECT_TRUE(IsPlainBaseName(ok)) << ok;
  // A trailing newline is refused too, so the check must cover the whole string and not stop at
  // the end of a line. Letters beyond ASCII are out as well.
  for (const char* bad : {"", ".hidden", "-rf", "../x", "a/b", "a b", "a:b", "vm\n", "é"})
    EXPECT_FALSE(IsPlainBaseName(bad)) << bad;
}

// A full OVF 2.0 machine: every member of the generated descriptor, exactly,
// and valid.
TEST(VmDescriptor, FullMachineGivesExactValidDescriptor) {
  // The envelope built from this is version 2.0, without which the EthernetPortItem elements would
  // be ignored. The drive's Parent 7 points at the type 6 controller with InstanceID 7, which
  // leads to sda. The hard disk is second in the boot order, and that is enough. The annotation
  // and the Info text are both present, and the annotation becomes the description.
  std::string body =
      "<ovf:AnnotationSection><ovf:Annotation>Build "
      "server</ovf:Annotation></ovf:AnnotationSection>"
      "<ovf:ProductSection><ovf:Product>Builder</ovf:Product><ovf:Version>3.1</"
      "ovf:Version>"
      "<ovf:Vendor>Acme</ovf:Vendor><ovf:VendorUrl>https://acme.example</"
      "ovf:VendorUrl></ovf:ProductSection>" +
      hw(item("<rasd:ResourceType>3</"
              "rasd:ResourceType><rasd:AllocationUnits>hertz * "
              "10^6</rasd:AllocationUnits>"
              "<rasd:Reservation>2600</"
              "rasd:Reservation><rasd:VirtualQuantity>4</rasd:VirtualQuantity>"
              "<rasd:ProcessorArchitecture>aarch64</"
              "rasd:ProcessorArchitecture><rasd:CoresPerSocket>2</"
              "rasd:CoresPerSocket>") +
         item("<rasd:ResourceType>4</"
              "rasd:ResourceType><rasd:AllocationUnits>byte * "
              "2^30</rasd:AllocationUnits>"
              "<rasd:VirtualQuantity>4</rasd:VirtualQuantity>") +
         item("<rasd:ResourceType>6</rasd:ResourceType><rasd:InstanceID>7</"
              "rasd:InstanceID>") +
         item("<rasd:ResourceType>17</rasd:ResourceType><rasd:Parent>7</"
              "rasd:Parent>") +
         item("<rasd:ResourceType>10</rasd:ResourceType>") + item("<rasd:ResourceType>10</rasd:ResourceType>") +
         item("<rasd:ResourceType>21</"
              "rasd:ResourceType><rasd:ElementName>console</rasd:ElementName>"
              "<rasd:Description>login</rasd:Description>") +
         item("<rasd:ResourceType>21</rasd:ResourceType>") + item("<rasd:ResourceType>23</rasd:ResourceType>") +
         "<ovf:EthernetPortItem><rasd:ResourceType>10</rasd:ResourceType></"
         "ovf:EthernetPortItem>"
         "<ovf:EthernetPortItem><rasd:ResourceType>11</rasd:ResourceType></"
         "ovf:EthernetPortItem>") +
      "<vbox:Machine xmlns:vbox=\"http://www.virtualbox.org/\"><vbox:Hardware>"
      "<vbox:Boot><vbox:Order position=\"1\" device=\"DVD\"/><vbox:Order "
      "position=\"2\" device=\"HardDisk\"/></vbox:Boot>"
      "<vbox:USB><vbox:DeviceFilters><vbox:DeviceFilter "
      "name=\"dongle\"/><vbox:DeviceFilter "
      "name=\"\"/></vbox:DeviceFilters></vbox:USB>"
      "<vbox:UART><vbox:Port "
      "slot=\"0\"/></vbox:UART></vbox:Hardware></vbox:Machine>";
  // Capacities are added up: 8 GiB and 2 GiB give 8192 + 2048 = 10240 MB in the descriptor.
  std::string disks =
      "<ovf:Disk ovf:capacity=\"8\" "
      "ovf:capacityAllocationUnits=\"byte * 2^30\"/>"
      "<ovf:Disk ovf:capacity=\"2\" "
      "ovf:capacityAllocationUnits=\"byte * 2^30\"/>";
  // Empty name and version options let the descriptor take vm7 from the id and 3.1 from the
  // product section; the last argument produces the qemu-guest-agent entry.
  auto desc = generate(envelope("2.0", body, disks), "", "", true);
  ASSERT_TRUE(desc.ok()) << desc.error().Text();
  auto yaml = WriteDescriptorYaml(*desc);
  ASSERT_TRUE(yaml.ok());
  // The text is compared whole, so a change in key order, quoting or indentation fails here as
  // well as a wrong value. The cpu figure is 2600 MHz * 2.5 = 6500, and 4 vcpus at 2 cores per
  // socket give the topology 2 and 2. A device without a name is labelled with its place in the
  // shared device list, counted from 0 across serial and USB devices: the unnamed filter comes
  // fourth and becomes HOST_USB_DEV3. The type 23 item adds no entry, and the type 11 port adds no
  // interface.
  EXPECT_EQ(*yaml,
            "descriptor-schema-version: \"2.7\"\n"
            "info:\n  name: vm7\n  description: Build server\n  version: \"3.1\"\n"
            "  author-link: https://acme.example\n  author-name: Acme\n"
            "app:\n  cpuarch: aarch64\n  resources:\n    cpu: \"6500\"\n    "
            "cpu-topology:\n      cores: \"2\"\n"
            "      sockets-per-core: \"2\"\n    devices:\n"
            "      - label: console\n        type: serial\n        usage: login\n"
            "      - label: HOST_SERIAL_DEV1\n        type: serial\n        usage: "
            "\"\"\n"
            "      - label: dongle\n        type: usbdev\n"
            "      - label: HOST_USB_DEV3\n        type: usbdev\n"
            "      - label: HOST_SERIAL_DEV4\n        type: serial\n"
            "    disk: \"10240\"\n    graphics:\n      vnc: true\n    memory: "
            "\"4096\"\n    network:\n"
            "      - interface-name: eth0\n      - interface-name: eth1\n      - "
            "interface-name: eth2\n"
            "    profile: custom\n    vcpu: \"4\"\n"
            "  startup:\n    disks:\n      - file: vm7.qcow2\n        target-dev: "
            "sda\n    qemu-guest-agent: true\n"
            "  type: vm\n");
  // Feeds the generated descriptor to the package validation, so the expected text above can't
  // drift into something the packager itself would refuse.
  ParsedDescriptorText checked = ParseDescriptor(*desc);
  EXPECT_FALSE(checked.err) << checked.err.Text();
}

// Each case looks up one member of a generated descriptor, mostly for its default or fallback. A
// processor item with no further fields still gives cpu 2500, one vcpu and x86_64, while a machine
// with no processor item has no cpuarch at all.
TEST(VmDescriptor, GeneratedMembers) {
  std::string cpu = "<rasd:ResourceType>3</rasd:ResourceType>";
  struct Case {
    std::string name;
    std::string xml;
    // Steps from the root of the app section, or a single info member name. A step into a sequence
    // is its index written as text, such as "0".
    std::vector<std::string> path;
    std::string want;  // "<absent>" for no member
    std::string appName = "", appVersion = "";
  };
  const std::string absent = "<absent>";
  // 2500 kHz is cut to 2 MHz before the factor 2.5 applies, hence cpu 5 and not 6. Three vcpus at
  // two cores per socket give 3 / 2 = 1, and a core count of zero or a word drops the whole
  // topology instead of dividing by it. In the two StorageItem cases the plain drive hangs on SCSI
  // and the StorageItem on IDE: from 2.0 the StorageItem decides and gives hda, in 1.0 it is
  // skipped and sda remains. An empty ProductSection keeps its empty version, whereas a missing
  // one gives 1.0.
  std::vector<Case> cases = {
      {"reservation in kHz",
       envelope("", hw(item(cpu + "<rasd:AllocationUnits>hertz * 10^3</rasd:AllocationUnits>"
                                  "<rasd:Reservation>2500</rasd:Reservation>"))),
       {"resources", "cpu"},
       "5"},
      {"no reservation", envelope("", hw(item(cpu))), {"resources", "cpu"}, "2500"},
      {"no quantity", envelope("", hw(item(cpu))), {"resources", "vcpu"}, "1"},
      {"empty architecture", envelope("", hw(item(cpu))), {"cpuarch"}, "x86_64"},
      {"no processor", envelope("", hw("")), {"cpuarch"}, absent},
      {"odd vcpu",
       envelope("", hw(item(cpu + "<rasd:VirtualQuantity>3</rasd:VirtualQuantity>"
                                  "<rasd:CoresPerSocket>2</rasd:CoresPerSocket>"))),
       {"resources", "cpu-topology", "sockets-per-core"},
       "1"},
      {"zero cores",
       envelope("", hw(item(cpu + "<rasd:VirtualQuantity>4</rasd:VirtualQuantity>"
                                  "<rasd:CoresPerSocket>0</rasd:CoresPerSocket>"))),
       {"resources", "cpu-topology"},
       absent},
      {"cores no number",
       envelope("", hw(item(cpu + "<rasd:VirtualQuantity>4</rasd:VirtualQuantity>"
                                  "<rasd:CoresPerSocket>two</rasd:CoresPerSocket>"))),
       {"resources", "cpu-topology"},
       absent},
      {"memory without unit",
       envelope("", hw(item("<rasd:ResourceType>4</rasd:ResourceType>"
                            "<rasd:VirtualQuantity>512</rasd:VirtualQuantity>"))),
       {"resources", "memory"},
       "0"},
      {"no disks", envelope("", hw("")), {"resources", "disk"}, absent},
      {"ide parent",
       envelope("", hw(item("<rasd:ResourceType>5</"
                            "rasd:ResourceType><rasd:InstanceID>3</rasd:InstanceID>") +
                       item("<rasd:ResourceType>17</rasd:ResourceType><rasd:Parent>3</"
                            "rasd:Parent>"))),
       {"startup", "disks", "0", "target-dev"},
       "hda"},
      {"sata parent",
       envelope("", hw(item("<rasd:ResourceType>20</"
                            "rasd:ResourceType><rasd:InstanceID>4</rasd:InstanceID>") +
                       item("<rasd:ResourceType>17</rasd:ResourceType><rasd:Parent>4</"
                            "rasd:Parent>"))),
       {"startup", "disks", "0", "target-dev"},
       "sda"},
      {"neither drive nor scsi",
       envelope("", hw(item("<rasd:ResourceType>10</rasd:ResourceType>"))),
       {"startup", "disks", "0", "target-dev"},
       "sda"},
      {"unknown parent",
       envelope("", hw(item("<rasd:ResourceType>6</"
                            "rasd:ResourceType><rasd:InstanceID>7</rasd:InstanceID>") +
                       item("<rasd:ResourceType>17</rasd:ResourceType><rasd:Parent>9</"
                            "rasd:Parent>"))),
       {"startup", "disks", "0", "target-dev"},
       absent},
      {"no hardware items", envelope("", hw("")), {"startup", "disks", "0", "target-dev"}, absent},
      {"storage item counts from 2.0",
       envelope("2.0", hw(item("<rasd:ResourceType>5</"
                               "rasd:ResourceType><rasd:InstanceID>3</rasd:InstanceID>") +
                          item("<rasd:ResourceType>6</"
                               "rasd:ResourceType><rasd:InstanceID>7</rasd:InstanceID>") +
                          item("<rasd:ResourceType>17</rasd:ResourceType><rasd:Parent>7</"
                               "rasd:Parent>") +
                          "<ovf:StorageItem><rasd:ResourceType>17</"
                          "rasd:ResourceType><rasd:Parent>3</rasd:Parent></"
                          "ovf:StorageItem>")),
       {"startup", "disks", "0", "target-dev"},
       "hda"},
      {"storage item ignored in 1.0",
       envelope("", hw(item("<rasd:ResourceType>5</"
                            "rasd:ResourceType><rasd:InstanceID>3</rasd:InstanceID>") +
                       item("<rasd:ResourceType>6</"
                            "rasd:ResourceType><rasd:InstanceID>7</rasd:InstanceID>") +
                       item("<rasd:ResourceType>17</rasd:ResourceType><rasd:Parent>7</"
                            "rasd:Parent>") +
                       "<ovf:StorageItem><rasd:ResourceType>17</"
                       "rasd:ResourceType><rasd:Parent>3</rasd:Parent></"
                       "ovf:StorageItem>")),
       {"startup", "disks", "0", "target-dev"},
       "sda"},
      {"port item ignored in 1.0",
       envelope("", hw("<ovf:EthernetPortItem><rasd:ResourceType>10</"
                       "rasd:ResourceType></ovf:EthernetPortItem>")),
       {"resources", "network", "0", "interface-name"},
       absent},
      {"name option", envelope("", ""), {"name"}, "myvm", "myvm", "2.0"},
      {"version option", envelope("", ""), {"version"}, "2.0", "myvm", "2.0"},
      {"no product: version", envelope("", ""), {"version"}, "1.0"},
      {"no product: author", envelope("", ""), {"author-name"}, VM_DEFAULT_AUTHOR_NAME},
      {"empty product version kept", envelope("", "<ovf:ProductSection/>"), {"version"}, ""},
      {"description from info", envelope("", ""), {"description"}, "virtual system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desc = generate(c.xml, c.appName, c.appVersion);
    ASSERT_TRUE(desc.ok()) << desc.error().Text();
    std::string got = absent;
    const std::string& head = c.path[0];
    // These members live in the Info struct and the rest in the YAML tree under App, so the first
    // step of the path decides where to look.
    if (head == "name" || head == "version" || head == "author-name" || head == "description") {
      got = head == "name"          ? desc->Info.Name
            : head == "version"     ? desc->Info.Version
            : head == "author-name" ? desc->Info.AuthorName
                                    : desc->Info.Description;
    } else {
      // Assigning one yaml-cpp node to another changes the node that is shared, not just the local
      // handle. Walking down with n = n[p] on desc->App itself would rewrite the descriptor, so
      // the walk uses a deep copy.
      YAML::Node n = YAML::Clone(desc->App);
      for (const auto& p : c.path) {
        // Stops at the first missing step, which leaves got at "<absent>" whether the member
        // itself or one of its parents is missing.
        if (!n.IsDefined() || n.IsNull()) break;
        n = n.IsSequence() ? n[std::stoul(p)] : n[p];
      }
      // A map or sequence gives "<node>", so a case that expects "<absent>" fails when the member
      // exists but isn't a scalar, as cpu-topology would be.
      if (n.IsDefined() && !n.IsNull()) got = n.IsScalar() ? n.Scalar() : "<node>";
    }
    EXPECT_EQ(got, c.want);
  }
}

// A few machines that must be accepted stand among the refused ones, to pin down where the
// boundary of the boot order rule lies.
TEST(VmDescriptor, RefusedMachines) {
  struct Case {
    std::string name;
    std::string xml;
    // The complete error text, or "" for a machine that must be accepted.
    std::string wantErr;
  };
  // Boot order refusals give this text alone; refused quantities add a colon and the reason.
  std::string boot = "Failed in preparing the VM app package descriptor";
  // Written without namespace prefixes, whereas the full machine above uses vbox: ones; both
  // spellings have to be understood.
  auto vbox = [](const std::string& orders) {
    return "<Machine><Hardware><Boot>" + orders + "</Boot></Hardware></Machine>";
  };
  // A boot order that is given must name a disk, at any position. Quantities are held to a
  // stricter rule than in the converters, which turn "-3" GB into -3072 and a word into 0: here a
  // negative number or a word is refused, and the message quotes it as it stood. A refusal for
  // size quotes the quantity together with its unit.
  std::vector<Case> cases = {
      {"cdrom and net only",
       envelope("",
                "<ovf:BootOrderSection "
                "ovf:type=\"cdrom\"/><ovf:BootOrderSection ovf:type=\"net\"/>"),
       boot},
      {"vbox without hard disk", envelope("", vbox("<Order device=\"DVD\"/><Order device=\"Network\"/>")), boot},
      {"vbox hard disk last", envelope("", vbox("<Order device=\"DVD\"/><Order device=\"HardDisk\"/>")), ""},
      {"disk among boot sections",
       envelope("",
                "<ovf:BootOrderSection ovf:type=\"net\"/><ovf:BootOrderSection "
                "ovf:type=\"disk\"/>"),
       ""},
      {"memory overflow",
       envelope("", hw(item("<rasd:ResourceType>4</"
                            "rasd:ResourceType><rasd:AllocationUnits>GB</"
                            "rasd:AllocationUnits>"
                            "<rasd:VirtualQuantity>9223372036854775807</"
                            "rasd:VirtualQuantity>"))),
       boot + ": memory quantity out of range: 9223372036854775807 GB"},
      {"negative disk", envelope("", "", "<ovf:Disk ovf:capacity=\"-5\" ovf:capacityAllocationUnits=\"GB\"/>"),
       boot + ": Disk capacity is not a non-negative whole number: \"-5\""},
      {"negative memory",
       envelope("", hw(item("<rasd:ResourceType>4</rasd:ResourceType><rasd:VirtualQuantity>-1024</"
                            "rasd:VirtualQuantity>"))),
       boot + ": memory VirtualQuantity is not a non-negative whole number: \"-1024\""},
      {"memory as a word",
       envelope("", hw(item("<rasd:ResourceType>4</rasd:ResourceType><rasd:VirtualQuantity>lots</"
                            "rasd:VirtualQuantity>"))),
       boot + ": memory VirtualQuantity is not a non-negative whole number: \"lots\""},
      {"negative vcpu",
       envelope("", hw(item("<rasd:ResourceType>3</rasd:ResourceType><rasd:VirtualQuantity>-9223372036854775808</"
                            "rasd:VirtualQuantity>"))),
       boot + ": processor VirtualQuantity is not a non-negative whole number: \"-9223372036854775808\""},
      {"disk sum overflow",
       envelope("", "",
                "<ovf:Disk ovf:capacity=\"8796093022207\" "
                "ovf:capacityAllocationUnits=\"TB\"/>"
                "<ovf:Disk ovf:capacity=\"8796093022207\" "
                "ovf:capacityAllocationUnits=\"TB\"/>"),
       boot + ": disk quantity out of range: 8796093022207 TB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desc = generate(c.xml);
    // An accepted machine has an empty error text, so this single comparison covers both outcomes
    // and also catches a refusal for the wrong reason.
    EXPECT_EQ(desc.error().Text(), c.wantErr);
  }
}

TEST(VmOvf, ExternalEntitiesAreNeverRead) {
  TestDir dir;
  // The file really exists and can be read, so a parser that did resolve the entity would put this
  // text into Info and be noticed.
  std::string secret = dir.write("secret.txt", "TOP-SECRET");
  std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE Envelope [<!ENTITY xxe SYSTEM "
      "\"file://" +
      secret +
      "\">]>\n<Envelope><VirtualSystem id=\"vm1\"><Info>&xxe;</Info>"
      "<Name>&lt;a&gt;</Name></VirtualSystem></Envelope>\n";
  auto ovf = DecodeOvf(xml);
  // The document type declaration by itself is no reason to refuse the document: decoding succeeds
  // and the entity is merely left unresolved.
  ASSERT_TRUE(ovf.ok()) << ovf.error().Text();
  EXPECT_EQ(ovf->VirtSys.Info.find("TOP-SECRET"), std::string::npos) << ovf->VirtSys.Info;
  // Switching off entity handling as a whole would also satisfy the check on Info, but it would
  // break ordinary escaped text such as &lt;.
  EXPECT_EQ(ovf->VirtSys.Name, "<a>") << "built-in entities still decode";
}

// Attributes count as well as tags: an element of many empty attributes costs the parser as much
// as many elements.
TEST(VmOvf, TagsAndAttributesAreCountedBeforeParsing) {
  // Builds an envelope with exactly the given number of '<' and '=' characters, closing tags and
  // the XML declaration included. The base has ten of the first and five of the second, so markup
  // = 100 adds 85 attributes, a15 to a99.
  auto withAttributes = [](size_t markup) {
    std::string base = envelope("2.0", "<x/>");
    size_t have = std::count(base.begin(), base.end(), '<') + std::count(base.begin(), base.end(), '=');
    std::string attrs;
    // Each attribute adds one '=' and no '<'. The running number keeps the names distinct, because
    // a repeated attribute would make the XML malformed and fail for another reason.
    for (size_t i = have; i < markup; ++i) attrs += " a" + std::to_string(i) + "=\"\"";
    // The 4 is the length of "<x/>", the placeholder that gives way to the element carrying the
    // attributes.
    return base.replace(base.find("<x/>"), 4, "<x" + attrs + "/>");
  };
  // The cap is inclusive: this many still parse, and one more is refused with a message about the
  // count.
  auto atCap = DecodeOvf(withAttributes(OVF_MAX_MARKUP));
  EXPECT_TRUE(atCap.ok()) << atCap.error().Text();
  auto over = DecodeOvf(withAttributes(OVF_MAX_MARKUP + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(),
            "the OVF descriptor holds more than 50000 tags and attributes; an OVF descriptor holds a few hundred");
}

TEST(VmOvf, ParseFailuresWriteNothing) {
  struct Case {
    std::string name;
    std::string ovf;  // "" for a missing file
    // A part of the error text, since the full message may hold the path of a temporary folder or
    // the parser's own wording.
    std::string wantErr;
  };
  // The cases fail at successive stages: opening the file, parsing, checking the id and generating
  // the descriptor. A missing id counts as an empty one, which is no plain file name.
  std::vector<Case> cases = {
      {"missing OVF", "", "open"},
      {"not XML", "<Envelope><VirtualSystem>", "XML syntax error"},
      {"id with a slash", "<Envelope><VirtualSystem id=\"a/b\"/></Envelope>", "is not a plain file name"},
      {"empty id", "<Envelope><VirtualSystem/></Envelope>", "is not a plain file name"},
      {"boot order", envelope("", "<ovf:BootOrderSection ovf:type=\"net\"/>"), "Failed in preparing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so a package.yaml left by one can't hide or fake the result of
    // the next.
    TestDir dir;
    std::string ovf = c.ovf.empty() ? dir / "none.ovf" : dir.write("vm.ovf", c.ovf);
    auto id = ParseOvfToZarnPkgDesc(ovf, dir / "package.yaml", "", "", false);
    ASSERT_FALSE(id.ok());
    EXPECT_NE(id.error().Text().find(c.wantErr), std::string::npos) << id.error().Text();
    // The output must not exist even when the failure comes as late as the boot order check, so
    // nothing may be written until the descriptor is complete.
    EXPECT_FALSE(util::Exists(dir / "package.yaml"));
  }
}

TEST(VmOvf, ExistingValidDescriptorIsKeptAndIdReturned) {
  TestDir dir;
  std::string ovf = dir.write("vm.ovf", envelope("", hw(item("<rasd:ResourceType>3</rasd:ResourceType>"))));
  auto first = ParseOvfToZarnPkgDesc(ovf, dir / "package.yaml", "", "", false);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  std::string yaml = ReadAll(dir / "package.yaml");
  // A YAML comment keeps the file valid but would be lost if the descriptor were parsed and
  // written again, so it reveals any rewrite.
  std::string edited = yaml + "# kept\n";
  dir.write("package.yaml", edited);
  // Name, version and guest agent all differ from the first call, so generating anew would change
  // the file.
  auto again = ParseOvfToZarnPkgDesc(ovf, dir / "package.yaml", "other", "9", true);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // The id comes from the OVF even when the descriptor is kept, and the name option "other" has no
  // influence on it.
  EXPECT_EQ(*again, "vm7");
  EXPECT_EQ(ReadAll(dir / "package.yaml"), edited);
}

}  // namespace
}  // namespace zarn::packaging
