#include "device/install.hpp"

#include <optional>

#include "device/api/requests.hpp"
#include "device/layered_install.hpp"
#include "device/operations.hpp"
#include "device/portal/resolve.hpp"
#include "docker/capabilities.hpp"
#include "docker/commands/docker_package.hpp"
#include "docker/descriptors/descriptor_gen.hpp"
#include "docker/descriptors/fstype.hpp"
#include "docker/descriptors/rootfs_name.hpp"
#include "docker/docker_client.hpp"
#include "docker/layered/layered_work.hpp"
#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/package.hpp"
#include "session/device_session.hpp"
#include "session/status.hpp"
#include "util/archive.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/format.hpp"

namespace zarn::device {
namespace {

bool endsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The application type of the descriptor. An "app" that is no mapping, or a "type" that is no
// text, is an error: neither can be read or written as the type.
util::Result<std::string> applicationType(const packaging::PackageDescriptor& desc) {
  const YAML::Node& app = desc.App;
  if (!app.IsDefined() || app.IsNull()) return std::string();
  if (!app.IsMap()) return util::Error::New("The app section of the package descriptor is not a mapping");
  YAML::Node type = desc.AppNode({"type"});
  if (type.IsDefined() && !type.IsNull() && !type.IsScalar()) {
    return util::Error::New("The app type in the package descriptor is not text");
  }
  return desc.AppType();
}

// A package whose descriptor names no root file system (a paas application's) has nothing the
// Docker packaging could make layers of: it goes to the device as it is.
bool namesNoRootfs(const packaging::PackageDescriptor& desc) {
  auto named = docker::ReadRootfsName(desc);
  return named.ok() && named->empty();
}

// What the descriptor is read from: for an archive its package.yaml, copied into the work folder
// (and no client); for an image the Docker client that inspects it.
util::Result<std::shared_ptr<docker::DockerClient>> stageDescriptorSource(config::ConfigManager& cfg, bool archive,
                                                                          const std::string& app) {
  if (archive) {
    auto yaml = util::ReadFileFromTarball(app, "package.yaml");
    if (!yaml) {
      logging::Log().Debugln("Unable to read package.yaml from input Zarn package");
      return yaml.error();
    }
    if (util::Error err = util::CreateAndWrite("package.yaml", *yaml)) {
      logging::Log().Debugln("Unable to write package.yaml to tmp dir");
      return err;
    }
    return std::shared_ptr<docker::DockerClient>();
  }
  auto made = docker::SetupDockerClient(cfg);
  if (!made) {
    logging::Log().Errorln("Unable to setup docker client");
    return made.error();
  }
  return *made;
}

// The descriptor loaded into d (read, or generated from the image through client) and the
// application type it names.
util::Result<std::string> loadDescriptorType(docker::CommandDescriptor& d, const docker::DockerClient* client,
                                             const std::string& app, bool merge) {
  if (util::Error err = docker::LoadCommandDescriptor(d, "", client, app, false, merge)) {
    if (logging::EndsCommand(err)) return err;
    logging::Log().Errorln("Unable to import/generate package descriptor file");
    return err;
  }
  auto type = applicationType(*d.desc);
  if (!type) logging::Log().Errorln(type.error().Text());
  return type;
}

// An LXC application needs nothing of the device's Docker support, so the device is not asked.
util::Result<docker::DockerTypeSupport> deviceSupportFor(config::ConfigManager& cfg, const std::string& type) {
  if (type == "lxc") return docker::DockerTypeSupport{};
  auto support = docker::IsDockerTypeSupported(cfg);
  if (!support && !logging::ShownWhenMade(support.error())) {
    logging::Log().Errorln("Unable to retrieve platform capabilities. Please check if the device is reachable");
  }
  return support;
}

// A descriptor that names no type takes the one the device can run.
void settleMissingType(docker::CommandDescriptor& d, std::string& type, bool dockerSupport) {
  type = dockerSupport ? "docker" : "lxc";
  if (d.desc->App.IsMap()) d.desc->SetAppText({"type"}, type);
  // An LXC application starts one command line, not the image's list: the packaging flattens a
  // generated target when it settles on "lxc" itself, and sees the type already set here.
  if (type == "lxc") docker::TransformTargetInPkgDescription(d);
}

// The Docker packaging of app into the work folder, its layers made when `layers` says so.
util::Error runInstallPackaging(config::ConfigManager& cfg, const InstallOptions& opts, const std::string& app,
                                bool layers, bool archive, docker::CommandDescriptor& d) {
  docker::DockerPackageOptions pkg;
  pkg.input = app;
  pkg.projectDir = ".";
  pkg.targz = opts.targz;
  pkg.merge = opts.merge;
  pkg.rsaKey = opts.rsaKey;
  pkg.certificate = opts.certificate;
  pkg.skipSigning = opts.skipSigning;
  pkg.skipValidation = false;
  pkg.layers = layers;
  if (util::Error err = docker::RunDockerPackage(pkg, cfg, d)) {
    if (logging::EndsCommand(err)) return err;
    logging::Log().Errorln(archive ? "Unable to generate Zarn layers"
                                   : "Unable to generate Zarn package from docker image");
    return err;
  }
  return {};
}

}  // namespace

bool HasArchiveEnding(const std::string& name) {
  return endsWith(name, ".tar") || endsWith(name, "tar.gz") || endsWith(name, "tgz");
}

PreparedInstall PrepareAppForInstallation(config::ConfigManager& cfg, const InstallOptions& opts,
                                          const std::string& tmpdir, docker::CommandDescriptor& d) {
  std::string app = opts.package.value_or(std::string());
  auto el = logging::Log().withFields({{"app", app}, {"source dir", tmpdir}});
  const bool archive = HasArchiveEnding(app);
  if (archive) app = util::AbsPath(app);
  PreparedInstall out;
  out.image = !archive;
  auto fail = [&out](util::Error err) {
    out.err = std::move(err);
    return out;
  };

  auto cwd = util::WorkingDir::Save();
  if (!cwd.ok()) {
    logging::printError(el, "OSFileSysOperError", "Failed to get current working directory", "");
    return fail(cwd.error());
  }
  // The work folder holds everything written below; one that cannot be entered stops here.
  if (util::Error err = cwd->Change(tmpdir)) {
    logging::printError(el, "OSFileSysOperError", "Failed to change directory", err.Text());
    return fail(std::move(err));
  }

  auto client = stageDescriptorSource(cfg, archive, app);
  if (!client) return fail(client.error());
  auto type = loadDescriptorType(d, client->get(), app, opts.merge);
  if (!type) return fail(type.error());
  auto supported = deviceSupportFor(cfg, *type);
  if (!supported) return fail(supported.error());
  const docker::DockerTypeSupport support = *supported;

  if (archive && (!support.ufsSupport || *type == "lxc" || *type == "vm" || namesNoRootfs(*d.desc))) {
    out.package = app;
    return out;
  }
  if (*type == "docker" && !support.dockerSupport) {
    // Refused, with no fallback.
    logging::Log().Errorln("Docker type apps are not supported on the device");
    out.image = true;
    return fail(util::Error::New("Unsupported app type in package descriptor file"));
  }
  if (type->empty()) settleMissingType(d, *type, support.dockerSupport);

  const bool layers = *type == "docker" && support.ufsSupport;
  if (util::Error err = runInstallPackaging(cfg, opts, app, layers, archive, d)) return fail(std::move(err));
  auto here = util::Getwd();
  if (!here) return fail(here.error());
  out.package = util::JoinPath(*here, std::string(packaging::DEFAULT_PACKAGE_NAME) + (opts.targz ? ".tar.gz" : ".tar"));
  if (support.ufsSupport) out.layersDir = util::JoinPath(*here, "zarn_layers");
  return out;
}

util::Error InstallAppOrService(config::ConfigManager& cfg, Kind kind, const InstallOptions& opts,
                                const std::function<void()>& sending) {
  auto context = ContextOf(cfg, kind);
  if (!opts.package) {
    return util::Error::New("Insufficient number of arguments. \n Both app name and app archive are required");
  }
  const std::string& id = opts.id;
  // The id goes in a header, not in the path: one that no path can name would make an object
  // that no other command can address.
  if (util::Error refused = session::CheckSegment(id)) return logging::ShowRefusal(refused);
  const std::string& package = *opts.package;
  if (HasArchiveEnding(package) && !util::Exists(package)) {
    logging::ShowRefusalLine(util::Sprintf("Specified archive %s not found!\n", package));
    return util::Error::New("Specified archive not found! : " + package);
  }
  session::KeptRefusal kept;
  if (opts.resolveDependencies) {
    // The resolution reads the descriptors that a package archive holds; an image has none to read.
    if (!HasArchiveEnding(package)) {
      logging::ShowRefusalLine(util::Sprintf(
          "Resolving dependencies needs a package archive (.tar, .tar.gz or .tgz), not the Docker image %s\n",
          package));
      return util::Error::New("Resolving dependencies needs a package archive : " + package);
    }
    portal::InstallResolveOptions resolve{id, package, opts.serviceSource, opts.payload, opts.serviceSourceGiven};
    // A dependency that the device refused leaves the install to go on; the refusal is the result.
    if (util::Error err = kept.Keep(portal::ResolveForInstall(cfg, resolve))) return err;
  }
  if (kind == Kind::Service) {
    if (sending) sending();
    return kept.Or(AppOrServiceInstallRequest(cfg, context.endPoint, package, id, context.msgString));
  }

  std::string tmpdir;
  // A folder made here goes on every way out: returns and an ending signal (the clean-up
  // registry).
  std::optional<logging::ScopedCleanup> madeHere;
  if (opts.workDir) {
    tmpdir = *opts.workDir;
  } else {
    auto cwd = util::Getwd();
    auto made = cwd.ok() ? docker::MakeStampedDir(*cwd, 0777) : util::Result<util::TempName>(cwd.error());
    if (!made) {
      logging::Log().Errorln("Failed to create temporary directory");
      return made.error();
    }
    tmpdir = made->path();
    // Nothing could report a failed removal on these paths.
    madeHere.emplace([tmpdir] { (void)util::RemoveAll(tmpdir); });
  }

  docker::CommandDescriptor descriptor;
  const logging::Logger::Position beforePreparation = logging::Log().Here();
  PreparedInstall prepared = PrepareAppForInstallation(cfg, opts, tmpdir, descriptor);
  // An archive whose preparation went wrong is installed unchanged: what went wrong on the way
  // tells that its layers were not made, not that the install failed.
  if (HasArchiveEnding(package) && (!prepared.err || (!prepared.image && !logging::EndsCommand(prepared.err)))) {
    logging::Log().TurnErrorsIntoWarnings(beforePreparation);
  }
  std::string upload = package;
  if (prepared.err) {
    // A refusal or an unexpected failure of the packaging ends the command: no fallback upload.
    if (logging::EndsCommand(prepared.err)) return std::move(prepared.err);
    if (prepared.image) {
      logging::Log().Errorln("Unable to generate Zarn package to perform app installation");
      return std::move(prepared.err);
    }
    logging::Log().Debugln("Ignoring the earlier error and trying to install the input app package");
  } else if (!prepared.layersDir.empty()) {
    if (sending) sending();
    return kept.Or(installAppAsLayers(cfg, kind, id, prepared.package, prepared.layersDir));
  } else if (prepared.image) {
    upload = prepared.package;
  }
  if (sending) sending();
  return kept.Or(AppOrServiceInstallRequest(cfg, context.endPoint, upload, id, context.msgString));
}

}  // namespace zarn::device
