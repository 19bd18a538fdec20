/*
 * Resolves the SSH function table from a shared library on the first LoadSsh call for a file name
 * and keeps the outcome, failures included, so a failed load is not retried.
 */
#include "net/ssh_loader.hpp"

#include <map>
#include <mutex>
#include <string>

#include "util/runtime_library.hpp"

namespace zarn::net {

namespace {

const char* g_file = SSH_LIBRARY;

struct Loaded {
  SshApi api;
  std::string error;
};

Loaded load() {
  util::RuntimeLibrary lib(g_file, "the SSH library", SSH_LIBRARY_PACKAGE);
  Loaded l;
#define ZARN_SSH_RESOLVE(name) lib.Resolve(#name, l.api.name)&&
  // Expands to one && chain closed by true, so resolving stops at the first function that fails.
  if (!(ZARN_SSH_FUNCTIONS(ZARN_SSH_RESOLVE) true)) {
    l.error = lib.error();
    return l;
  }
#undef ZARN_SSH_RESOLVE
  if (int rc = l.api.ssh_init(); rc != 0) {
    l.error = "cannot use " + std::string(g_file) + ", the SSH library: it does not start (" + std::to_string(rc) + ")";
  }
  return l;
}

}  // namespace

util::Result<const SshApi*> LoadSsh() {
  static std::mutex mutex;
  // By file name, so that a test's own name is loaded apart from the real library.
  static std::map<std::string, Loaded> loaded;
  // Held through load(), so concurrent first callers wait and the library is initialised once.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded.find(g_file);
  if (it == loaded.end()) it = loaded.emplace(g_file, load()).first;
  if (!it->second.error.empty()) return util::Error::New(it->second.error);
  return &it->second.api;
}

void SetSshLibraryForTest(const char* file) { g_file = file; }

}  // namespace zarn::net
