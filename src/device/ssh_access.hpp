#pragma once
// The access the device issues for one ssh or scp command: a private key and a login name. The
// console, session and exec commands and the file copy share these two steps, so that a name the
// device sends never reaches a command line unchecked and a key never outlives its command.
//
//   if (!device::UsableLoginName(user)) { ...print the empty-reply line, write nothing... }
//   auto key = device::AccessKeyFile::Write(stem, privateKey);
//   if (!key) return logging::FailUnexpected(key.error());
//   ... run ssh or scp with (*key)->Name() ...
//   // the file goes when `key` goes (also on an early return), or at an ending signal; Keep() leaves it
#include <memory>
#include <string>
#include <string_view>

#include "logging/cleanup.hpp"
#include "util/error.hpp"

namespace zarn::device {

// Whether a login name can stand before the "@" of "user@host": not empty, not beginning with
// "-" (ssh would read it as an option) and only ASCII letters, digits, ".", "_" and "-" (a printed
// command is pasted into a shell).
bool UsableLoginName(std::string_view name);

// The key file "<stem>.pem" in the current directory, owned by this object.
class AccessKeyFile {
 public:
  // Writes key unchanged, owner-only (0600), to a temporary file beside the target that is renamed
  // onto it: a link of that name is replaced, never written through. Its removal is registered
  // with the clean-up registry before anything is written, so an ending signal removes it too.
  // Errors: the write's (nothing is left then, and a file of that name is untouched).
  static util::Result<std::unique_ptr<AccessKeyFile>> Write(const std::string& stem, std::string_view key);
  ~AccessKeyFile();  // removes the file unless Keep() was called
  AccessKeyFile(const AccessKeyFile&) = delete;
  AccessKeyFile& operator=(const AccessKeyFile&) = delete;

  // The file's name as ssh and scp are given it: "<stem>.pem".
  const std::string& Name() const { return name_; }
  // Leaves the file when this object goes: a command printed for the user names it.
  void Keep();

 private:
  explicit AccessKeyFile(std::string name);
  std::string name_;
  logging::ScopedCleanup removal_;
};

}  // namespace zarn::device
