#pragma once
// A shared library opened with dlopen when first needed rather than mapped at start, and the
// functions taken from it. Never closed: it stays until the process ends.
#include <string>

namespace zarn::util {

class RuntimeLibrary {
 public:
  // `file` is the name dlopen looks up; `what` names the library in errors ("the HTTP library")
  // and `package` says what installs it.
  RuntimeLibrary(const char* file, const char* what, const char* package);

  // The named function, or null.
  void* Find(const char* name) const;
  // Stores the named function in `fn`; false, with error() set, when the library is not open or
  // has no such function.
  template <class F>
  bool Resolve(const char* name, F& fn) {
    fn = reinterpret_cast<F>(Find(name));
    if (fn == nullptr && error_.empty()) error_ = "cannot use " + file_ + ", " + what_ + ": it has no function " + name;
    return fn != nullptr;
  }

  // Why opening or resolving failed; empty while all went well.
  const std::string& error() const { return error_; }

 private:
  std::string file_, what_;
  void* handle_ = nullptr;
  std::string error_;
};

// For a forwarder of a library that was called before the library was checked, which every road
// does first: a fault of the program. Prints error on standard error and aborts, since the caller
// may be C code that nothing could unwind through.
[[noreturn]] void CalledBeforeItsCheck(const std::string& error);

}  // namespace zarn::util
