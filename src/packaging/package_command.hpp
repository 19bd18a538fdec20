#pragma once
// The `package` command: packages a project directory (or builds a layers package) after
// checking that the files its descriptor starts from are present.
#include <memory>
#include <string>
#include <vector>

#include "dispatch/context.hpp"
#include "packaging/descriptor.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::packaging {

// Handler of the dispatch key "package". Argument 1 is the project directory. Returns the error
// that ends the command; the builder's own failures end the process.
util::Error Package(dispatch::CommandContext& ctx, config::ConfigManager& cfg);

// The project check in sourceFolder (the current directory): an unpacked package is turned back
// into a project, and the root file system or disks that "startup" names must be there.
// The descriptor it loaded is handed back through loaded when given.
util::Error validateRootfs(const std::string& sourceFolder, std::shared_ptr<PackageDescriptor>* loaded = nullptr);

// True when the archive holds a member named exactly "package.yaml" or "cartridge.yaml".
util::Result<bool> isZarnPackage(const std::string& file);

}  // namespace zarn::packaging
