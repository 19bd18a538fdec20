#pragma once
// The `package` command: packages a project directory (or builds a layers package) after
// checking that the files its descriptor starts from are present.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/cleanup.hpp"
#include "packaging/descriptor.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::packaging {

// The options of `package`, read from its flags beside its handler row (packaging/handlers.cpp).
struct PackageOptions {
  std::string projectDir;       // argument 1
  bool targz = false;           // "use-targz"
  bool skipValidation = false;  // "skip-schema-validation"
  std::string layersDir;        // "layers": a layers package of this layers directory
  std::string rsaKey;           // "rsa-key"
  std::string certificate;      // "certificate"
  bool skipSigning = false;     // "skip-signing"
  std::string name;             // "name": the package's file name without its extension
};

// `package`: packages opts.projectDir. Returns the error that ends the command; the builder's
// own failures are logging::Refused or logging::Unexpected errors, handed up as they came.
util::Error Package(const PackageOptions& opts, config::ConfigManager& cfg);

// A project that was an unpacked package, for the length of one run: the members extracted into
// it (never over a file it held) and its "artifacts.tar.gz", put aside under one of the tool's own
// temporary names, which the builder does not stage. Until Keep(), the end of this object (or of
// the process by a signal) takes the extraction back: the members go and the archive comes back.
class UnpackedPackage {
 public:
  static util::Result<std::unique_ptr<UnpackedPackage>> Unpack(const std::string& dir);
  UnpackedPackage(const UnpackedPackage&) = delete;
  UnpackedPackage& operator=(const UnpackedPackage&) = delete;
  // The run succeeded: the members stay and the archive goes.
  util::Error Keep();

 private:
  UnpackedPackage() = default;
  void _takeBack();
  std::string dir_, archive_, aside_;
  std::vector<std::string> placed_;
  std::optional<logging::ScopedCleanup> undo_;
};

// The project check in sourceFolder (the current directory): an unpacked package is turned back
// into a project, and the root file system or disks that "startup" names must be there.
// The descriptor it loaded is handed back through loaded when given. A failed check takes an
// unpacking back; after one that passed, unpacked (when given) holds it for the rest of the run,
// else it is kept at once.
util::Error ValidateRootfs(const std::string& sourceFolder, std::shared_ptr<PackageDescriptor>* loaded = nullptr,
                           std::unique_ptr<UnpackedPackage>* unpacked = nullptr);

// True when the archive holds a member named exactly "package.yaml" or "cartridge.yaml".
util::Result<bool> IsZarnPackage(const std::string& file);

}  // namespace zarn::packaging
