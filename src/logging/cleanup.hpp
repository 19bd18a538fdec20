#pragma once
// The clean-up registry: what must go when the process ends early (temporary files and folders
// that no destructor owns, the working directory, the terminal's echo). The entry point runs it
// last, and the signal watcher before the process ends by its signal.
#include <cstdint>
#include <functional>

namespace zarn::logging {

// Runs what is left in the clean-up registry once, in reverse order of registration: temporary
// files and folders that no destructor owns, the working directory (the entry point, the
// signal path).
void RunCleanups();
using CleanupId = uint64_t;
CleanupId AddCleanup(std::function<void()> fn);
// Called (outside the registry's lock) by each AddCleanup before it registers: the signal
// handling starts its watcher once there is something to clean up.
void SetCleanupAddedHook(void (*hook)());
void RemoveCleanup(CleanupId id);
// Scope guard: runs the clean-up on scope exit and unregisters it.
class ScopedCleanup {
 public:
  explicit ScopedCleanup(std::function<void()> fn);
  ~ScopedCleanup();
  ScopedCleanup(const ScopedCleanup&) = delete;
  ScopedCleanup& operator=(const ScopedCleanup&) = delete;
  void dismiss();

 private:
  CleanupId id_;
  std::function<void()> fn_;
};

}  // namespace zarn::logging
