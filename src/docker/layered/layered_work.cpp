/*
 * Creates uniquely named work folders and decides which files of an outside tree may be read.
 * CheckLinksInsideTree applies RegularFileInside to each link it meets, and that function compares
 * fully resolved paths, so chains of links and ".." parts are settled before the decision.
 */
#include "docker/layered/layered_work.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "util/files.hpp"

namespace zarn::docker {
using util::Error;
using util::Result;

namespace {

// With a null buffer realpath allocates the result, which the unique_ptr frees. It fails when any
// part of the path does not exist.
Result<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to resolve " + path);
  return std::string(real.get());
}

Error linkRefused(const std::string& link, const std::string& root) {
  return Error::New("Error: the link " + link + " does not lead to a regular file inside " + root);
}

}  // namespace

Result<util::TempName> MakeStampedDir(const std::string& parent, mode_t mode) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  ::localtime_r(&now.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  // The nanoseconds are not padded: 7 ns appends "7" to the 14 digits of the time.
  std::string dir = util::JoinPath(parent, std::string(stamp) + std::to_string(now.tv_nsec));
  util::TempName made = util::TempName::NewFolder(dir, mode);
  if (!made.ok()) return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to create folder " + dir);
  return made;
}

Result<std::string> RegularFileInside(const std::string& root, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to stat " + path);
  }
  if (S_ISREG(st.st_mode)) return path;
  if (!S_ISLNK(st.st_mode)) return Error::New("Error: not a regular file. Unable to copy " + path);
  auto realRoot = realPath(root);
  auto target = realPath(path);
  // The added slash keeps out neighbours with the same beginning: for the root /a/pkg, the target
  // /a/pkg2/f is refused.
  if (!realRoot.ok() || !target.ok() || !target->starts_with(*realRoot + "/")) return linkRefused(path, root);
  if (::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return linkRefused(path, root);
  // Returns the resolved file, so the caller does not have to follow the link again.
  return *target;
}

Error CheckLinksInsideTree(const std::string& tree) {
  struct stat st {};
  if (::lstat(tree.c_str(), &st) != 0) {
    return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to stat " + tree);
  }
  // The root itself must be a real folder, since a link here could move the whole check elsewhere.
  if (S_ISLNK(st.st_mode)) return linkRefused(tree, tree);
  return util::WalkTree(tree, [&](const util::WalkInfo& w) -> Result<util::WalkAction> {
    if (!S_ISLNK(w.st.st_mode)) return util::WalkAction::Continue;
    auto target = RegularFileInside(tree, w.path);
    if (!target.ok()) return target.error();
    return util::WalkAction::Continue;
  });
}

}  // namespace zarn::docker
