/*
 * Turns the XML of an OVF into the package descriptor of a "vm" application. DecodeOvf copies the
 * needed XML text into an OvfDescriptor, GenerateZarnPkgDesc checks that and builds a YAML tree
 * from it, and ParseOvfToZarnPkgDesc wraps both with reading, validating and writing the files.
 * Quantities stay text until the tree is built. The unit converters count a non-number as 0, so
 * checkCounts has to run before describeResources. The VirtualSystem id links the steps: it names
 * the disk in the descriptor and is handed back to the caller for the disk file itself.
 */
#include "packaging/vm_ovf.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <pugixml.hpp>

#include "logging/outcome.hpp"
#include "packaging/package_validation.hpp"
#include "util/atomic_file.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"

namespace zarn::packaging {
namespace {

using util::Error;

// Cuts at the last colon, so "rasd:InstanceID" gives "InstanceID". The result points into name and
// lives only as long as it does.
const char* localName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

// First direct child element with that local name, or an empty node. pugixml lets an empty node be
// searched and read like one without content, so callers chain lookups without testing each step.
pugi::xml_node child(const pugi::xml_node& n, const char* name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && std::strcmp(localName(c.name()), name) == 0) return c;
  return {};
}

// Document order is kept, and later code relies on it: the first product supplies the author, and
// a later controller item replaces an earlier one of its type.
std::vector<pugi::xml_node> children(const pugi::xml_node& n, const char* name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && std::strcmp(localName(c.name()), name) == 0) out.push_back(c);
  return out;
}

// Takes the first match at each level and does not go back: if the first "Machine" has no
// "Hardware", a second "Machine" is not tried.
pugi::xml_node path(pugi::xml_node n, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!n) break;
    n = child(n, name);
  }
  return n;
}

// A missing attribute and an empty one both give "", so callers cannot tell them apart.
std::string attr(const pugi::xml_node& n, const char* name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
    if (std::strcmp(localName(a.name()), name) == 0) return a.value();
  return {};
}

// All character data of the element, as an XML decoder gathers it.
std::string text(const pugi::xml_node& n) {
  // Only direct text counts, not that of nested elements. Text split by a CDATA section is joined
  // again, and blanks around a value stay, so " 4" is later refused as a number.
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

std::string childText(const pugi::xml_node& n, const char* name) { return text(child(n, name)); }

// Decimal integer, or nullopt when the text is none or out of range.
std::optional<int64_t> parseInt(const std::string& s, bool& outOfRange) {
  // Reported apart from nullopt because scaled treats the two failures differently: text that is
  // no number counts as 0, while a number too large must fail.
  outOfRange = false;
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  auto [p, ec] = std::from_chars(b, e, v, 10);
  if (ec == std::errc::result_out_of_range) {
    outOfRange = true;
    return std::nullopt;
  }
  // The whole text must be used up: "12MB" stops at "M" and is refused. A leading "-" is accepted
  // here; checkCounts is what keeps negative quantities out.
  if (ec != std::errc() || p != e || s.empty()) return std::nullopt;
  return v;
}

// Multiplies before it divides, so small units are not lost early, then drops the fraction: 1536
// KB is 1536 * 1024 / 1048576 = 1.
std::optional<int64_t> scaled(const std::string& quantity, int64_t factor, int64_t divisor) {
  bool range = false;
  auto q = parseInt(quantity, range);
  if (range) return std::nullopt;
  int64_t v = q.value_or(0);
  int64_t product = 0;
  // The product itself must fit, even if the quotient would: 8589934592 GB is 2^33 * 2^30 = 2^63,
  // one past the largest int64_t, and gives nullopt.
  if (__builtin_mul_overflow(v, factor, &product)) return std::nullopt;
  return product / divisor;
}

// Exact comparison, including case and blanks: "byte*2^20" does not match "byte * 2^20".
bool oneOf(const std::string& unit, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (unit == n) return true;
  return false;
}

YAML::Node mapOf(std::initializer_list<std::pair<const char*, YAML::Node>> members) {
  YAML::Node m(YAML::NodeType::Map);
  for (const auto& [k, v] : members) m[k] = v;
  return m;
}

// Hands err back unchanged, so a caller can report and return in one statement.
Error fail(const std::shared_ptr<logging::Element>& el, const std::string& code, const std::string& message,
           const Error& err) {
  // A refusal from a step (the descriptor's validation) was reported there.
  if (logging::EndsCommand(err)) return err;
  logging::printError(el, code, message, err.Text());
  return err;
}

// Derived from OVF_MAX_BYTES so that the messages follow the limit: (16 << 20) >> 20 gives "16
// MiB".
std::string ovfLimitText() { return std::to_string(OVF_MAX_BYTES >> 20) + " MiB"; }

std::string ovfBound() { return "an OVF descriptor must be a regular file of at most " + ovfLimitText(); }

}  // namespace

util::Error OvfTooLarge(const std::string& name) {
  return Error::New("read " + name + ": larger than " + ovfLimitText() + "; " + ovfBound());
}

// Takes xml by value because the parser writes into the buffer. A missing section is no error
// here: its fields stay empty, and the callers decide which of them are required.
util::Result<OvfDescriptor> DecodeOvf(std::string xml) {
  // An upper bound of the parser's nodes: every tag opens with "<", every attribute has its "=".
  size_t markup = 0;
  // Closing tags and "=" inside text count too, so the sum errs on the high side: <a b="c"></a>
  // counts 3.
  for (char c : xml) markup += (c == '<' || c == '=') ? 1 : 0;
  if (markup > OVF_MAX_MARKUP) {
    return Error::New("the OVF descriptor holds more than " + std::to_string(OVF_MAX_MARKUP) +
                      " tags and attributes; an OVF descriptor holds a few hundred");
  }
  // The nodes point into xml rather than owning their text, so xml must outlive doc and stay
  // unchanged. Whatever is kept has to be copied into d's strings before returning.
  pugi::xml_document doc;
  // parse_default leaves out parse_doctype: a DTD is skipped unread and unknown
  // entities stay literal, so an OVF cannot pull host files in through external
  // entities.
  pugi::xml_parse_result res =
      doc.load_buffer_inplace(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res)
    return Error::New(std::string("XML syntax error: ") + res.description() + " at offset " +
                      std::to_string(res.offset));
  pugi::xml_node root = doc.document_element();
  if (!root) return Error::New("XML syntax error: no root element");
  OvfDescriptor d;
  d.Version = attr(root, "version");
  // These braced lists fill the structs by position, and the fields are all strings. Reordering
  // either side still compiles but swaps the values.
  for (const auto& disk : children(child(root, "DiskSection"), "Disk"))
    d.Disks.push_back({attr(disk, "capacity"), attr(disk, "capacityAllocationUnits"), attr(disk, "populatedSize")});

  // Only the first VirtualSystem is read. Without one the id is empty, which ParseOvfToZarnPkgDesc
  // refuses through IsPlainBaseName.
  pugi::xml_node vs = child(root, "VirtualSystem");
  auto& v = d.VirtSys;
  v.Id = attr(vs, "id");
  v.Name = childText(vs, "Name");
  v.Info = childText(vs, "Info");
  v.Annotation = text(path(vs, {"AnnotationSection", "Annotation"}));
  for (const auto& p : children(vs, "ProductSection"))
    v.Products.push_back({childText(p, "Product"), childText(p, "Info"), childText(p, "Version"),
                          childText(p, "VendorUrl"), childText(p, "Vendor")});
  pugi::xml_node hw = child(vs, "VirtualHardwareSection");
  v.VirtHW.Type = text(path(hw, {"System", "VirtualSystemType"}));
  auto items = children(hw, "Item");
  v.VirtHW.Items.reserve(items.size());
  for (const auto& it : items) {
    // The order must match the fields of Item: Type, Name, Desc, Id, ParentId, Unit, Resv, Qty,
    // CpuArch, CpuCores.
    OvfDescriptor::Item item{
        childText(it, "ResourceType"),  childText(it, "ElementName"),     childText(it, "Description"),
        childText(it, "InstanceID"),    childText(it, "Parent"),          childText(it, "AllocationUnits"),
        childText(it, "Reservation"),   childText(it, "VirtualQuantity"), childText(it, "ProcessorArchitecture"),
        childText(it, "CoresPerSocket")};
    // childText gives "" for a missing element as well as for an empty one, so presence is
    // recorded separately.
    item.hasCpuCores = static_cast<bool>(child(it, "CoresPerSocket"));
    v.VirtHW.Items.push_back(std::move(item));
  }
  for (const auto& it : children(hw, "StorageItem"))
    v.VirtHW.StorageItems.push_back({childText(it, "ResourceType"), childText(it, "Parent")});
  for (const auto& it : children(hw, "EthernetPortItem"))
    v.VirtHW.PortItems.push_back({childText(it, "ResourceType"), childText(it, "InstanceID")});
  for (const auto& b : children(vs, "BootOrderSection"))
    v.BootSects.push_back({attr(b, "type"), attr(b, "instanceId")});
  pugi::xml_node mhw = path(vs, {"Machine", "Hardware"});
  for (const auto& o : children(path(mhw, {"Boot"}), "Order")) v.VboxSect.BootOrder.push_back(attr(o, "device"));
  for (const auto& f : children(path(mhw, {"USB", "DeviceFilters"}), "DeviceFilter"))
    v.VboxSect.UsbFilters.push_back(attr(f, "name"));
  // Only the number of ports is kept; describeResources makes up their labels.
  v.VboxSect.SerialPorts = children(path(mhw, {"UART"}), "Port").size();
  return d;
}

// An unknown or empty unit counts as bytes. A quantity of 8 in "byte * 2^30" gives 8 * 1073741824
// / 1048576 = 8192, and so does 8589934592 without a unit.
std::optional<int64_t> ConvertToMegaBytes(const std::string& unit, const std::string& quantity) {
  if (oneOf(unit, {"byte * 2^10", "KiloBytes", "KB"})) return scaled(quantity, 1024, 1048576);
  if (oneOf(unit, {"byte * 2^20", "MegaBytes", "MB"})) return scaled(quantity, 1, 1);
  if (oneOf(unit, {"byte * 2^30", "GigaBytes", "GB"})) return scaled(quantity, 1073741824, 1048576);
  if (oneOf(unit, {"byte * 2^40", "TeraBytes", "TB"})) return scaled(quantity, 1099511627776LL, 1048576);
  return scaled(quantity, 1, 1048576);
}

// An unknown or empty unit counts as hertz: 2 in "GHz" gives 2000, but 2000 without a unit is 2000
// / 1000000 = 0.
std::optional<int64_t> ConvertToMegaHertz(const std::string& unit, const std::string& quantity) {
  if (oneOf(unit, {"hertz * 10^3", "KiloHertz", "KHz"})) return scaled(quantity, 1000, 1000000);
  if (oneOf(unit, {"hertz * 10^6", "MegaHertz", "MHz"})) return scaled(quantity, 1, 1);
  if (oneOf(unit, {"hertz * 10^9", "GigaHertz", "GHz"})) return scaled(quantity, 1000000000, 1000000);
  if (oneOf(unit, {"hertz * 10^12", "TeraHertz", "THz"})) return scaled(quantity, 1000000000000LL, 1000000);
  return scaled(quantity, 1, 1000000);
}

// Without "/" and a leading "." the name can neither leave its folder nor be "." or "..". A
// leading "-" could be taken for an option on a command line.
bool IsPlainBaseName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name[0] == '-') return false;
  // The bytes are read as unsigned because isalnum is undefined for negative values, which bytes
  // above 127 have where char is signed.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

namespace {

using ElementPtr = std::shared_ptr<logging::Element>;

// The machine must boot from a disk: a boot section or a boot order that names none is refused.
Error checkBootOrder(const OvfDescriptor::VirtualSystem& vs, const ElementPtr& debugElem) {
  // Stays true when the OVF states no boot order at all.
  bool bootOk = true;
  // Boot sections take precedence: if there are any, the device list under Machine is not looked
  // at. The position of the disk does not matter, only that it is named.
  if (!vs.BootSects.empty()) {
    bootOk = false;
    for (const auto& b : vs.BootSects) bootOk = bootOk || b.Type == "disk";
  } else if (!vs.VboxSect.BootOrder.empty()) {
    bootOk = false;
    for (const auto& o : vs.VboxSect.BootOrder) bootOk = bootOk || o == "HardDisk";
  }
  if (bootOk) return {};
  logging::printError(debugElem, "InternalError", "Unsupported boot order from OVF file",
                      "Could not find hard disk in boot order section");
  return Error::New("Failed in preparing the VM app package descriptor");
}

// A quantity too large for 64 bits would wrap into a plausible-looking size.
Error badQuantity(const ElementPtr& debugElem, const std::string& what, const std::string& unit,
                  const std::string& qty) {
  std::string details = what + " quantity out of range: " + qty + " " + unit;
  logging::printError(debugElem, "InternalError", "Unsupported resource quantity in OVF file", details);
  return Error::New("Failed in preparing the VM app package descriptor: " + details);
}

// A size or count is a whole number: "-5" or "lots" must not become a plausible "0".
Error checkCounts(const OvfDescriptor& ovf, const ElementPtr& debugElem) {
  // Digits only, so signs, blanks and decimal points are refused. The length is not limited here;
  // quantities beyond 64 bits are caught by the converters.
  auto notCount = [](const std::string& q) {
    return q.empty() || q.find_first_not_of("0123456789") != std::string::npos;
  };
  auto badValue = [&](const std::string& element, const std::string& value) {
    std::string details = element + " is not a non-negative whole number: \"" + value + "\"";
    logging::printError(debugElem, "InternalError", "Unsupported resource quantity in OVF file", details);
    return Error::New("Failed in preparing the VM app package descriptor: " + details);
  };
  for (const auto& d : ovf.Disks)
    if (notCount(d.Capacity)) return badValue("Disk capacity", d.Capacity);
  for (const auto& it : ovf.VirtSys.VirtHW.Items) {
    // Memory must have a quantity. For a processor, an empty count or reservation is allowed
    // because describeProcessor has defaults for both.
    if (it.Type == "4" && notCount(it.Qty)) return badValue("memory VirtualQuantity", it.Qty);
    if (it.Type == "3" && !it.Qty.empty() && notCount(it.Qty)) return badValue("processor VirtualQuantity", it.Qty);
    if (it.Type == "3" && !it.Resv.empty() && notCount(it.Resv)) return badValue("processor Reservation", it.Resv);
  }
  return {};
}

Information describeApp(const OvfDescriptor::VirtualSystem& vs, const std::string& appName,
                        const std::string& appVersion) {
  // The name falls back to the VirtualSystem's id, not to its Name element. Only the first product
  // is used, and the default version and author apply only when there is no product at all: a
  // field that product leaves out stays empty.
  Information info;
  info.Name = appName.empty() ? vs.Id : appName;
  info.Description = vs.Annotation.empty() ? vs.Info : vs.Annotation;
  if (!vs.Products.empty()) {
    info.Version = vs.Products[0].Version;
    info.AuthorName = vs.Products[0].Vendor;
    info.AuthorLink = vs.Products[0].VendorUrl;
  } else {
    info.Version = "1.0";
    info.AuthorName = VM_DEFAULT_AUTHOR_NAME;
    info.AuthorLink = VM_DEFAULT_AUTHOR_LINK;
  }
  // Comes last so that the caller's version replaces that of a product as well as the default.
  if (!appVersion.empty()) info.Version = appVersion;
  return info;
}

// The processor item: its architecture goes into app, its speed, count and topology into res.
Error describeProcessor(const OvfDescriptor::Item& it, YAML::Node& app, YAML::Node& res, const ElementPtr& debugElem) {
  app["cpuarch"] = TextNode(it.CpuArch.empty() ? "x86_64" : it.CpuArch);
  if (it.Resv.empty()) {
    // The same value that a reservation of 1000 MHz gives: 1000 * 2.5 = 2500.
    res["cpu"] = TextNode("2500");
  } else {
    auto mhz = ConvertToMegaHertz(it.Unit, it.Resv);
    if (!mhz) return badQuantity(debugElem, "processor", it.Unit, it.Resv);
    float cpu = static_cast<float>(*mhz) * 2.5f;
    // Converting a float outside the int64_t range is undefined. The bound lies just below 2^63,
    // about 9.22e18, and the negated comparison also catches NaN.
    if (!(std::fabs(cpu) < 9.2e18f)) return badQuantity(debugElem, "processor", it.Unit, it.Resv);
    res["cpu"] = TextNode(std::to_string(static_cast<int64_t>(cpu)));
  }
  res["vcpu"] = TextNode(it.Qty.empty() ? "1" : it.Qty);
  if (it.hasCpuCores) {
    bool range = false;
    auto cores = parseInt(it.CpuCores, range);
    // Zero or a non-number would divide by zero or mean nothing: no
    // topology then.
    if (cores && *cores > 0) {
      // Falls back to 1, as "vcpu" does for an empty count. With 8 processors and 4 cores the
      // result is 8 / 4 = 2; a remainder is dropped.
      auto vcpu = parseInt(it.Qty, range).value_or(1);
      res["cpu-topology"] =
          mapOf({{"cores", TextNode(it.CpuCores)}, {"sockets-per-core", TextNode(std::to_string(vcpu / *cores))}});
    }
  }
  return {};
}

// "resources" of app: disk, processor, memory, networks, devices and graphics.
Error describeResources(const OvfDescriptor& ovf, const std::string& version, YAML::Node& app,
                        const ElementPtr& debugElem) {
  const auto& vs = ovf.VirtSys;
  YAML::Node res(YAML::NodeType::Map);
  res["profile"] = TextNode("custom");
  if (!ovf.Disks.empty()) {
    // In MiB. Each disk is rounded down before it is added, and an overflow of the sum is reported
    // with the disk that caused it. Without disks there is no "disk" key.
    int64_t total = 0;
    for (const auto& d : ovf.Disks) {
      auto mb = ConvertToMegaBytes(d.Units, d.Capacity);
      if (!mb || __builtin_add_overflow(total, *mb, &total)) return badQuantity(debugElem, "disk", d.Units, d.Capacity);
    }
    res["disk"] = TextNode(std::to_string(total));
  }
  YAML::Node network(YAML::NodeType::Sequence);
  YAML::Node devices(YAML::NodeType::Sequence);
  // Numbers by the current length, so the names run on from eth0 across the hardware items and the
  // Ethernet port items.
  auto addNetwork = [&] {
    network.push_back(mapOf({{"interface-name", TextNode("eth" + std::to_string(network.size()))}}));
  };

  // The type codes are compared as text, and other types are skipped. Processor and memory write
  // fixed keys, so a later item replaces the values of an earlier one; networks and devices add
  // up.
  for (const auto& it : vs.VirtHW.Items) {
    if (it.Type == "3") {
      if (Error err = describeProcessor(it, app, res, debugElem)) return err;
    } else if (it.Type == "4") {
      auto mb = ConvertToMegaBytes(it.Unit, it.Qty);
      if (!mb) return badQuantity(debugElem, "memory", it.Unit, it.Qty);
      res["memory"] = TextNode(std::to_string(*mb));
    } else if (it.Type == "10") {
      addNetwork();
    } else if (it.Type == "21") {
      // The number counts the devices of every kind so far: an unnamed serial port after two USB
      // devices becomes HOST_SERIAL_DEV2.
      std::string label = it.Name.empty() ? "HOST_SERIAL_DEV" + std::to_string(devices.size()) : it.Name;
      devices.push_back(
          mapOf({{"type", TextNode("serial")}, {"label", TextNode(label)}, {"usage", TextNode(it.Desc)}}));
    } else if (it.Type == "23") {
      // The item itself carries no device names; those come from the USB filters under Machine.
      // Without filters nothing is added.
      for (const auto& f : vs.VboxSect.UsbFilters) {
        std::string label = f.empty() ? "HOST_USB_DEV" + std::to_string(devices.size()) : f;
        devices.push_back(mapOf({{"type", TextNode("usbdev")}, {"label", TextNode(label)}}));
      }
    }
  }
  // Port items count only for an OVF that states a version other than "1.0"; GenerateZarnPkgDesc
  // sets "1.0" when none is given.
  if (version != "1.0")
    for (const auto& p : vs.VirtHW.PortItems)
      if (p.Type == "10") addNetwork();
  // Runs after the items, so the labels continue their numbering: with one device already listed,
  // two ports become HOST_SERIAL_DEV1 and HOST_SERIAL_DEV2.
  for (size_t i = 0; i < vs.VboxSect.SerialPorts; ++i)
    devices.push_back(
        mapOf({{"type", TextNode("serial")}, {"label", TextNode("HOST_SERIAL_DEV" + std::to_string(devices.size()))}}));
  res["network"] = network;
  res["devices"] = devices;
  YAML::Node graphics(YAML::NodeType::Map);
  graphics["vnc"] = true;
  res["graphics"] = graphics;
  app["resources"] = res;
  return {};
}

// "startup" of app: the one qcow2 disk, its target device taken from the controller it hangs on.
YAML::Node describeStartup(const OvfDescriptor::VirtualSystem& vs, const std::string& version, bool qemuFlg) {
  YAML::Node disk(YAML::NodeType::Map);
  // Must equal the name ConvertOvaToZarnPkg gives the converted image, which it builds from the
  // same id and suffix.
  disk["file"] = TextNode(vs.Id + ".qcow2");
  if (!vs.VirtHW.Items.empty()) {
    std::string parent, scsi, sata, ide;
    // Gathers the disk's parent and the controllers' ids in one pass, since the items may come in
    // any order. The last item of each type wins.
    for (const auto& it : vs.VirtHW.Items) {
      if (it.Type == "17") parent = it.ParentId;
      if (it.Type == "6") scsi = it.Id;
      if (it.Type == "20") sata = it.Id;
      if (it.Type == "5") ide = it.Id;
    }
    if (version != "1.0") {
      // A storage item overrides the parent found above. Here the first disk wins, unlike in the
      // loop over the items.
      for (const auto& s : vs.VirtHW.StorageItems) {
        if (s.Type == "17") {
          parent = s.ParentId;
          break;
        }
      }
    }
    // The parent holds the InstanceID of a controller: a disk with parent "3" and a type 20 item
    // with id "3" gives sda. If it matches none of the three, "target-dev" is left out.
    if (parent == scsi || parent == sata)
      disk["target-dev"] = TextNode("sda");
    else if (parent == ide)
      disk["target-dev"] = TextNode("hda");
  }
  YAML::Node disks(YAML::NodeType::Sequence);
  disks.push_back(disk);
  YAML::Node startup(YAML::NodeType::Map);
  startup["disks"] = disks;
  startup["qemu-guest-agent"] = qemuFlg;
  return startup;
}

}  // namespace

util::Result<PackageDescriptor> GenerateZarnPkgDesc(const OvfDescriptor& ovf, const std::string& appName,
                                                    const std::string& appVersion, bool qemuFlg,
                                                    const std::shared_ptr<logging::Element>& debugElem) {
  const auto& vs = ovf.VirtSys;
  // Both checks run before anything is built, and each failure is reported on debugElem where it
  // is found, so the caller only has to pass the error on.
  if (Error err = checkBootOrder(vs, debugElem)) return err;
  const std::string version = ovf.Version.empty() ? "1.0" : ovf.Version;
  if (Error err = checkCounts(ovf, debugElem)) return err;

  PackageDescriptor desc;
  // Has to be a version with an embedded schema: validation passes a version without one, and the
  // generated descriptor would then go unchecked.
  desc.DescriptorSchemaVersion = "2.7";
  desc.Info = describeApp(vs, appName, appVersion);

  YAML::Node app(YAML::NodeType::Map);
  app["type"] = TextNode("vm");
  // Fills app in place with "cpuarch" and "resources". On an error the half-built tree is dropped
  // with the function.
  if (Error err = describeResources(ovf, version, app, debugElem)) return err;
  app["startup"] = describeStartup(vs, version, qemuFlg);
  desc.App = app;
  return desc;
}

util::Result<std::string> ParseOvfToZarnPkgDesc(const std::string& ovfFile, const std::string& zarnPkgDescFile,
                                                const std::string& appName, const std::string& appVersion,
                                                bool qemuFlg) {
  auto el = logging::Log().withFields({{"stage-2", "Parsing OVF to Zarn pkg desc attributes"}, {"OVF File", ovfFile}});
  auto xml = util::ReadRegularFile(ovfFile, OVF_MAX_BYTES, ovfLimitText(), ovfBound(), false);
  if (!xml.ok()) return fail(el, "FileReadError", "Failed to read the OVF file", xml.error());
  auto ovf = DecodeOvf(std::move(*xml));
  if (!ovf.ok()) return fail(el, "FileUnmarshalError", "Failed to unmarshal the xml syntax from OVF file", ovf.error());
  // Checked ahead of both branches below, because the id is returned from either: even with an
  // existing descriptor it names the disk image.
  const std::string& id = ovf->VirtSys.Id;
  // The id names the disk file in the package.
  if (!IsPlainBaseName(id)) {
    return fail(el, "FileUnmarshalError", "Invalid VirtualSystem id in the OVF file",
                Error::New("VirtualSystem id \"" + id +
                           "\" is not a plain file name (letters, digits, '.', "
                           "'_', '-'; not starting with '.' or '-')"));
  }

  // An existing descriptor is used as it stands, so appName, appVersion and qemuFlg have no effect
  // in this branch.
  if (util::Exists(zarnPkgDescFile)) {
    if (Error err = ValidatePackageDescriptor(zarnPkgDescFile))
      return fail(el, "SchemaValidationError", "Schema validation failed for the given package descriptor file", err);
    return id;
  }
  auto desc = GenerateZarnPkgDesc(*ovf, appName, appVersion, qemuFlg, el);
  // Returned without fail, because GenerateZarnPkgDesc has already reported it on el.
  if (!desc.ok()) return desc.error();
  // Validated before the write below, so a descriptor that breaks the schema does not reach
  // zarnPkgDescFile, where the next run would find it and take it as given.
  ParsedDescriptorText encoded = ParseDescriptor(*desc);
  if (encoded.err)
    return fail(el, "ParseDescriptorFailure", "Failed in validating the Zarn package descriptor file", encoded.err);
  if (Error err = util::WriteFileAtomic(zarnPkgDescFile, encoded.text, 0744))
    return fail(el, "FileWriteError", "Failed in writing the Zarn package descriptor file", err);
  return id;
}

}  // namespace zarn::packaging
