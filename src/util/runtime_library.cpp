/*
 * Opens a shared library once, at construction, and keeps a failure as text instead of throwing,
 * so a caller learns of it from error() or a null Find.
 */
#include "util/runtime_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace zarn::util {

RuntimeLibrary::RuntimeLibrary(const char* file, const char* what, const char* package) : file_(file), what_(what) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call.
  handle_ = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = "cannot load " + file_ + ", " + what_ + " (install " + package + "): " + (why ? why : "not found");
  }
}

void* RuntimeLibrary::Find(const char* name) const { return handle_ == nullptr ? nullptr : ::dlsym(handle_, name); }

void CalledBeforeItsCheck(const std::string& error) {
  std::fprintf(stderr, "Internal error: a library was used before it was loaded: %s\n", error.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zarn::util
