/*
 * Checks a login name before it joins a command line, and keeps a key file's removal registered
 * from before its write until the object goes or Keep() is called.
 */
#include "device/ssh_access.hpp"

#include <unistd.h>

#include "util/atomic_file.hpp"

namespace zarn::device {

bool UsableLoginName(std::string_view name) {
  // "-l" fails here, while "a-l" passes both checks.
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The lambda copies name_, which is declared before removal_ and so already set; name itself has
// been moved from.
AccessKeyFile::AccessKeyFile(std::string name)
    : name_(std::move(name)), removal_([path = name_] { ::unlink(path.c_str()); }) {}

AccessKeyFile::~AccessKeyFile() = default;

void AccessKeyFile::Keep() { removal_.dismiss(); }

util::Result<std::unique_ptr<AccessKeyFile>> AccessKeyFile::Write(const std::string& stem, std::string_view key) {
  std::unique_ptr<AccessKeyFile> file(new AccessKeyFile(stem + ".pem"));
  if (util::Error err = util::WriteFileAtomic(file->Name(), key, 0600)) {
    // Nothing was renamed into place: a file of that name that was there stays.
    file->Keep();
    return err;
  }
  return file;
}

}  // namespace zarn::device
