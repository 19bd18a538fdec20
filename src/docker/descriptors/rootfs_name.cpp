/*
 * Reads and checks the root file system name that a package descriptor supplies. ReadRootfsName
 * takes the name out of the YAML, treats absence as an empty result, and hands other text to
 * CheckRootfsName, which tests the name part by part against both its spelling and the disk.
 * CheckPackageIsNotRootfs is a separate test that compares the name with that of the package to be
 * written.
 */
#include "docker/descriptors/rootfs_name.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "packaging/package.hpp"
#include "util/files.hpp"

namespace zarn::docker {
namespace {

util::Error refused(const std::string& name, const std::string& why) {
  return util::Error::New("Invalid rootfs name \"" + name + "\" in package descriptor: " + why);
}

}  // namespace

util::Error CheckRootfsName(const std::string& name, const std::string& projectDir) {
  if (name.empty()) return refused(name, "the name is empty");
  // lstat stops reading at a NUL, so it would look at a shorter path than the name that was given.
  if (name.find('\0') != std::string::npos) return refused(name, "the name holds a NUL character");
  if (name.front() == '/') return refused(name, "it must be a path relative to the project directory");
  std::string walked = projectDir.empty() ? std::string(".") : projectDir;
  bool exists = true;
  size_t start = 0;
  // start may equal the size: for "a/" the second round begins at 2, takes an empty part and
  // refuses the trailing slash.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty()) return refused(name, "it holds an empty path component");
    if (part == "." || part == "..") return refused(name, "it must not hold a \".\" or \"..\" component");
    walked += "/" + part;
    // A link anywhere on the way could lead the later writes out of the project.
    if (exists) {
      struct stat st {};
      // lstat looks at the link itself; stat would follow it and report its target.
      if (::lstat(walked.c_str(), &st) != 0) {
        // Both codes mean that nothing exists at this path. Nothing can exist below it either, so
        // the disk is no longer asked, but the loop goes on to check the spelling of the remaining
        // parts.
        if (errno != ENOENT && errno != ENOTDIR) {
          return refused(name, std::string("cannot inspect ") + walked + ": " + std::strerror(errno));
        }
        exists = false;
      } else if (S_ISLNK(st.st_mode)) {
        return refused(name, walked + " is a symbolic link");
      }
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return {};
}

util::Result<std::string> ReadRootfsName(const packaging::PackageDescriptor& desc, const std::string& projectDir) {
  const YAML::Node& app = desc.App;
  if (!app.IsDefined() || app.IsNull()) return std::string();
  // The levels are checked from the outside in, so that the error names the one with the wrong
  // kind.
  if (!app.IsMap()) return util::Error::New("Invalid app section in package descriptor: it must be a mapping");
  YAML::Node startup = desc.AppNode({"startup"});
  if (!startup.IsDefined() || startup.IsNull()) return std::string();
  if (!startup.IsMap()) return util::Error::New("Invalid app.startup in package descriptor: it must be a mapping");
  YAML::Node rootfs = desc.AppNode({"startup", "rootfs"});
  if (!rootfs.IsDefined() || rootfs.IsNull()) return std::string();
  if (!rootfs.IsScalar())
    return util::Error::New("Invalid app.startup.rootfs in package descriptor: it must be a text");
  std::string name = rootfs.Scalar();
  // An empty text in the descriptor counts as no name; CheckRootfsName would refuse it.
  if (name.empty()) return name;
  if (auto err = CheckRootfsName(name, projectDir)) return err;
  return name;
}

util::Error CheckPackageIsNotRootfs(const std::string& projectDir, const std::string& pkgFile,
                                    const std::string& rootfs) {
  // An empty rootfs means that there is no file to lose, so the paths are not compared.
  if (rootfs.empty() || !packaging::PackageWouldReplace(projectDir, pkgFile, util::JoinPath(projectDir, rootfs))) {
    return {};
  }
  return util::Error::New("The package " + pkgFile + " would replace the root file system " + rootfs +
                          " that it is made from; give another \"name\" or \"startup\" \"rootfs\" in the package "
                          "descriptor");
}

}  // namespace zarn::docker
