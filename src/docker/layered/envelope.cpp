#include <sys/stat.h>

#include <string>

#include "docker/layered/layered_packaging.hpp"
#include "docker/layered/layered_work.hpp"
#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/descriptor.hpp"
#include "packaging/package.hpp"
#include "packaging/yaml_read.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"

namespace zarn::docker {
using util::Error;

namespace {
constexpr const char* ENVELOPE = "envelope_package.tar.gz";

// The descriptor, package_config.ini and .metadata when there, and the root file system, copied
// from srcDir into the staging folder tmpDir.
Error stageProjectFiles(const std::string& srcDir, const std::string& tmpDir, const std::string& rootfsFile,
                        const std::shared_ptr<logging::Element>& el) {
  auto descriptor = packaging::GetDescriptorFileName(srcDir);
  if (!descriptor.ok()) {
    logging::printError(el, "FileNotFoundError", "Failed to find package descriptor file", "");
    return descriptor.error();
  }
  // The package-root files are taken as the package root takes them from the project: a link
  // that leads to no regular file inside it is refused before what it leads to is read.
  auto refused = [&](const Error& err) {
    return err.Is<packaging::LinkedFileRefused>() ? logging::Refuse(util::Sprintln(err), logging::ShownAs::ElementMade)
                                                  : err;
  };
  if (Error err = packaging::CopyRootEntryFromProject(srcDir, *descriptor, util::JoinPath(tmpDir, *descriptor))) {
    el->Context["package descriptor file"] = *descriptor;
    logging::printError(el, "FileCopyError", "Failed to copy package descriptor file", "");
    return refused(err);
  }
  struct stat st {};
  if (::lstat(util::JoinPath(srcDir, "package_config.ini").c_str(), &st) == 0) {
    if (Error err = packaging::CopyRootEntryFromProject(srcDir, "package_config.ini",
                                                        util::JoinPath(tmpDir, "package_config.ini"))) {
      el->Context["package config file"] = "package_config.ini";
      logging::printError(el, "FileCopyError", "Failed to copy package config file", "");
      return refused(err);
    }
  }
  const std::string rootfsCopy = util::JoinPath(tmpDir, rootfsFile);
  Error copied = util::CreateDirIfNotExist(util::DirName(rootfsCopy));
  if (!copied) copied = util::CopyFile(util::JoinPath(srcDir, rootfsFile), rootfsCopy);
  if (copied) {
    el->Context["rootfs file"] = rootfsFile;
    logging::printError(el, "FileCopyError", "Failed to copy rootfs to tmp dir", "");
    return copied;
  }
  if (::lstat(util::JoinPath(srcDir, ".metadata").c_str(), &st) == 0) {
    if (Error err = packaging::CopyRootEntryFromProject(srcDir, ".metadata", util::JoinPath(tmpDir, ".metadata"))) {
      el->Context["metadata dir"] = ".metadata";
      logging::printError(el, "FileCopyError", "Failed to copy .metadata dir", err.Text());
      return refused(err);
    }
  }
  return {};
}

}  // namespace

Error GenerateEnvelopePackage(bool skipSigning, config::ConfigManager& cm, CommandDescriptor& d,
                              const std::string& srcDir, const std::string& rootfsFile, const std::string& rsaKey,
                              const std::string& cert) {
  auto& log = logging::Log();
  auto el = log.withFields({{"source directory", srcDir}, {"rootfs", rootfsFile}});
  const std::string rule(73, '-');
  log.Debugln(rule);
  log.Debugln("Generating the envelope package");

  // Declared first, so that they are undone last: the working directory, then the level.
  const logging::Level level = log.GetLevel();
  logging::ScopedCleanup restoreLevel([&log, level] { log.SetLevel(level); });
  log.SetLevel(3);
  auto entry = util::WorkingDir::Save();
  if (!entry.ok()) {
    logging::printError(el, "OSFileSysOperError", "Failed to get current working directory", entry.error().Text());
    return entry.error();
  }
  util::WorkingDir wd = std::move(*entry);

  auto tmp = MakeStampedDir(srcDir);
  if (!tmp.ok()) {
    logging::printError(el, "FileCreateError", "Failed to create temporary directory for the envelope package",
                        tmp.error().Text());
    log.Errorln("Failed to create temp directory for envelope package");
    return tmp.error();
  }
  const std::string tmpDir = tmp->path();
  std::string absTmp = util::AbsPath(tmpDir);
  // A leftover scratch folder does not change the result.
  logging::ScopedCleanup removeTmp([abs = absTmp.empty() ? tmpDir : absTmp] { (void)util::RemoveAll(abs); });
  log.Debugln("Created Staging directory at : ", tmpDir);

  if (Error err = stageProjectFiles(srcDir, tmpDir, rootfsFile, el)) return err;

  // The staging folder becomes the working directory: key paths must not depend on it.
  LayersOptions opts;
  opts.targz = true;
  opts.skipValidation = true;
  opts.rsaKey = util::AbsPath(rsaKey);
  opts.certificate = util::AbsPath(cert);
  opts.name = ENVELOPE;
  opts.skipSigning = skipSigning;
  const std::string target = util::AbsPath(util::JoinPath(srcDir, ENVELOPE));
  if (Error err = wd.Change(tmpDir)) {
    logging::printError(el, "OSFileSysOperError", "Failed to change into the temporary directory", err.Text());
    return err;
  }
  auto layers = PackageDockerLayers(opts, cm, d, rootfsFile, true, false);
  // A refusal was reported where it was made; the working directory comes back on return.
  if (!layers.ok() && logging::EndsCommand(layers.error())) return layers.error();
  // Staying in the staging folder, which goes on return, would leave the process nowhere.
  if (Error err = wd.Restore()) {
    logging::printError(el, "OSFileSysOperError", "Failed to change back to the original working directory",
                        err.Text());
    return err;
  }
  if (!layers.ok()) {
    log.Errorln("Error while retrieving layers from docker image");
    return layers.error();
  }

  std::string built = util::JoinPath(absTmp.empty() ? tmpDir : absTmp, ENVELOPE);
  if (Error err = util::CopyFile(built, target.empty() ? util::JoinPath(srcDir, ENVELOPE) : target)) {
    el->Context["envelope package file"] = built;
    logging::printError(el, "FileCopyError", "Failed to move envelope package", err.Text());
    return err;
  }
  log.SetLevel(level);
  log.Debugln(rule);
  return {};
}

}  // namespace zarn::docker
