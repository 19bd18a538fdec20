#pragma once
// Root-file-system types of a package made from a Docker image, and the choice of a package's
// type (and of its application type, "docker" or "lxc") before anything is built.
#include <compare>
#include <string>
#include <vector>

#include "docker/descriptors/docker_descriptor.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::docker {

// A root-file-system type: "ext2", "ext3", "ext4", "iso" (flat image files) or "tar" (the saved
// image archive, or the layers made from it). Empty: no type chosen. Explicit, so that a set of
// types is never asked about a plain text.
class Fstype {
 public:
  Fstype() = default;
  explicit Fstype(std::string name) : name_(std::move(name)) {}
  const std::string& String() const { return name_; }
  bool Empty() const { return name_.empty(); }
  auto operator<=>(const Fstype&) const = default;

 private:
  std::string name_;
};

// The types, built on first use: constants would be constructed at every start.
const Fstype& FstypeExt2();
const Fstype& FstypeExt3();
const Fstype& FstypeExt4();
const Fstype& FstypeIso();
const Fstype& FstypeTar();

// The sets, built on first use.
const util::Hashset<Fstype>& FlatFstypes();     // ext2, ext3, ext4, iso: one flat image file
const util::Hashset<Fstype>& ExtFstypes();      // ext2, ext3, ext4: made with mkfs
const util::Hashset<Fstype>& LayeredFstypes();  // tar

// The flat types, then the layered one: ext4 iso ext2 ext3 tar.
std::vector<Fstype> GetAllFstypes();
// GetAllFstypes in the default list form: "[ext4 iso ext2 ext3 tar]".
std::string AllFstypesText();

// The type of a root-file-system file name or of a type option, by its last "."-separated part
// (the whole trimmed text without a "."): img -> ext2, iso, tar, ufs -> tar, ext2, ext3, ext4.
// Anything else: "Unknown rootfs file extension, " and the extension.
util::Result<Fstype> GetFstype(const std::string& s);

// True when the name has a known extension of a flat type.
bool IsSquashedRootfs(const std::string& rootfs);

// The type for a Docker application, after asking the active profile's device: tar, also when
// the device cannot be asked (a warning). A device without Docker support: the error
// "WARNING: Device doesn't support docker app type.". A failed token refresh that ends the
// command (logging::EndsCommand) comes back as it is.
util::Result<Fstype> GetDockerRootfsType(config::ConfigManager& cm);

// Flattens d.desc's start-up target into one text (entries without one pair of enclosing double
// quotes, joined with blanks) when it is the list the generation built; otherwise nothing.
void TransformTargetInPkgDescription(CommandDescriptor& d);

// The package's root-file-system type. inputPackageType is empty, or the type the user asked
// for. Reads "app" "type" and the root-file-system name (ReadRootfsName, current directory);
// may set "app" "type" and flatten the start-up target of d.desc. Refused combinations, a
// refused root-file-system name, an "app" member of the wrong kind or no descriptor: an error
// (the refused combinations also add a "PackageAttributeError" element to the report).
util::Result<Fstype> GetPackageFstype(const Fstype& inputPackageType, config::ConfigManager& cm, CommandDescriptor& d);

}  // namespace zarn::docker
