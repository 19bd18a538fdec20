/*
 * Turns a daemon image, a saved or exported archive, or an existing package into a new package
 * inside a project directory. RunDockerPackage checks the options, brings an outside archive into
 * the project and makes that directory current. It then either hands over to the layers packaging
 * and returns, or obtains one root-file-system file, completes the descriptor and builds the
 * package from both. An Undo record, shared with a scoped clean-up, collects the paths of
 * temporary files as the run goes, so each step that makes or renames a file has to keep it up to
 * date.
 */
#include "docker/docker_package.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "config/config_manager.hpp"
#include "docker/docker_client.hpp"
#include "docker/emulation.hpp"
#include "docker/flat_rootfs.hpp"
#include "docker/fstype.hpp"
#include "docker/descriptor_gen.hpp"
#include "docker/layered_packaging.hpp"
#include "docker/linked_layers.hpp"
#include "docker/rootfs_name.hpp"
#include "logging/logger.hpp"
#include "packaging/descriptor.hpp"
#include "packaging/manifest.hpp"
#include "packaging/package.hpp"
#include "packaging/package_command.hpp"
#include "util/archive.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/format.hpp"

namespace zarn::docker {
namespace {

using util::Error;

// Both the file's name in the project and the entry looked for in an input package.
constexpr const char* ENVELOPE = "envelope_package.tar.gz";

// What a run changed in the project for its own use, undone on every way out (the clean-up
// registry runs it on a fatal exit or an ending signal too). Paths are absolute, so the undo
// does not depend on the working directory it runs in.
struct Undo {
  std::string envelope;     // a built or re-used envelope package
  std::string rootfs;       // a root-file-system file this run made
  std::string renamedFrom;  // the archive's working file, renamed to renamedTo
  std::string renamedTo;
  std::string workingCopy;  // the copy of an archive from outside the project

  // Resetting the record at the end makes a second call do nothing.
  void run() {
    if (!envelope.empty()) (void)::unlink(envelope.c_str());
    if (!rootfs.empty()) (void)::unlink(rootfs.c_str());
    // The renaming is reversed before the working copy is deleted, because a copied archive has
    // the same path in renamedFrom and workingCopy. In the other order the unlink would miss and
    // the copy would stay behind.
    if (!renamedFrom.empty()) (void)util::moveFile(renamedTo, renamedFrom);
    if (!workingCopy.empty()) (void)::unlink(workingCopy.c_str());
    *this = Undo{};
  }
};

bool lexists(const std::string& path) {
  // lstat does not follow links, so a dangling link also counts as something that is there.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string realDir(const std::string& dir) {
  char buf[PATH_MAX];
  // An empty text stands for a folder that could not be resolved.
  return ::realpath(dir.c_str(), buf) ? std::string(buf) : std::string();
}

// The archive lies in the project itself (a link there is no archive of the project).
bool inProject(const std::string& archive, const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  // Only the folders are resolved, so "./app.tar" and "/work/app.tar" compare as equal when /work
  // is current. The test for an empty result keeps two failed lookups from counting as the same
  // folder.
  std::string a = realDir(util::DirName(archive)), b = realDir(util::DirName(target));
  return !a.empty() && a == b && util::BaseName(archive) == util::BaseName(target);
}

// The working-copy rule: an archive outside the project is copied into it; nothing there is
// replaced and the user's archive is only read.
Error bringIntoProject(const std::shared_ptr<logging::Element>& el, const std::string& arg, const std::string& image,
                       const std::string& project, Undo& undo) {
  std::string target = util::JoinPath(project, util::BaseName(image));
  if (inProject(image, target)) return {};
  std::string message = "Unable to copy input tar file  " + arg;
  // Something else already has the archive's name in the project, possibly a link, so the run
  // stops instead of replacing it.
  if (lexists(target)) {
    logging::printError(el, "FileCopyError", message, "");
    return Error::New(message);
  }
  // Noted before the copy starts, so that a signal in the middle of it still removes the partial
  // file.
  undo.workingCopy = target;
  if (Error err = util::CopyFile(image, target)) {
    undo.workingCopy.clear();
    logging::printError(el, "FileCopyError", message, "");
    return err;
  }
  return {};
}

}  // namespace

Error DockerPackage(const DockerPackageOptions& opts, config::ConfigManager& cfg) {
  // This descriptor lives only for the call; a caller who wants the result uses RunDockerPackage
  // directly.
  CommandDescriptor d;
  return RunDockerPackage(opts, cfg, d);
}

Error RunDockerPackage(const DockerPackageOptions& opts, config::ConfigManager& cfg, CommandDescriptor& d) {
  auto& log = logging::Log();
  log.Debugln("Timestamp at DockerPackage start:", util::NowMillis());
  const std::string& arg = opts.input;
  const std::string& projectDir = opts.projectDir;
  std::vector<std::string> excludeFiles = packaging::DefaultExcludeFiles();
  std::vector<std::string> excludeDirs = packaging::DefaultExcludeDirs();
  auto el = log.withFields({{"source directory", projectDir}, {"Docker image", arg}});
  if (!util::Exists(projectDir)) {
    logging::printError(el, "FileNotFoundError", "Invalid source directory", "");
    return Error::New("Invalid source directory, " + projectDir);
  }

  const std::string& packageType = opts.packageType;
  const bool targz = opts.targz;
  const bool skipValidation = opts.skipValidation;
  const bool skipEnvelope = opts.skipEnvelope;
  const bool skipCompression = opts.skipCompression;
  const bool noCopy = opts.noCopy;
  const bool isDockerExport = opts.dockerExport;
  const bool merge = opts.merge;
  const double headroom = opts.headroom;
  const bool layers = opts.layers;
  std::string key = opts.rsaKey;
  std::string cert = opts.certificate;
  const bool skipSigning = opts.skipSigning;
  const std::string& name = opts.name;

  fstype packType;
  // An empty type is no error: packType stays as constructed, and getPackageFstype settles the
  // type later with the help of the configuration and the descriptor.
  if (!packageType.empty()) {
    auto t = getFstype(packageType);
    if (!t.ok()) {
      log.Errorln(t.error());
      return Error::New("Please enter a valid package type (" + AllFstypesText() + ")");
    }
    packType = *t;
  }
  if (Error err = packaging::CheckPackageName(name)) return err;
  if (!skipSigning) {
    // The key paths are made absolute while the caller's working directory is still current; after
    // the change below, relative ones would point into the project.
    key = util::absPath(key);
    cert = util::absPath(cert);
  }

  LayersOptions layered;
  layered.targz = targz;
  layered.merge = merge;
  layered.skipValidation = skipValidation;
  layered.rsaKey = key;
  layered.certificate = cert;
  layered.skipSigning = skipSigning;
  layered.name = name;
  layered.labels = opts.labels;

  auto cwd = util::WorkingDir::Save();
  if (!cwd.ok()) {
    logging::printError(el, "OSFileSysOperError", "Failed to get current working directory", cwd.error().Text());
    return cwd.error();
  }
  const std::string project = util::absPath(projectDir);
  auto undo = std::make_shared<Undo>();
  // Registered before the first file is made. The lambda shares ownership of the record, so the
  // paths filled in later are seen by the clean-up.
  logging::ScopedCleanup undoOnReturn([undo] { undo->run(); });
  auto inProjectDir = [&](const std::string& file) { return util::JoinPath(project, file); };
  // Noted before the run can write a package.yaml itself. Later it decides whether a failed run
  // may delete that file.
  const bool userYaml = lexists(inProjectDir("package.yaml"));

  const bool skipDockerExport = IsImageArchiveName(arg);
  bool isZarnPkg = false;
  // image is where the input is read from, and imageName is what it is called inside the project.
  // For "/data/app.tar" they become that path and "app.tar"; for a daemon image both stay as
  // given.
  std::string image = arg, imageName = arg;
  if (skipDockerExport) {
    if (!util::Exists(arg)) {
      logging::printError(el, "FileNotFoundError", "Tarball " + arg + " not found", "");
      return Error::New("File " + arg + " not found");
    }
    image = util::absPath(arg);
    imageName = util::BaseName(image);
    auto zarn = packaging::isZarnPackage(arg);
    if (!zarn.ok()) {
      log.Errorln("Unable to determine if input tar file is an Zarn package");
      return zarn.error();
    }
    isZarnPkg = *zarn;
    if (isZarnPkg) {
      // The name made from an empty package name is tested too, since the layers branch can write
      // a file of that name. An input that lies at either output path is refused before anything
      // is extracted.
      for (const std::string& out : {packaging::PackageFileName(name, targz), packaging::PackageFileName("", targz)}) {
        if (util::CleanPath(image) == inProjectDir(out)) {
          return Error::New("The package " + out + " made in " + projectDir + " would replace the input package " +
                            arg + "; give another \"name\" or project directory");
        }
      }
      log.Debugln("Extracting input Zarn package");
      if (Error err = extractFilesFromZarnPackage(d, arg, projectDir)) {
        log.Errorln("Error: Unable to generate Zarn layers from provided Zarn package");
        return err;
      }
      // The extracted root file system is the run's own, whatever way the run ends.
      if (d.desc) {
        // A name that cannot be read is passed over here; outside the layers branch it is read
        // again below, where the error ends the run.
        auto rootfs = ReadRootfsName(*d.desc, project);
        if (rootfs.ok() && !rootfs->empty()) undo->rootfs = inProjectDir(*rootfs);
      }
      // The input package may lie in the project itself and must not be packed into the new one.
      excludeFiles.push_back(imageName);
    } else if (isDockerExport) {
      if (Error err = bringIntoProject(el, arg, image, project, *undo)) return err;
      // An archive from docker export holds a file system but no image configuration, so the
      // project has to supply the descriptor.
      if (!util::Exists(inProjectDir("package.yaml"))) {
        el->Context["file"] = "package.yaml";
        logging::printError(el, "FileNotFoundError", "Failed to find package.yaml in source directory", "");
        log.Errorln("Please provide package.yaml when docker-export option is used");
        return Error::New("Failed to find package.yaml in source directory");
      }
    } else {
      if (Error err = bringIntoProject(el, arg, image, project, *undo)) return err;
    }
  }

  // From here on bare names such as imageName and rootfsFile mean files in the project.
  if (Error err = cwd->Change(projectDir)) return err;

  if (layers) {
    packaging::SigningVars sv = packaging::getPackageSigningVars(cfg, skipSigning, key, cert);
    bool reused = false;
    // With neither key nor certificate to sign with, the envelope that came with the input package
    // is carried over.
    if (sv.key.empty() && sv.cert.empty() && isZarnPkg) {
      auto found = util::containsFile(image, ENVELOPE);
      if (found.ok() && *found) {
        // The path is recorded before extraction so that a partial file is removed too. A failed
        // extraction is not fatal: the run goes on without the old envelope.
        undo->envelope = inProjectDir(ENVELOPE);
        if (util::extractFilefromTarball(image, ENVELOPE)) {
          log.Debugln("Unable to extract envelope package from input Zarn package");
          (void)::unlink(undo->envelope.c_str());
          undo->envelope.clear();
        } else {
          reused = true;
        }
      }
    }
    auto layersDir = packageDockerLayers(layered, cfg, d, imageName, skipDockerExport, isZarnPkg);
    if (!layersDir.ok()) {
      log.Errorln("Error while packaging docker layers");
      return layersDir.error();
    }
    // This waits until the layers are packaged. The envelope is already a .tar.gz, so that form
    // needs only a move, after which the undo finds nothing left to delete; the other form goes
    // through CopyTarball.
    if (reused) {
      if (targz) {
        if (Error err = util::moveFile(ENVELOPE, packaging::PackageFileName("", true))) return err;
      } else {
        if (Error err = util::CopyTarball(ENVELOPE, packaging::PackageFileName("", false))) return err;
      }
    }
    return {};
  }

  auto client = setupDockerClient(cfg);
  // An archive can be packaged without a daemon, so a failed setup then just leaves dkcli null.
  if (!client.ok() && !skipDockerExport) {
    log.Errorln("Unable to setup docker client");
    return client.error();
  }
  const DockerClient* dkcli = client.ok() ? client->get() : nullptr;

  if (Error err = importPackageDescriptorInfo(d, opts.labels, dkcli, imageName, skipValidation, merge)) {
    log.Errorln("Unable to import or generate package descriptor info");
    return err;
  }
  auto typed = getPackageFstype(packType, cfg, d);
  if (!typed.ok()) return typed.error();
  const fstype t = *typed;
  // An empty name is allowed here; each branch below then picks its own through nameRootfs.
  auto named = ReadRootfsName(*d.desc);
  if (!named.ok()) return named.error();
  std::string rootfsFile = *named;
  bool rootfsChosen = false;
  // The name is checked before anything is stored, so a rejected one changes neither the variable
  // nor the descriptor. rootfsChosen records that the descriptor now differs from what was loaded.
  auto nameRootfs = [&](const std::string& file) -> Error {
    if (Error err = CheckRootfsName(file)) return err;
    rootfsChosen = true;
    rootfsFile = file;
    d.desc->SetAppText({"startup", "rootfs"}, rootfsFile);
    return {};
  };

  bool created = false;
  if (layeredFstypes().contains(t)) {
    if (isZarnPkg) {
      // The file the package brought; nothing to save or move.
    } else if (skipDockerExport) {
      if (rootfsFile.empty()) {
        if (Error err = nameRootfs(imageName)) return err;
      }
      // With "app.tar" as input and "rootfs.tar" in the descriptor, the file is renamed for the
      // run and the undo gives it back its name. If the name was just taken from the archive, both
      // are equal and nothing moves.
      if (!isDockerExport && rootfsFile != imageName) {
        log.Debugln("renaming " + imageName + " to " + rootfsFile);
        // Both names are set before the move, so an interruption right after it can still be
        // reversed; a failed move clears them.
        undo->renamedFrom = inProjectDir(imageName);
        undo->renamedTo = inProjectDir(rootfsFile);
        if (Error err = util::moveFile(imageName, rootfsFile)) {
          undo->renamedFrom.clear();
          el->Context["target file"] = rootfsFile;
          el->Context["source file"] = imageName;
          logging::printError(el, "FileCopyError", "Failed to move files", "");
          return err;
        }
      }
    } else {
      if (rootfsFile.empty()) {
        if (Error err = nameRootfs("rootfs.tar")) return err;
      }
      // The saved image goes with the run from the moment it is in place; a file of that name
      // that the user had stays until then.
      if (!lexists(inProjectDir(rootfsFile))) undo->rootfs = inProjectDir(rootfsFile);
      if (Error err = GetDockerImage(dkcli, imageName, rootfsFile)) {
        logging::printError(el, "DockerClientError", "Unable to retrieve docker image", "");
        return err;
      }
      // Now the file holds the saved image even if one of that name existed before, so it is
      // marked for removal in either case.
      undo->rootfs = inProjectDir(rootfsFile);
      created = true;
    }
    log.Debugln("Replacing symbolically linked layers in docker rootfs, if any");
    // This step and the next work on rootfsFile itself, which is why an archive from outside was
    // copied first.
    if (Error err = dockerImageWithNoSymLinkedLayers(rootfsFile)) {
      log.Errorln("Error encountered while rewriting symbolically linked layers in the  docker image, ", err);
      return err;
    }
    log.Debugln("Removing emulation layers in docker rootfs, if any");
    if (Error err = RemoveEmulationLayers(rootfsFile)) {
      log.Errorln("Error processing docker image, ", err);
      return err;
    }
  }
  if (flatFstypes().contains(t)) {
    // Flat types are built from a container's file system, which a daemon image or an export
    // archive can give; any other archive is turned down here.
    if (skipDockerExport && !isDockerExport) {
      logging::printError(el, "DockerClientError", "Not a valid docker image", "");
      return Error::New("A valid docker image is required to generate an Zarn package with rootfs file format " +
                        t.String());
    }
    if (rootfsFile.empty()) {
      // For ext4 the file is called "rootfs.ext4".
      if (Error err = nameRootfs("rootfs." + t.String())) return err;
    }
    if (Error err = getFlatRootfs(dkcli, imageName, t.String(), rootfsFile, headroom, skipDockerExport)) {
      log.Errorln("Error while exporting docker image and creating rootfs image");
      return err;
    }
    created = true;
  }
  // A file made by this run or brought by the input package is temporary. The user's own archive
  // is not listed here; the renaming and the working copy have their own entries.
  if (created || isZarnPkg) undo->rootfs = inProjectDir(rootfsFile);

  if (Error err = GeneratePackageMetadata(d, rootfsFile, image, merge)) {
    log.Errorln("Error generating package meta data");
    // Only a package.yaml that was absent at the start is deleted; the user's own stays.
    if (!userYaml) (void)::unlink(inProjectDir("package.yaml").c_str());
    return err;
  }
  packaging::SigningVars sv = packaging::getPackageSigningVars(cfg, skipSigning, key, cert);
  if (t == TAR && !skipEnvelope) {
    // Set before generation, so a half-written envelope goes as well.
    undo->envelope = inProjectDir(ENVELOPE);
    if (Error err = GenerateEnvelopePackage(skipSigning, cfg, d, ".", rootfsFile, sv.key, sv.cert)) {
      log.Errorln("Unable to generate envelope package");
      return err;
    }
  }

  packaging::GenerateArgs g;
  g.sourceFolder = ".";
  g.includeFileList = {rootfsFile};
  g.excludeFileList = excludeFiles;
  g.excludeDirList = excludeDirs;
  g.targz = targz;
  // Fixed to true whatever the caller asked; the caller's choice was already passed to
  // importPackageDescriptorInfo.
  g.skipValidation = true;
  g.rsakey = sv.key;
  g.cert = sv.cert;
  g.pkgName = name;
  g.skipArtifactsCompression = skipCompression;
  g.noCopy = noCopy;
  g.descriptor = d.desc;
  // The project's own descriptor is rewritten only when merging; the package's must still name
  // the root file system that the run chose for it.
  if (rootfsChosen && !merge && userYaml) {
    auto text = packaging::WriteDescriptorYaml(*d.desc);
    if (!text.ok()) return text.error();
    g.descriptorText = *text;
  }
  // The root file system and the envelope must still be in place here. They are deleted only when
  // undoOnReturn runs, after the package is built.
  auto built = packaging::GenerateZarnPackage(g);
  if (!built.ok()) return built.error();
  log.Debug("Package docker image %s at %s\n", image, *built);
  return {};
}

}  // namespace zarn::docker
