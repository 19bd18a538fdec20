#include "logging/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "logging/cleanup.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/terminal.hpp"

namespace zarn::logging {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t g_watched;  // set once, before any thread starts
int g_signalFd = -1;
std::once_flag g_watcherOnce;
std::atomic<bool> g_watcherRunning{false};
std::mutex g_gate;
bool g_ending = false;  // under g_gate
thread_local bool t_isWatcher = false;

uint64_t trackTemp(const std::string& path) {
  return AddCleanup([path] {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      (void)util::RemoveAll(path);  // the process is ending; nobody is left to tell
    } else {
      ::unlink(path.c_str());
    }
  });
}

void untrackTemp(uint64_t id) { RemoveCleanup(id); }

bool watchedSignalPending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int s : kEndingSignals) {
    if (::sigismember(&g_watched, s) == 1 && ::sigismember(&pending, s) == 1) return true;
  }
  return false;
}

// The watcher ends the process; this thread only waits for it.
[[noreturn]] void park() {
  for (;;) ::pause();
}

// A signal stays pending until the watcher holds the gate, so a step inside the gate sees every
// signal sent before it: either it was sent too late to matter, or the step never happens.
void enterGate() {
  if (t_isWatcher) return;
  StartSignalWatcher();
  g_gate.lock();
  if (g_ending || watchedSignalPending()) {
    g_gate.unlock();
    park();
  }
}

void leaveGate() {
  if (!t_isWatcher) g_gate.unlock();
}

// A thread of its own, not a handler: the clean-ups take locks, allocate and touch files, which
// a signal handler must not do. The signal file is polled before it is read, so that the signal
// is taken off the pending set only once the gate is held.
[[noreturn]] void watch(int fd) {
  t_isWatcher = true;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) > 0 && (p.revents & POLLIN)) break;
  }
  {
    std::lock_guard<std::mutex> lock(g_gate);
    g_ending = true;
  }
  signalfd_siginfo info{};
  while (::read(fd, &info, sizeof info) < 0 && errno == EINTR) {
  }
  int sig = static_cast<int>(info.ssi_signo);
  if (sig == 0) sig = SIGTERM;
  // The programs first: one still writing into a folder would refill it after its removal.
  util::EndChildren();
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
    ::sigemptyset(&g_watched);
    for (int s : kEndingSignals) {
      // Ignored at start (nohup, a background job of a shell): the user asked for it to be ignored.
      struct sigaction old {};
      if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      ::sigaddset(&g_watched, s);
    }
    sigset_t before;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    // The programs the tool runs get the mask the tool was started with.
    util::SetChildSignalMask(before);
    // Until the watcher runs, an ending signal ends the process its default way, wherever it
    // waits (a configuration file on a stalled network home, a full pipe), also when the signal
    // came blocked from the parent.
    ::pthread_sigmask(SIG_UNBLOCK, &g_watched, nullptr);
    util::SetTempTrackHooks(trackTemp, untrackTemp);
    // Registered first, so it runs last: the terminal comes back after everything else.
    AddCleanup([] { util::RestoreEchoIfPrompting(); });
    int fd = ::signalfd(-1, &g_watched, SFD_CLOEXEC);
    // No watcher: the signals end the process as they would without one.
    if (fd < 0) return;
    g_signalFd = fd;
    util::SetSignalGateHooks(enterGate, leaveGate);
    SetCleanupAddedHook(StartSignalWatcher);
  });
}

void StartSignalWatcher() {
  if (g_signalFd < 0) return;
  std::call_once(g_watcherOnce, [] {
    // Blocked from here on, in this thread and the threads it starts (the watcher among them):
    // they stay pending for the watcher, which runs the clean-ups first.
    ::pthread_sigmask(SIG_BLOCK, &g_watched, nullptr);
    std::thread(watch, g_signalFd).detach();
    g_watcherRunning = true;
  });
}

void AwaitEndingSignal() {
  // Without the watcher the signals were never blocked: one that came has ended the process.
  if (!g_watcherRunning) return;
  util::SignalGate gate;
}

}  // namespace zarn::logging
