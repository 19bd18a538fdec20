/*
 * Builds a package from a project directory once the files its descriptor starts from are known to
 * be there. Package settles paths, signing material and the output name, then works from inside
 * the project, so plain names such as "package.yaml" mean project files from there on.
 * ValidateRootfs may first unpack an artifacts.tar.gz into the project; the UnpackedPackage it
 * hands back stays revocable until the build has succeeded, and only then is kept. The exclusion
 * list that checkOutputName may extend travels with the descriptor to the builder in GenerateArgs.
 */
#include "packaging/package_command.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/descriptor.hpp"
#include "packaging/layers_package.hpp"
#include "packaging/manifest.hpp"
#include "packaging/package.hpp"
#include "packaging/yaml_read.hpp"
#include "util/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"

namespace zarn::packaging {
namespace {

using util::Error;

bool isZarnFile(const std::string& name) {
  for (const auto& z : ZarnFiles())
    if (z == name) return true;
  return false;
}

// A quoted or !!str scalar, or a plain one that YAML reads as text: 5, true and 3.10 unquoted
// are numbers and booleans, not file names or types.
bool isText(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return true;
  // yaml-cpp tags a plain scalar "?". Another explicit tag, such as !!int, is not text, whatever
  // its characters look like.
  if (node.Tag() != "?") return false;
  auto v = ResolvePlainScalar(node.Scalar());
  return v.ok() && v->is_string();
}

// The name is looked up as written, so a relative one is found only while the project is the
// working directory.
Error checkRootfsFile(const YAML::Node& startup, const std::string& type) {
  YAML::Node rootfs = startup["rootfs"];
  if (!rootfs.IsDefined() || rootfs.IsNull()) return Error::New("Rootfs file is not mentioned in package.yaml");
  if (!isText(rootfs)) return Error::New("Malformed startup section, rootfs needs to be a string");
  std::string file = rootfs.Scalar();
  if (util::Exists(file)) return {};
  // For docker, layer_list.json may stand in for the rootfs file; for lxc the file itself must
  // exist.
  if (type == "docker" && util::Exists("layer_list.json")) return {};
  return Error::New("Rootfs file doesn't exist in the package directory: " + file);
}

// An empty list passes, since each entry is judged on its own and the first bad one ends the
// check.
Error checkDisks(const YAML::Node& startup) {
  YAML::Node disks = startup["disks"];
  if (!disks.IsDefined()) return Error::New("Startup section does not contain disks");
  if (!disks.IsSequence()) {
    return Error::New("Malformed startup section. Could not retrieve disks section from startup.");
  }
  for (const auto& d : disks) {
    if (!d.IsMap() || !d["file"].IsDefined() || !isText(d["file"])) {
      return Error::New("Malformed startup section, file needs to be a string");
    }
    std::string file = d["file"].Scalar();
    if (util::Exists(file)) continue;
    if (file.rfind("file://", 0) == 0 && file.size() > 7) continue;
    return Error::New("Startup file doesn't exist in the package directory: " + file);
  }
  return {};
}

// The output may replace only an earlier package of that name, which is then left out of the
// new one; a file that the package is made from is never overwritten.
Error checkOutputName(const std::string& name, const std::string& outName, const PackageDescriptor* desc,
                      std::vector<std::string>& excludeFiles) {
  // Without a name option the package gets the default name, and no test below applies.
  if (name.empty()) return {};
  // A name on the default exclusion list is already left out of the package, so the file that has
  // it is not examined.
  for (const auto& e : DefaultExcludeFiles())
    if (e == outName) return {};
  auto refuse = [&] {
    return Error::New("Invalid package name \"" + name + "\": " + outName +
                      " is an input of the package and would be overwritten");
  };
  if (isZarnFile(outName)) return refuse();
  // Null on the first of Package's two calls, when the descriptor has not been loaded yet.
  if (desc) {
    YAML::Node startup = desc->AppNode({"startup"});
    if (startup.IsMap()) {
      YAML::Node rootfs = startup["rootfs"];
      if (rootfs.IsScalar() && rootfs.Scalar() == outName) return refuse();
      YAML::Node disks = startup["disks"];
      if (disks.IsSequence()) {
        for (const auto& d : disks)
          if (d.IsMap() && d["file"].IsScalar() && d["file"].Scalar() == outName) return refuse();
      }
    }
  }
  struct stat st {};
  // lstat does not follow a link, so a link under the output name, like a folder, fails the
  // regular-file test below and is refused. If nothing is there, nothing can be overwritten.
  if (::lstat(outName.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return refuse();
  // An earlier package holds a descriptor member; read quietly, a failure only means "no".
  auto reader = util::TarReader::Open(outName);
  bool earlier = false;
  util::TarHeader h;
  // The search stops at the first descriptor member. An archive that ends, or fails to read,
  // before one turns up does not count as an earlier package, and the file is protected by the
  // refusal below.
  while (reader.ok() && !earlier) {
    auto more = (*reader)->Next(h);
    if (!more.ok() || !*more) break;
    earlier = h.name == "package.yaml" || h.name == "cartridge.yaml";
  }
  if (!earlier) return refuse();
  // Package runs this check twice with the same list, so the name may already be in it.
  if (std::find(excludeFiles.begin(), excludeFiles.end(), outName) == excludeFiles.end())
    excludeFiles.push_back(outName);
  return {};
}

// The descriptor and the files that its "startup" names.
Error checkRootfs(const std::string& sourceFolder, std::shared_ptr<PackageDescriptor>* loadedOut) {
  // Three outcomes are told apart below: a load error, no value for a cartridge, and a parsed
  // descriptor that may still carry its own parse error.
  auto loaded = GetPackageDescriptor(sourceFolder);
  std::shared_ptr<PackageDescriptor> descriptor = loaded && *loaded ? (*loaded)->descriptor : nullptr;
  // Set before the first return, so a caller never keeps an older pointer; it is null when nothing
  // was loaded or the project is a cartridge.
  if (loadedOut) *loadedOut = descriptor;
  if (!loaded) return loaded.error();
  if (!*loaded) return {};
  if ((*loaded)->err) return (*loaded)->err;
  const YAML::Node& app = descriptor->App;
  // An absent or null app section is let through here; only one of another shape, such as a list
  // or plain text, is malformed.
  if (app.IsDefined() && !app.IsNull() && !app.IsMap()) {
    return Error::New("Malformed app section in package descriptor file. Please check package.yaml");
  }
  YAML::Node type = descriptor->AppNode({"type"});
  if (type.IsDefined() && !type.IsNull() && !isText(type)) {
    return Error::New("Malformed app section, type needs to be a string. Please check package.yaml");
  }
  std::string t = descriptor->AppType();
  // Other types need no startup section, and nothing more is checked for them.
  if (t != "docker" && t != "lxc" && t != "vm") return {};
  YAML::Node startup = descriptor->AppNode({"startup"});
  if (!startup.IsDefined() || startup.IsNull())
    return Error::New("Package descriptor file is missing startup component");
  if (!startup.IsMap()) {
    return Error::New("Type Assertion failed for startup in package descriptor file. Please check package.yaml");
  }
  if (t == "vm") return checkDisks(startup);
  return checkRootfsFile(startup, t);
}

Error keepUnpacked(UnpackedPackage& unpacked) {
  Error err = unpacked.Keep();
  if (err) logging::Log().Debugln("Could not remove artifacts.tar.gz");
  return err;
}

}  // namespace

// Extraction comes first and the archive is put aside only when it succeeded. Any early return
// destroys u, and its cleanup then removes the members placed so far, so a failure leaves the
// project as it was found.
util::Result<std::unique_ptr<UnpackedPackage>> UnpackedPackage::Unpack(const std::string& dir) {
  std::unique_ptr<UnpackedPackage> u(new UnpackedPackage());
  // Absolute, because the take-back runs later, perhaps on a signal, and must not depend on the
  // working directory of that moment.
  u->dir_ = util::AbsPath(dir);
  if (u->dir_.empty()) u->dir_ = dir;
  u->archive_ = util::JoinPath(u->dir_, "artifacts.tar.gz");
  // Before the first member goes in, so that an ending signal takes back what is there.
  u->undo_.emplace([p = u.get()] { p->_takeBack(); });
  if (Error err = util::ExtractTarballAsNew(u->archive_, u->dir_, u->placed_)) return err;
  auto failed = [&u] {
    return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to put aside " + u->archive_);
  };
  util::TempName aside = util::TempName::FileBeside(u->archive_);
  if (!aside.ok()) return failed();
  int rc;
  {
    // The rename and its record in aside_ belong together, which is why the gate spans both: a
    // take-back between them would find aside_ empty and leave the archive under its temporary
    // name.
    util::SignalGate gate;
    rc = ::rename(u->archive_.c_str(), aside.path().c_str());
    if (rc == 0) {
      // The name holds the archive now: the take-back renames it back rather than removing it.
      u->aside_ = aside.path();
      aside.Done();
    }
  }
  if (rc != 0) {
    // The message is made before the unlink, which could change errno.
    Error err = failed();
    ::unlink(aside.path().c_str());
    return err;
  }
  return u;
}

// Called through undo_, the member declared last and so destroyed first, while the paths and
// placed_ still exist. What has been undone is cleared, so a second call does not repeat it; a
// failed rename leaves aside_ set.
void UnpackedPackage::_takeBack() {
  for (const auto& n : placed_) (void)util::RemoveAll(util::JoinPath(dir_, n));
  placed_.clear();
  if (!aside_.empty() && ::rename(aside_.c_str(), archive_.c_str()) == 0) aside_.clear();
}

util::Error UnpackedPackage::Keep() {
  // Dismissed before the archive is deleted: with the archive gone, taking the members back would
  // leave the project with neither. If the unlink fails, the members stay and the archive remains
  // under its temporary name.
  undo_->dismiss();
  if (aside_.empty() || ::unlink(aside_.c_str()) == 0) return {};
  return Error::New("remove " + archive_ + ": " + std::strerror(errno));
}

util::Error ValidateRootfs(const std::string& sourceFolder, std::shared_ptr<PackageDescriptor>* loadedOut,
                           std::unique_ptr<UnpackedPackage>* unpackedOut) {
  auto& log = logging::Log();
  std::unique_ptr<UnpackedPackage> unpacked;
  // Without an artifacts.tar.gz the project is checked as it lies, and unpacked stays null.
  if (util::Exists(util::JoinPath(sourceFolder, "artifacts.tar.gz"))) {
    DIR* d = ::opendir(sourceFolder.c_str());
    if (!d) {
      log.Debugln("Cannot read contents of the app directory");
      return Error::New("open " + sourceFolder + ": unable to read directory");
    }
    // Unpacking is allowed only when the folder holds nothing but the archive and package-level
    // files. One other entry suggests that the archive was extracted before, and mixing old files
    // with its members could not be told apart later.
    bool unmanaged = false;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == ".." || n == "artifacts.tar.gz" || isZarnFile(n)) continue;
      unmanaged = true;
    }
    ::closedir(d);
    if (unmanaged) {
      return Error::New(
          "Please remove artifacts.tar.gz if it is already extracted or extract it and remove unmanted files");
    }
    log.Debugln("Extracting contents of artifacts.tar.gz");
    auto u = UnpackedPackage::Unpack(sourceFolder);
    if (!u.ok()) {
      log.Debugln("Failed to untar artifacts.tar.gz");
      return u.error();
    }
    unpacked = std::move(*u);
  }
  // Runs after the unpacking because the rootfs or disk files may have been inside the archive. On
  // an error the local unpacked is destroyed, which reverses the extraction.
  if (Error err = checkRootfs(sourceFolder, loadedOut)) return err;
  if (unpackedOut) {
    *unpackedOut = std::move(unpacked);
  } else if (unpacked) {
    return keepUnpacked(*unpacked);
  }
  return {};
}

// Unlike the quiet search in checkOutputName, a read error is returned here instead of counting as
// "no". Reading ends at the first match, so damage further on goes unnoticed.
util::Result<bool> IsZarnPackage(const std::string& file) {
  auto r = util::TarReader::Open(file);
  if (!r.ok()) {
    logging::Log().Errorln(util::IsGzipName(file) ? "Error: while reading tarball " : "Failed to open the tarball",
                           util::IsGzipName(file) ? file : "");
    return r.error();
  }
  util::TarHeader h;
  for (;;) {
    auto more = (*r)->Next(h);
    if (!more.ok()) return more.error();
    if (!*more) return false;
    if (h.name == "package.yaml" || h.name == "cartridge.yaml") return true;
  }
}

util::Error Package(const PackageOptions& opts, config::ConfigManager& cfg) {
  auto& log = logging::Log();
  const std::string& dir = opts.projectDir;
  std::vector<std::string> excludeFiles = DefaultExcludeFiles();
  std::vector<std::string> excludeDirs = DefaultExcludeDirs();
  if (!util::Exists(dir)) {
    log.Debugln("Invalid source directory : ", dir);
    return Error::New("Invalid source directory " + dir);
  }
  const bool targz = opts.targz;
  const bool skipSigning = opts.skipSigning;
  const std::string& name = opts.name;
  std::string layers = opts.layersDir;
  std::string key = opts.rsaKey;
  std::string cert = opts.certificate;
  // Relative paths given by the user refer to the directory the command was started in, so layers,
  // key and certificate are all resolved before the change into the project.
  if (!layers.empty()) {
    std::string abs = util::AbsPath(layers);
    if (abs.empty()) return Error::New("Unable to get absolute path of " + layers);
    layers = abs;
  }
  if (!skipSigning) {
    key = util::AbsPath(key);
    cert = util::AbsPath(cert);
  }
  // From here on sv decides about signing; key and cert are only its input.
  SigningVars sv = GetPackageSigningVars(cfg, skipSigning, key, cert);

  if (Error err = CheckPackageName(name)) return err;
  std::string outName = PackageFileName(name, targz);

  auto cwd = util::WorkingDir::Save();
  if (!cwd.ok()) return cwd.error();
  if (Error err = cwd->Change(dir)) return err;

  // Checked before and after the root-file-system check, which may unpack files into the project.
  if (Error err = checkOutputName(name, outName, nullptr, excludeFiles)) return err;
  std::shared_ptr<PackageDescriptor> descriptor;
  // Taken back on every return before the package is built.
  std::unique_ptr<UnpackedPackage> unpacked;
  if (Error err = ValidateRootfs(".", &descriptor, &unpacked)) return err;
  // Only now is the descriptor known, so this pass can compare the output name with the rootfs and
  // disk names. It also sees files that the unpacking has just added.
  if (Error err = checkOutputName(name, outName, descriptor.get(), excludeFiles)) return err;

  GenerateArgs g;
  g.sourceFolder = ".";
  g.excludeFileList = excludeFiles;
  g.excludeDirList = excludeDirs;
  g.targz = targz;
  g.skipValidation = opts.skipValidation;
  g.rsakey = sv.key;
  g.cert = sv.cert;
  g.pkgName = name;
  g.descriptor = descriptor;
  util::Result<std::string> built = std::string();
  if (!layers.empty()) {
    built = GenerateZarnLayersPackage(g, layers);
  } else {
    // Re-signing needs both a key and a certificate, and comes before the build, which takes the
    // project's files as they are at that point. A layers package skips this step.
    if (util::Exists("envelope_package.tar.gz") && !sv.key.empty() && !sv.cert.empty()) {
      if (Error err = ResignEnvelopePkg(".", sv.key, sv.cert, descriptor)) {
        // Both paths return the same error; the debug line is left out for one that EndsCommand
        // recognises.
        if (logging::EndsCommand(err)) return err;
        log.Debugln("Failed to resign envelope package");
        return err;
      }
    }
    built = GenerateZarnPackage(g);
  }
  if (!built.ok()) return built.error();
  // Reached only after a successful build; each earlier return destroys unpacked and restores the
  // project. If the archive cannot be removed, the command reports an error although the package
  // exists.
  if (unpacked) {
    if (Error err = keepUnpacked(*unpacked)) return err;
  }
  log.Debug("Package generated at %s\n", *built);
  return {};
}

}  // namespace zarn::packaging
