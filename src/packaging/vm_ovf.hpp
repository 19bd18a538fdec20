#pragma once
// The OVF descriptor of an OVA archive and the "vm" application descriptor
// derived from it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "packaging/descriptor.hpp"
#include "util/error.hpp"

namespace zarn::packaging {

// Every value is the XML text unchanged; names are matched by local name (any
// prefix).
struct OvfDescriptor {
  struct Disk {
    std::string Capacity, Units, Size;
  };
  struct Product {
    std::string Name, Desc, Version, VendorUrl, Vendor;
  };
  struct Item {
    std::string Type, Name, Desc, Id, ParentId, Unit, Resv, Qty, CpuArch, CpuCores;
    bool hasCpuCores = false;  // CoresPerSocket present (even when empty)
  };
  struct StorageItem {
    std::string Type, ParentId;
  };
  struct PortItem {
    std::string Type, Id;
  };
  struct BootSect {
    std::string Type, Id;
  };
  struct VirtualHardware {
    std::string Type;
    std::vector<Item> Items;
    std::vector<StorageItem> StorageItems;
    std::vector<PortItem> PortItems;
  };
  struct Machine {
    std::vector<std::string> BootOrder;   // Boot/Order device attributes
    std::vector<std::string> UsbFilters;  // DeviceFilter name attributes
    size_t SerialPorts = 0;               // UART/Port count
  };
  struct VirtualSystem {
    std::string Id, Name, Info, Annotation;
    std::vector<Product> Products;
    VirtualHardware VirtHW;
    std::vector<BootSect> BootSects;
    Machine VboxSect;
  };

  std::string Version;
  std::vector<Disk> Disks;
  VirtualSystem VirtSys;
};

// Bounds of an OVF descriptor, checked before it is parsed. A real one holds a few hundred tags
// and attributes; each costs the parser about 64 bytes and an item a few hundred more, so the
// size bound alone would let a file of tiny tags take gigabytes.
inline constexpr int64_t OVF_MAX_BYTES = 16 << 20;
inline constexpr size_t OVF_MAX_MARKUP = 50000;
// The refusal of an OVF above OVF_MAX_BYTES, named by name: "read <name>: larger than 16 MiB; ...".
util::Error OvfTooLarge(const std::string& name);

// Decodes OVF XML, parsed in place in xml. No DTD is read and no entity other than the XML
// built-ins is expanded. Error: more than OVF_MAX_MARKUP tags and attributes (counted by their
// "<" and "=", before parsing), or the parser's message.
util::Result<OvfDescriptor> DecodeOvf(std::string xml);

// Quantity in the unit, in MiB / MHz. A quantity that is no decimal integer
// counts as 0; nullopt when the quantity or the arithmetic leaves the 64-bit
// range.
std::optional<int64_t> ConvertToMegaBytes(const std::string& unit, const std::string& quantity);
std::optional<int64_t> ConvertToMegaHertz(const std::string& unit, const std::string& quantity);

// True for a name made of letters, digits, ".", "_" and "-" that does not begin
// with "." or
// "-": the VirtualSystem id becomes a file name.
bool IsPlainBaseName(const std::string& name);

// The author shown when the OVF has no product section.
inline const char* VM_DEFAULT_AUTHOR_NAME = "Zarn";
inline const char* VM_DEFAULT_AUTHOR_LINK = "https://www.zarn.example";

// The "vm" descriptor (schema 2.7) for the OVF. appName / appVersion override
// the OVF's values when not empty. A failed boot check is reported on debugElem
// and returns "Failed in preparing the VM app package descriptor".
util::Result<PackageDescriptor> GenerateZarnPkgDesc(const OvfDescriptor& ovfDesc, const std::string& appName,
                                                    const std::string& appVersion, bool qemuFlg,
                                                    const std::shared_ptr<logging::Element>& debugElem);

// Reads ovfFile; validates zarnPkgDescFile when it exists (never rewriting it),
// else generates, validates and writes it (0744 before the mask, through a
// temporary file). Returns the VirtualSystem id, which must be a plain base
// name. Failures are reported, nothing is written.
util::Result<std::string> ParseOvfToZarnPkgDesc(const std::string& ovfFile, const std::string& zarnPkgDescFile,
                                                const std::string& appName, const std::string& appVersion,
                                                bool qemuFlg);

}  // namespace zarn::packaging
