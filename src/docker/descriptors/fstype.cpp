/*
 * Settles which root-file-system type a package gets and keeps the descriptor's app type in line
 * with it. GetPackageFstype drives the work: it checks the kinds in the app section, reconciles
 * the requested type with the rootfs name's extension, and then tests that type against the app
 * type. When neither source gives a type, the app type decides, and for an empty or docker app
 * type the device is asked as well. The descriptor is changed in place, while the types and their
 * sets are static objects built on first use.
 */
#include "docker/descriptors/fstype.hpp"

#include <mutex>

#include "config/config_manager.hpp"
#include "docker/capabilities.hpp"
#include "docker/descriptors/rootfs_name.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"

namespace zarn::docker {
namespace {

struct FstypeSets {
  util::Hashset<Fstype> flat, ext, layered;
};

FstypeSets& sets() {
  static FstypeSets s;
  static std::once_flag once;
  // One call fills all three sets before a caller can see them, even when threads race for the
  // first use. The lambda needs no capture because s is static.
  std::call_once(once, [] {
    s.flat.Add(FstypeExt2(), FstypeExt3(), FstypeExt4(), FstypeIso());
    s.ext.Add(FstypeExt2(), FstypeExt3(), FstypeExt4());
    s.layered.Add(FstypeTar());
  });
  return s;
}

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  // Blank input has to leave here, since substr with npos as its start would throw.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool endsWith(const std::string& s, const std::string& suffix) { return s.ends_with(suffix); }

std::string unquoted(const std::string& s) {
  // The size test keeps a lone double quote from counting as both the opening and the closing one.
  // Only the outer pair goes; escapes inside stay as they are.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// "app", "app" "type" and "app" "startup" of the wrong kind are refused before anything is
// decided, so that no write meets them.
util::Error checkAppKinds(const packaging::PackageDescriptor& desc) {
  const YAML::Node& app = desc.App;
  if (!app.IsDefined() || app.IsNull()) return {};
  if (!app.IsMap()) return util::Error::New("Invalid app section in package descriptor: it must be a mapping");
  YAML::Node type = desc.AppNode({"type"});
  if (type.IsDefined() && !type.IsNull() && !type.IsScalar()) {
    return util::Error::New("Invalid app.type in package descriptor: it must be a text");
  }
  YAML::Node startup = desc.AppNode({"startup"});
  if (startup.IsDefined() && !startup.IsNull() && !startup.IsMap()) {
    return util::Error::New("Invalid app.startup in package descriptor: it must be a mapping");
  }
  return {};
}

void setAppType(packaging::PackageDescriptor& desc, const std::string& type) {
  // With an absent or null app section nothing is written, so a caller can return a type while the
  // descriptor still has no app type.
  if (desc.App.IsDefined() && desc.App.IsMap()) desc.SetAppText({"type"}, type);
}

// Changes the shared element itself and hands back the same pointer, so the caller's el carries
// the added field too.
std::shared_ptr<logging::Element> withRootfsFormat(const std::shared_ptr<logging::Element>& el, const Fstype& t) {
  el->Context["rootfs format"] = t.String();
  return el;
}

}  // namespace

const Fstype& FstypeExt2() {
  static const Fstype t{"ext2"};
  return t;
}
const Fstype& FstypeExt3() {
  static const Fstype t{"ext3"};
  return t;
}
const Fstype& FstypeExt4() {
  static const Fstype t{"ext4"};
  return t;
}
const Fstype& FstypeIso() {
  static const Fstype t{"iso"};
  return t;
}
const Fstype& FstypeTar() {
  static const Fstype t{"tar"};
  return t;
}

const util::Hashset<Fstype>& FlatFstypes() { return sets().flat; }
const util::Hashset<Fstype>& ExtFstypes() { return sets().ext; }
const util::Hashset<Fstype>& LayeredFstypes() { return sets().layered; }

std::vector<Fstype> GetAllFstypes() {
  std::vector<Fstype> all;
  // The order of the result comes from this list; the set is only asked for membership. A new flat
  // type must be added here as well as to the set.
  for (const Fstype& t : {FstypeExt4(), FstypeIso(), FstypeExt2(), FstypeExt3()}) {
    if (FlatFstypes().contains(t)) all.push_back(t);
  }
  for (const Fstype& t : LayeredFstypes().ToArray()) all.push_back(t);
  return all;
}

std::string AllFstypesText() {
  std::string text = "[";
  for (const Fstype& t : GetAllFstypes()) text += (text.size() > 1 ? " " : "") + t.String();
  return text + "]";
}

util::Result<Fstype> GetFstype(const std::string& s) {
  std::string name = trimSpace(s);
  // Only the part after the last dot counts: "rootfs.tar" gives tar, "rootfs.tar.gz" gives gz and
  // is refused, and a bare "ext4" is its own extension. The match is case-sensitive.
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
  if (ext == "img") return FstypeExt2();
  if (ext == "iso") return FstypeIso();
  if (ext == "tar" || ext == "ufs") return FstypeTar();
  if (ext == "ext2" || ext == "ext3" || ext == "ext4") return Fstype(ext);
  return util::Error::New("Unknown rootfs file extension, " + ext);
}

bool IsSquashedRootfs(const std::string& rootfs) {
  auto t = GetFstype(rootfs);
  return t.ok() && FlatFstypes().contains(*t);
}

util::Result<Fstype> GetDockerRootfsType(config::ConfigManager& cm) {
  auto& log = logging::Log();
  log.Debugln("Checking device capabilitties using active profile.");
  auto support = IsDockerTypeSupported(cm);
  // Tested before the general failure below, which would otherwise turn an error meant to end the
  // command into a warning and a tar result.
  if (!support && logging::EndsCommand(support.error())) return support.error();
  if (!support) {
    log.Warnln("WARNING: Unable to get device capabilities using active profile. ", support.error());
    log.Debugln("Generating Zarn package of type docker with rootfs consisting of layers");
    return FstypeTar();
  }
  // Either capability is enough; the device is refused only when it reports neither.
  if (!support->dockerSupport && !support->ufsSupport) {
    return util::Error::New("WARNING: Device doesn't support docker app type.");
  }
  log.Debugln("Device is capable of hosting docker apps");
  log.Debugln("Generating Zarn package of type docker with rootfs consisting of layers");
  return FstypeTar();
}

void TransformTargetInPkgDescription(CommandDescriptor& d) {
  // Once flattened, the target is a scalar and no longer matches the generated list, so a second
  // call changes nothing.
  if (!d.desc || !d.IsGenerated("target")) return;
  std::string joined;
  bool first = true;
  for (const auto& entry : d.desc->AppNode({"startup", "target"})) {
    // The entries "/bin/sh" (with its quotes) and -c become the single text /bin/sh -c.
    joined += (first ? "" : " ") + unquoted(entry.Scalar());
    first = false;
  }
  d.desc->SetAppText({"startup", "target"}, joined);
}

util::Result<Fstype> GetPackageFstype(const Fstype& inputPackageType, config::ConfigManager& cm, CommandDescriptor& d) {
  auto& log = logging::Log();
  if (!d.desc) return util::Error::New("No package descriptor loaded");
  packaging::PackageDescriptor& desc = *d.desc;
  // Must precede the reads and writes of app members below, which rely on these kinds.
  if (auto err = checkAppKinds(desc)) return err;
  const std::string A = desc.AppType();
  auto el = log.withFields({{"app.type", A}});
  auto R = ReadRootfsName(desc);
  if (!R.ok()) return R.error();

  Fstype t = inputPackageType;
  if (!R->empty()) {
    util::Result<Fstype> r = GetFstype(*R);
    // Without a requested type the file name decides; a requested type is kept and only checked
    // against the name.
    if (t.Empty() && r.ok()) t = *r;
    if (!r.ok()) return util::Error::New("Unable to generate app rootfs file in given format. " + r.error().Text());
    // An .img name reads as ext2 but may hold any ext type. Requested ext4 with "rootfs.img"
    // differs from ext2, yet passes and stays ext4; ext4 with "rootfs.iso" is refused.
    if (t != *r && !(ExtFstypes().contains(t) && endsWith(*R, ".img"))) {
      return util::Error::New("Incompatible package type(" + t.String() + ") and rootfs(" + *R +
                              ") file extension in package.yaml");
    }
  }

  // An empty type is in neither set, so it falls through both blocks to the choice by app type.
  if (LayeredFstypes().contains(t)) {
    if (A.empty() || A == "docker") {
      log.Debugln("Generating Zarn package of type docker with layers as rootfs");
      setAppType(desc, "docker");
      return t;
    }
    logging::printError(withRootfsFormat(el, t), "PackageAttributeError", "Incompatible app.type and package fs type",
                        "");
    return util::Error::New("Incompatible app type and rootfs format specified");
  }
  if (FlatFstypes().contains(t)) {
    // lxc is accepted with a flat image only; the layered branch above refuses it.
    if (A == "lxc") {
      log.Debugln("Generating Zarn package, type = ", A);
      return t;
    }
    if (A.empty() || A == "docker") {
      log.Debugln("Generating Zarn docker package with a single layer");
      setAppType(desc, "docker");
      return t;
    }
    logging::printError(withRootfsFormat(el, t), "PackageAttributeError", "Incompatible app.type and rootfs format",
                        "");
    return util::Error::New("Incompatible app.type and rootfs format [" + t.String() + "]");
  }
  if (!t.Empty()) return util::Error::New("Unknown rootfs file extension, " + t.String());

  if (A.empty()) {
    log.Debugln("No app type specified.");
    auto docker = GetDockerRootfsType(cm);
    // An error that ends the command must not be taken for a device without Docker, which would
    // switch the package to lxc.
    if (!docker.ok() && logging::EndsCommand(docker.error())) return docker.error();
    if (!docker.ok()) {
      log.Warnln("Device is not capable of hosting docker type apps");
      log.Debugln("Generating Zarn LXC package");
      setAppType(desc, "lxc");
      // Within this function only this fallback flattens the target; a descriptor that already
      // says lxc keeps its list.
      TransformTargetInPkgDescription(d);
      return FstypeExt4();
    }
    setAppType(desc, "docker");
    return *docker;
  }
  if (A == "lxc") {
    log.Debugln("Generating Zarn LXC package");
    return FstypeExt4();
  }
  if (A == "docker") {
    log.Debugln("app type is docker. Retrieving ufs capability info");
    // With docker set explicitly, the device's answer affects only the log: the result is tar
    // either way, unless the error ends the command.
    auto docker = GetDockerRootfsType(cm);
    if (!docker.ok() && logging::EndsCommand(docker.error())) return docker.error();
    if (!docker.ok()) {
      log.Warnln("WARNING: Device doesn't support docker type Zarn packages");
      log.Debugln("Generating Zarn package of type docker with rootfs consisting of layers, anyway");
    }
    return FstypeTar();
  }
  logging::printError(el, "PackageAttributeError", "Unsupported app.type specified",
                      "Unknown type[" + A + "] specified. Unable to generate app package");
  return util::Error::New("Unknown app.type specified");
}

}  // namespace zarn::docker
