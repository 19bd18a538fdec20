#pragma once
// Virtual-machine packages from OVA archives: `vm package` turns the OVA of a
// project directory into a "vm" application package with one compressed qcow2
// disk; `vm parse` only writes (or validates) the project's "package.yaml" from
// the OVF.
#include <memory>
#include <string>
#include <vector>

#include "logging/cleanup.hpp"
#include "util/error.hpp"

namespace zarn::packaging {

// The options of `vm package` and `vm parse`, read from their flags beside their handler rows
// (packaging/handlers.cpp).
struct VmOptions {
  std::string projectDir;       // argument 1
  std::string archive;          // "archive": the OVA's name without extension; empty: the first
  std::string name;             // "name" (package only): the app and package name
  std::string version;          // "version" (package only)
  bool qemuGuestAgent = false;  // "qemu-guest-agent"
};

// `vm package`: package.yaml from the OVA's OVF, then the package. `vm parse`: package.yaml only
// (name and version are not used).
util::Error VmPackage(const VmOptions& opts);
util::Error VmParse(const VmOptions& opts);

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
