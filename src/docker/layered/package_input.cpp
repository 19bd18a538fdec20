/*
 * Unpacks an application package into a scratch folder and moves what a project needs from there
 * into a target directory. Files the project already has take precedence over those of the
 * package. The steps build on each other: package.yaml has to be in the target before the
 * descriptor can be loaded, and the descriptor names the root-file-system file that is moved last.
 * Names of copied files are collected on the way, so that a failure can delete exactly those.
 */
#include <sys/stat.h>

#include <optional>

#include "docker/descriptors/descriptor_gen.hpp"
#include "docker/descriptors/rootfs_name.hpp"
#include "docker/layered/layered_packaging.hpp"
#include "docker/layered/layered_work.hpp"
#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "util/archive.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"

namespace zarn::docker {
using util::Error;

namespace {

// lstat looks at the entry itself, so a link that leads nowhere still counts as present and is not
// overwritten or passed over silently.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file of the unpacked package, which is outside data: a link is followed only to a regular
// file inside the package.
Error copyFromPackage(const std::string& tmpDir, const std::string& name, const std::string& target) {
  // What gets copied is the resolved path, while the copy keeps the original name in the target.
  auto from = RegularFileInside(tmpDir, util::JoinPath(tmpDir, name));
  if (!from.ok()) return from.error();
  return util::CopyFile(*from, util::JoinPath(target, name));
}

// package.yaml when the target has none, then package_config.ini and .package.metadata when the
// package has them and the target has not; copied receives each name once it is copied.
Error copyProjectFiles(const std::string& tmpDir, const std::string& target, std::vector<std::string>& copied,
                       const std::shared_ptr<logging::Element>& el) {
  auto& log = logging::Log();
  // Here the package must supply the file: if the target has no package.yaml and the package lacks
  // one too, the copy fails and so does the call.
  if (!util::Exists(util::JoinPath(target, "package.yaml"))) {
    log.Debugln("Copying package descriptor file from input Zarn package to source dir");
    if (Error err = copyFromPackage(tmpDir, "package.yaml", target)) {
      el->Context["file"] = "package.yaml";
      logging::printError(el, "FileCopyError", "Failed to copy package.yaml from Zarn package", err.Text());
      return err;
    }
    // Recorded after the copy has succeeded, so the undo list does not name a file that was in the
    // target before.
    copied.push_back("package.yaml");
  }
  struct Optional {
    const char* name;
    const char* debug;
    const char* message;
  };
  // Both files may be missing from the package. One that the target already has is kept and not
  // recorded, so a later failure does not delete it.
  for (const Optional& f :
       {Optional{"package_config.ini", "Copying package config file from input Zarn package to source dir",
                 "Failed to copy package config file from Zarn package"},
        Optional{".package.metadata", "Copying package metadata file from input Zarn package to source dir",
                 "Failed to copy package metadata file from Zarn package"}}) {
    if (!present(util::JoinPath(tmpDir, f.name)) || present(util::JoinPath(target, f.name))) continue;
    log.Debugln(f.debug);
    if (Error err = copyFromPackage(tmpDir, f.name, target)) {
      el->Context["file"] = util::JoinPath(tmpDir, f.name);
      logging::printError(el, "FileCopyError", f.message, err.Text());
      return err;
    }
    copied.push_back(f.name);
  }
  return {};
}

// The package's ".metadata" tree, unless the target has one.
Error copyMetadataTree(const std::string& tmpDir, const std::string& target,
                       const std::shared_ptr<logging::Element>& el) {
  const std::string metadata = util::JoinPath(tmpDir, ".metadata");
  // The tree is optional, and its absence is no error.
  if (!present(metadata)) return {};
  // The project's own ".metadata" wins, like its package.yaml.
  if (present(util::JoinPath(target, ".metadata"))) {
    logging::Log().Debugln("Keeping the .metadata dir of the source dir");
    return {};
  }
  // All links are checked before the first file is copied, so a refused tree leaves nothing in the
  // target. The tree is not entered in the list of copied files.
  Error err = CheckLinksInsideTree(metadata);
  if (!err) err = util::CopyFolder(metadata, util::JoinPath(target, ".metadata"), {});
  if (err) {
    el->Context["metadata dir"] = ".metadata";
    logging::printError(el, "FileCopyError", "Failed to copy .metadata dir from Zarn package", err.Text());
    return err;
  }
  return {};
}

// "artifacts.tar.gz" of the package, which must be there, unpacked beside it.
Error extractArtifacts(const std::string& tmpDir, const std::shared_ptr<logging::Element>& el) {
  // Unpacked into the same scratch folder as the package, because moveRootfs looks there for the
  // root-file-system file.
  const std::string artifacts = util::JoinPath(tmpDir, "artifacts.tar.gz");
  struct stat st {};
  if (::lstat(artifacts.c_str(), &st) != 0) {
    el->Context["file"] = "artifacts.tar.gz";
    logging::printError(el, "FileNotFoundError", "Failed to find artifacts.tar.gz in Zarn package", "");
    return Error::New("Failed to find artifacts.tar.gz in Zarn package");
  }
  logging::Log().Debugln("Extracting artifacts file in input Zarn package to source dir");
  // A link or a folder by this name is turned into an error without being opened.
  Error extracted = S_ISREG(st.st_mode) ? util::ExtractTarball(artifacts, tmpDir)
                                        : Error::New("Error: not a regular file. Unable to extract " + artifacts);
  if (extracted) {
    el->Context["Temp dir"] = tmpDir;
    el->Context["file"] = "artifacts.tar.gz";
    logging::printError(el, "FileOpenError", "Unable to extract artifacts", extracted.Text());
    return extracted;
  }
  return {};
}

// d from the target's package.yaml, read in the target, unless d is loaded already.
Error loadTargetDescriptor(CommandDescriptor& d, const std::string& target,
                           const std::shared_ptr<logging::Element>& el) {
  // Loading works on the current directory, so the process changes into the target for the call.
  // wd restores the former directory on every return from here.
  auto wd = util::WorkingDir::Save();
  if (!wd.ok()) {
    logging::printError(el, "OSFileSysOperError", "Failed to get current working directory", "");
    return wd.error();
  }
  Error err = wd->Change(target);
  // Nothing but package.yaml is needed here, so the call gets no labels, no docker client and no
  // image name; validation is skipped and merging is off.
  if (!err) err = LoadCommandDescriptor(d, "", nullptr, "", true, false);
  if (!err && !d.desc) err = Error::New("No package descriptor");
  if (err) {
    if (logging::EndsCommand(err)) return err;
    logging::Log().Errorln("Unable to import package descriptor info");
    return err;
  }
  return {};
}

// The package's root-file-system file, under its descriptor name, moved into the target.
Error moveRootfs(const CommandDescriptor& d, const std::string& tmpDir, const std::string& target,
                 const std::shared_ptr<logging::Element>& el) {
  // The name is read with the target as its base directory, as the file will end up there.
  auto named = ReadRootfsName(*d.desc, target);
  std::string rootfsFile = named.ok() ? *named : std::string();
  if (!named.ok()) {
    logging::Log().Errorln("Error: invalid rootfs in package descriptor, ", named.error());
    return named.error();
  }
  // Built up front because two exits return it: an empty name in the descriptor and a file that is
  // not in the package.
  const Error missing = Error::New("Failed to extract rootfs from Zarn package " + rootfsFile);
  el->Context["file"] = rootfsFile;
  if (rootfsFile.empty()) {
    logging::printError(el, "FileNotFoundError", "Failed to find rootfs file in Zarn package", "");
    return missing;
  }
  // lstat describes the last path component without following it, so S_ISREG below is false for a
  // link. CheckRootfsName is given the scratch folder as its base, where the file still lies.
  const std::string source = util::JoinPath(tmpDir, rootfsFile);
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    logging::printError(el, "FileNotFoundError", "Failed to find rootfs file in Zarn package", "");
    return missing;
  }
  // Later passes read and rewrite the file in place: only a regular file of the package, reached
  // through no link, will do.
  Error refused = CheckRootfsName(rootfsFile, tmpDir);
  if (!refused && !S_ISREG(st.st_mode)) refused = Error::New("Error: not a regular file. Unable to use " + rootfsFile);
  if (refused) {
    logging::printError(el, "FileNotFoundError", "Failed to find rootfs file in Zarn package", refused.Text());
    return Error::New("Failed to extract rootfs from Zarn package " + rootfsFile + ": not a regular file");
  }
  // The last step that can fail, so no undo step for the moved file is needed.
  if (Error err = util::MoveFile(source, util::JoinPath(target, rootfsFile))) {
    logging::printError(el, "FileCopyError", "Failed to rename rootfs file", err.Text());
    return err;
  }
  return {};
}

}  // namespace

Error ExtractFilesFromZarnPackage(CommandDescriptor& d, const std::string& pkg, const std::string& target,
                                  std::vector<std::string>* copiedFiles) {
  auto& log = logging::Log();
  auto el = log.withFields({{"Zarn package", pkg}, {"target", target}});
  // The scratch folder lies inside the target, so moving the large root file system out of it can
  // be a rename within one file system.
  auto tmp = MakeStampedDir(target);
  if (!tmp.ok()) {
    logging::printError(el, "FileCreateError", "Failed to create temporary directory to extract Zarn package",
                        tmp.error().Text());
    return tmp.error();
  }
  const std::string tmpDir = tmp->path();
  std::string absTmp = util::AbsPath(tmpDir);
  // A leftover scratch folder does not change the result.
  logging::ScopedCleanup removeTmp([abs = absTmp.empty() ? tmpDir : absTmp] { (void)util::RemoveAll(abs); });
  if (Error err = util::ExtractTarball(pkg, tmpDir)) {
    el->Context["Temp dir"] = tmpDir;
    logging::printError(el, "FileOpenError", "Unable to extract given package", err.Text());
    return err;
  }

  // The files copied so far go again on a failure, also when the process is ended on the way.
  std::vector<std::string> copied;
  // The undo step below holds copied by reference. copied therefore has to be declared first, so
  // that it outlives the step, and names added later are seen when it runs. The absolute path
  // keeps it independent of the directory change in loadTargetDescriptor.
  std::string absTarget = util::AbsPath(target);
  logging::ScopedCleanup undoCopies(
      [&copied, dir = absTarget.empty() ? target : absTarget] { util::CleanupFiles(dir, copied); });

  // The artifacts have to be unpacked before moveRootfs, and the descriptor loaded before it,
  // since it takes the file name from d.
  if (Error err = copyProjectFiles(tmpDir, target, copied, el)) return err;
  if (Error err = copyMetadataTree(tmpDir, target, el)) return err;
  if (Error err = extractArtifacts(tmpDir, el)) return err;
  if (Error err = loadTargetDescriptor(d, target, el)) return err;
  if (Error err = moveRootfs(d, tmpDir, target, el)) return err;

  // From here the copies stay. The scratch folder is still removed when the function returns.
  undoCopies.dismiss();
  // The caller's list is written on success alone; after a failure it is unchanged. It names the
  // copied files, not the ".metadata" tree or the moved root file system.
  if (copiedFiles) *copiedFiles = copied;
  return {};
}

}  // namespace zarn::docker
