/*
 * Looks a path up with stat: a dangling link gives false, ENOTDIR true.
 */
#include "util/exists.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace zarn::util {

bool Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace zarn::util
