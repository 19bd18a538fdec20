/*
 * Fills scratch folders with the inputs of a package and hands them to GenerateZarnPackage, for a
 * project's layers package and for its envelope package. Both functions take the same path: stage
 * the files, bring in the descriptor through CopyRootEntryFromProject, build with validation
 * switched off, then copy the built archive into the project folder. Nothing is written to the
 * project before that last copy, so an earlier failure leaves its archives as they were. Each
 * scratch folder gets a ScopedCleanup as soon as it exists, which covers the early returns.
 */
#include "packaging/layers_package.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/yaml_read.hpp"
#include "util/archive.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"

namespace zarn::packaging {
using util::Error;

util::Result<std::string> GenerateZarnLayersPackage(GenerateArgs a, const std::string& layersDir) {
  auto& log = logging::Log();
  // AbsPath can come back empty; the folder is then used as the caller gave it.
  std::string source = util::AbsPath(a.sourceFolder);
  if (source.empty()) source = a.sourceFolder;
  // The project is validated here because the inner build sees only the staging folder and runs
  // with skipValidation set.
  if (Error err = ValidateDirectory(source, a.skipValidation)) {
    // An error that ends the command goes up unchanged. Others are printed here and returned as a
    // refusal.
    if (logging::EndsCommand(err)) return err;
    log.Errorln("Error: in validating the project directory.");
    return logging::Refuse(util::Sprintln(err), logging::ShownAs::ElementMade);
  }
  auto el = log.withFields({{"project directory", source},
                            {"layersDir", layersDir},
                            {"Include file list", a.includeFileList},
                            {"Exclude file list", a.excludeFileList},
                            {"skipValidation", a.skipValidation}});
  auto staging = util::MakeTempDir("zarn-layers-");
  if (!staging.ok()) {
    logging::printError(el, "FileCreateError", "Failed to create temporary directory", staging.error().Text());
    return staging.error();
  }
  // A leftover scratch folder does not change the result.
  logging::ScopedCleanup removeStaging([dir = staging->path()] { (void)util::RemoveAll(dir); });
  // The result is a name relative to source: the copy loop joins it to source again.
  auto desc = GetDescriptorFileName(source);
  if (!desc.ok()) {
    logging::printError(el, "FileNotFoundError", "Failed to find package descriptor file", desc.error().Text());
    return logging::Refuse(util::Sprintln(desc.error()), logging::ShownAs::ElementMade);
  }

  // One entry to stage. folder chooses between CopyFolder and CopyFile, but only for entries
  // outside fromProject. contextKey, code and message serve the error report alone.
  struct Item {
    std::string from;
    bool folder;
    bool required;
    std::string contextKey, code, message;
  };
  // The package-root files and .metadata come from the project under the rule of the package
  // root's files, so that a link there never brings in a file from elsewhere.
  const std::vector<std::string> fromProject = {*desc, "package_config.ini", ".package.metadata", "package.cert",
                                                ".metadata"};
  // Where a name is looked up depends on fromProject: entries listed there are joined to source,
  // while "docker_metadata" is used as it stands, relative to the current directory, and the layer
  // list comes from layersDir. A new package-root file must therefore be added to both lists.
  std::vector<Item> items = {
      {*desc, false, true, "package descriptor file", "FileCopyError", "Failed to copy package descriptor file"},
      {"package_config.ini", false, false, "package config file", "FileCopyError",
       "Failed to copy package config file"},
      {".package.metadata", false, false, "package metadata file", "FileCopyError",
       "Failed to copy package metadata file"},
      {util::JoinPath(layersDir, "layer_list.json"), false, true, "layer list file", "FileCopyError",
       "Failed to copy layer list file"},
      {"docker_metadata", true, false, "docker_metadata folder", "FileCopyError", "Failed to copy docker_metadata dir"},
      {"package.cert", false, false, "Pregenerated package cert file", "FileRenameError",
       "Failed to copy package cert file"},
      {".metadata", true, false, "metadata dir", "FileCopyError", "Failed to copy .metadata dir"},
  };
  for (const auto& it : items) {
    // A certificate that is present is still left out unless the caller asked for it.
    if (it.from == "package.cert" && !a.includeCertFile) continue;
    const bool root = std::find(fromProject.begin(), fromProject.end(), it.from) != fromProject.end();
    struct stat st {};
    // A link that leads nowhere is there, and refused as such.
    const bool present = root ? ::lstat(util::JoinPath(source, it.from).c_str(), &st) == 0 : util::Exists(it.from);
    // A missing required entry is not skipped: the copy is tried, and its error becomes the
    // report.
    if (!it.required && !present) continue;
    // Only the base name is kept, so layersDir's "layer_list.json" lands at the top of the staging
    // folder.
    std::string to = util::JoinPath(staging->path(), util::BaseName(it.from));
    Error err = root        ? CopyRootEntryFromProject(source, it.from, to)
                : it.folder ? util::CopyFolder(it.from, to, {})
                            : util::CopyFile(it.from, to);
    if (err) {
      el->Context[it.contextKey] = it.from;
      logging::printError(el, it.code, it.message, err.Text());
      return logging::Refuse(util::Sprintln(err), logging::ShownAs::ElementMade);
    }
  }

  std::string stem = a.pkgName.empty() ? std::string(DEFAULT_PACKAGE_NAME) : a.pkgName;
  // The copy keeps the caller's remaining settings, such as targz and the signing files. The
  // fields that described the project are redirected to the staging folder, and compression and
  // copying are forced on whatever the caller passed.
  GenerateArgs inner = a;
  inner.sourceFolder = staging->path();
  inner.tmpDir.clear();
  inner.skipValidation = true;
  inner.pkgName = stem;
  inner.skipArtifactsCompression = false;
  inner.noCopy = false;
  auto built = GenerateZarnPackage(inner);
  if (!built.ok()) {
    if (logging::EndsCommand(built.error())) return built.error();
    return logging::Refuse(util::Sprintln("Error: Failed to generate Zarn package from layers"),
                           logging::ShownAs::ElementMade);
  }
  // The name comes from the same stem and targz flag that the inner build received; the folder is
  // the project, not the staging folder.
  std::string target = util::JoinPath(source, PackageFileName(stem, a.targz));
  if (Error err = util::CopyFile(*built, target)) {
    el->Context["soure file"] = *built;
    el->Context["target file"] = target;
    logging::printError(el, "FileCopyError", "Failed to copy final package", err.Text());
    return logging::Refuse(util::Sprintln(err), logging::ShownAs::ElementMade);
  }
  return target;
}

// Outer archive, inner archive and fresh descriptor are laid over each other in that order, so the
// later one wins. The old envelope is replaced only by the final copy.
util::Error ResignEnvelopePkg(const std::string& srcDir, const std::string& rsakey, const std::string& cert,
                              std::shared_ptr<PackageDescriptor> descriptor) {
  auto& log = logging::Log();
  log.Debugln("Resigning envelope package");
  auto staging = util::MakeTempDir("zarn-envelope-");
  if (!staging.ok()) {
    log.Debugln("Failed to create temporary directory");
    return staging.error();
  }
  // A leftover scratch folder does not change the result.
  logging::ScopedCleanup removeStaging([dir = staging->path()] { (void)util::RemoveAll(dir); });
  log.Debugln("Created temp staging directory ", staging->path());
  std::string envelope = util::JoinPath(srcDir, "envelope_package.tar.gz");
  if (Error err = util::ExtractTarball(envelope, staging->path())) {
    log.Debugln("Failed to untar envelope package");
    return err;
  }
  std::string innerArchive = util::JoinPath(staging->path(), "artifacts.tar.gz");
  // The inner archive is optional. Its content is unpacked beside the outer files, which gives the
  // builder one flat source folder to split and compress again.
  if (util::Exists(innerArchive)) {
    if (Error err = util::ExtractTarball(innerArchive, staging->path())) {
      log.Debugln("Failed to untar artifacts in envelope package");
      return err;
    }
    // Left in the staging folder, it would be packaged inside the new inner archive.
    if (Error err = util::RemoveAll(innerArchive)) {
      log.Debugln("Failed to remove the old artifacts archive from the staging folder");
      return err;
    }
  }
  auto desc = GetDescriptorFileName(srcDir);
  if (!desc.ok()) {
    log.Warnln("Failed to find package descriptor file in app directory");
    return desc.error();
  }
  // Copied beside the envelope's own descriptor first, which stays where the copy fails.
  auto fresh = util::MakeTempDir("zarn-envelope-");
  if (!fresh.ok()) return fresh.error();
  logging::ScopedCleanup removeFresh([dir = fresh->path()] { (void)util::RemoveAll(dir); });
  const std::string copy = util::JoinPath(fresh->path(), *desc);
  // A refused link ends the re-signing. Any other copy failure only leads to the warning below,
  // and the envelope keeps the descriptor it had.
  Error copied = CopyRootEntryFromProject(srcDir, *desc, copy);
  if (copied.Is<LinkedFileRefused>()) return logging::Refuse(util::Sprintln(copied));
  // The rename runs only after a successful copy, so a half-written descriptor never replaces the
  // unpacked one.
  if (copied || ::rename(copy.c_str(), util::JoinPath(staging->path(), *desc).c_str()) != 0) {
    log.Warnln("Warning: Failed to copy package.yaml. Retaining package.yaml in envelope_package.tar.gz");
  }
  log.Debugln("Generating envelope package");
  GenerateArgs g;
  g.sourceFolder = staging->path();
  g.targz = true;
  g.skipValidation = true;
  g.rsakey = rsakey;
  g.cert = cert;
  g.pkgName = "envelope_package.tar.gz";
  // This may be null, which is the parameter's default. The local pointer is not used again after
  // the move.
  g.descriptor = std::move(descriptor);
  auto built = GenerateZarnPackage(g);
  if (!built.ok()) {
    if (logging::EndsCommand(built.error())) return built.error();
    log.Debugln("Failed to generate new envelope package");
    return built.error();
  }
  if (Error err = util::CopyFile(*built, envelope)) {
    log.Errorln("Error: Failed to move envelope package file");
    return err;
  }
  log.Debugln("Successfully generated new envelope package");
  return {};
}

}  // namespace zarn::packaging
