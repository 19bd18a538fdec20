#pragma once
// Virtual-machine packages from OVA archives: `vm package` turns the OVA of a
// project directory into a "vm" application package with one compressed qcow2
// disk; `vm parse` only writes (or validates) the project's "package.yaml" from
// the OVF.
#include <memory>
#include <string>
#include <vector>

#include "dispatch/context.hpp"
#include "logging/logger.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::packaging {

// Handlers of "vm-package" and "vm-parse". Argument 1 is the project directory.
// Options: "archive", "name", "version", "qemu-guest-agent" (parse: "archive",
// "qemu-guest-agent").
util::Error VmPackage(dispatch::CommandContext& ctx, config::ConfigManager& cfg);
util::Error VmParse(dispatch::CommandContext& ctx, config::ConfigManager& cfg);

struct VmBootstrap {
  std::string projectDir;  // absolute
  std::string ovaPath;     // absolute, in projectDir
  std::string ovfPath;     // the extracted OVF, in a private temporary folder
  // Removes that folder when reset or destroyed, and on a fatal exit before
  // that.
  std::unique_ptr<logging::ScopedCleanup> ovfCleanup;
};

// Checks for qemu-img, finds the OVA (archive names it without ".ova"; empty:
// the first name holding ".ova"), refuses member names that could act as
// options or paths, an ISO image, and anything but exactly one OVF, then
// extracts the OVF. Failures are reported.
util::Result<VmBootstrap> VmAppBootstrap(const std::string& pjtDir, const std::string& archive);

// Extracts the OVA into a private staging folder, converts its one VMDK disk
// into ovfId + ".qcow2" and builds pkgName + ".tar" in pjtDir with the
// descriptor and the optional "package_config.ini". The staging folder is
// removed and the working directory restored on every exit, fatal ones
// included. Failures are reported.
util::Error ConvertOvaToZarnPkg(const std::string& pjtDir, const std::string& archive, const std::string& pkgName,
                                const std::string& zarnPkgDescFile, const std::string& ovfId, bool qemuFlg);

// Converts the one binary VMDK disk in disks (paths relative to the working
// directory) into the compressed qcow2 file name and removes the source.
// Refuses more than one disk, a disk that is not a regular file, and a VMDK
// descriptor that could name other files.
util::Error ConvertVirtualDisk(const std::string& name, const std::vector<std::string>& disks);

}  // namespace zarn::packaging
