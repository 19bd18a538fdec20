#pragma once
// The root-file-system name of a descriptor ("app" -> "startup" -> "rootfs"). Later steps create,
// replace, move and remove the file it names, so every user of the name reads it through here.
#include <string>

#include "packaging/descriptor.hpp"
#include "util/error.hpp"

namespace zarn::docker {

// Checks that name stays inside projectDir: relative (no leading "/"), no empty, "." or ".."
// component, no NUL, and no existing component of it (the file itself included) a symbolic
// link. Components that do not exist yet are fine. Returns the refusal as an error.
util::Error CheckRootfsName(const std::string& name, const std::string& projectDir = ".");

// The descriptor's root-file-system name, checked with CheckRootfsName against projectDir.
// Absent (no "app", no "startup", no "rootfs", or a null value): "" and no error. An "app" or
// "startup" that is not a mapping, a "rootfs" that is not a text, or a refused name: an error.
util::Result<std::string> ReadRootfsName(const packaging::PackageDescriptor& desc, const std::string& projectDir = ".");

// The package file pkgFile, written into projectDir last, over the file of its name, must not be
// the root file system rootfs that it is made from (the input archive renamed, a saved or built
// image): the input would be lost, and the run's undo would then move or remove the package.
// Returns the refusal naming both.
util::Error CheckPackageIsNotRootfs(const std::string& projectDir, const std::string& pkgFile,
                                    const std::string& rootfs);

}  // namespace zarn::docker
