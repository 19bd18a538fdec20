#include "packaging/package_command.hpp"

#include <dirent.h>

#include <memory>

#include "dispatch/command_map.hpp"
#include "logging/logger.hpp"
#include "packaging/descriptor.hpp"
#include "packaging/layers_package.hpp"
#include "packaging/manifest.hpp"
#include "packaging/package.hpp"
#include "util/archive.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"

namespace zarn::packaging {
namespace {

using util::Error;

bool isZarnFile(const std::string& name) {
  for (const auto& z : zarnFiles())
    if (z == name) return true;
  return false;
}

Error checkRootfsFile(const YAML::Node& startup, const std::string& type) {
  YAML::Node rootfs = startup["rootfs"];
  if (!rootfs.IsDefined() || rootfs.IsNull()) return Error::New("Rootfs file is not mentioned in package.yaml");
  if (!rootfs.IsScalar()) return Error::New("Malformed startup section, rootfs needs to be a string");
  std::string file = rootfs.Scalar();
  if (util::Exists(file)) return {};
  if (type == "docker" && util::Exists("layer_list.json")) return {};
  return Error::New("Rootfs file doesn't exist in the package directory: " + file);
}

Error checkDisks(const YAML::Node& startup) {
  YAML::Node disks = startup["disks"];
  if (!disks.IsDefined()) return Error::New("Startup section does not contain disks");
  if (!disks.IsSequence()) {
    return Error::New("Malformed startup section. Could not retrieve disks section from startup.");
  }
  for (const auto& d : disks) {
    if (!d.IsMap() || !d["file"].IsDefined() || !d["file"].IsScalar() || d["file"].IsNull()) {
      return Error::New("Malformed startup section, file needs to be a string");
    }
    std::string file = d["file"].Scalar();
    if (util::Exists(file)) continue;
    if (file.rfind("file://", 0) == 0 && file.size() > 7) continue;
    return Error::New("Startup file doesn't exist in the package directory: " + file);
  }
  return {};
}

}  // namespace

util::Error validateRootfs(const std::string& sourceFolder) {
  auto& log = logging::Log();
  if (util::Exists(util::JoinPath(sourceFolder, "artifacts.tar.gz"))) {
    DIR* d = ::opendir(sourceFolder.c_str());
    if (!d) {
      log.Debugln("Cannot read contents of the app directory");
      return Error::New("open " + sourceFolder + ": unable to read directory");
    }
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
    std::string inner = util::JoinPath(sourceFolder, "artifacts.tar.gz");
    if (Error err = util::extractTarball(inner, sourceFolder)) {
      log.Debugln("Failed to untar artifacts.tar.gz");
      return err;
    }
    if (Error err = util::RemoveAll(inner)) {
      log.Debugln("Could not remove artifacts.tar.gz");
      return err;
    }
  }
  pkgDesc().reset();
  auto loaded = getPackageDescriptor(sourceFolder);
  if (loaded.err) return loaded.err;
  if (!loaded.descriptor) return {};
  const YAML::Node& app = loaded.descriptor->App;
  if (app.IsDefined() && !app.IsNull() && !app.IsMap()) {
    return Error::New("Malformed app section in package descriptor file. Please check package.yaml");
  }
  YAML::Node type = loaded.descriptor->AppNode({"type"});
  if (type.IsDefined() && !type.IsNull() && !type.IsScalar()) {
    return Error::New("Malformed app section, type needs to be a string. Please check package.yaml");
  }
  std::string t = loaded.descriptor->AppType();
  if (t != "docker" && t != "lxc" && t != "vm") return {};
  YAML::Node startup = loaded.descriptor->AppNode({"startup"});
  if (!startup.IsDefined() || startup.IsNull())
    return Error::New("Package descriptor file is missing startup component");
  if (!startup.IsMap()) {
    return Error::New("Type Assertion failed for startup in package descriptor file. Please check package.yaml");
  }
  if (t == "vm") return checkDisks(startup);
  return checkRootfsFile(startup, t);
}

util::Result<bool> isZarnPackage(const std::string& file) {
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

util::Error Package(dispatch::CommandContext& ctx, config::ConfigManager& cfg, const std::vector<std::string>& args,
                    const std::string&) {
  auto& log = logging::Log();
  std::string dir = args.empty() ? std::string() : args[0];
  std::vector<std::string> excludeFiles = DefaultExcludeFiles();
  std::vector<std::string> excludeDirs = DefaultExcludeDirs();
  if (!util::Exists(dir)) {
    log.Debugln("Invalid source directory : ", dir);
    return Error::New("Invalid source directory " + dir);
  }
  bool targz = ctx.Bool("use-targz");
  bool skipValidation = ctx.Bool("skip-schema-validation");
  std::string layers = ctx.String("layers");
  std::string key = ctx.String("rsa-key");
  std::string cert = ctx.String("certificate");
  bool skipSigning = ctx.Bool("skip-signing");
  std::string name = ctx.String("name");
  if (!layers.empty()) {
    std::string abs = util::absPath(layers);
    if (abs.empty()) return Error::New("Unable to get absolute path of " + layers);
    layers = abs;
  }
  if (!skipSigning) {
    key = util::absPath(key);
    cert = util::absPath(cert);
  }
  SigningVars sv = getPackageSigningVars(cfg, skipSigning, key, cert);

  auto cwd = util::Getwd();
  if (!cwd.ok()) return cwd.error();
  if (Error err = util::Chdir(dir)) return err;
  logging::ScopedCleanup restore([wd = *cwd] { util::Chdir(wd); });

  if (Error err = validateRootfs(".")) return err;

  GenerateArgs g;
  g.sourceFolder = ".";
  g.excludeFileList = excludeFiles;
  g.excludeDirList = excludeDirs;
  g.targz = targz;
  g.skipValidation = skipValidation;
  g.rsakey = sv.key;
  g.cert = sv.cert;
  g.pkgName = name;
  util::Result<std::string> built = std::string();
  if (!layers.empty()) {
    built = GenerateZarnLayersPackage(g, layers);
  } else {
    if (util::Exists("envelope_package.tar.gz") && !sv.key.empty() && !sv.cert.empty()) {
      if (Error err = resignEnvelopePkg(".", sv.key, sv.cert)) {
        log.Debugln("Failed to resign envelope package");
        return err;
      }
    }
    built = GenerateZarnPackage(g);
  }
  if (!built.ok()) return built.error();
  log.Debug("Package generated at %s\n", *built);
  return {};
}

}  // namespace zarn::packaging
