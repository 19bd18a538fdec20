#include "logging/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "logging/logger.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/terminal.hpp"

namespace zarn::logging {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

uint64_t trackTemp(const std::string& path) {
  return AddCleanup([path] {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      util::RemoveAll(path);
    } else {
      ::unlink(path.c_str());
    }
  });
}

void untrackTemp(uint64_t id) { RemoveCleanup(id); }

// A thread of its own, not a handler: the clean-ups take locks, allocate and touch files, which
// a signal handler must not do.
[[noreturn]] void watch(sigset_t set) {
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  RunCleanups();
  // Whatever the main thread registered while the first round ran.
  RunCleanups();
  ::signal(sig, SIG_DFL);
  sigset_t one;
  ::sigemptyset(&one);
  ::sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

void InstallSignalHandling() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    ::sigemptyset(&set);
    for (int s : kEndingSignals) ::sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    util::SetTempTrackHooks(trackTemp, untrackTemp);
    // Registered first, so it runs last: the terminal comes back after everything else.
    AddCleanup([] { util::RestoreEchoIfPrompting(); });
    std::thread(watch, set).detach();
  });
}

}  // namespace zarn::logging
