#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/atomic_file.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace zarn::util {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Error sysError(const std::string& what, int err) {
  return Error::New("Error: " + std::string(std::strerror(err)) + ". " + what);
}

sigset_t g_childMask;
std::atomic<bool> g_childMaskSet{false};

// The programs started here and not reaped yet, for EndChildren: a fixed table read without a
// lock. A slot is cleared before its program is reaped, so a pid read from it is never one that
// the system gave to another process meanwhile.
constexpr size_t kChildSlots = 64;
std::atomic<pid_t> g_children[kChildSlots];
// Set by EndChildren (seq_cst with the slots: a program started while it runs is either seen in
// its table or sees the flag and is killed by its own thread).
std::atomic<bool> g_endingChildren{false};
thread_local int t_cleanupDepth = 0;

// The slot taken, kChildSlots when the table is full (the program then only has its parent-death
// signal) or the program belongs to a clean-up.
size_t trackChild(pid_t pid) {
  if (t_cleanupDepth > 0) return kChildSlots;
  for (size_t i = 0; i < kChildSlots; ++i) {
    pid_t empty = 0;
    if (g_children[i].compare_exchange_strong(empty, pid)) return i;
  }
  return kChildSlots;
}

void untrackChild(size_t slot) {
  if (slot < kChildSlots) g_children[slot].store(0);
}

bool endingChildren() { return g_endingChildren.load() && t_cleanupDepth == 0; }

// True once pid has ended (a zombie, left for its own thread to reap) or is no child of ours.
bool childEnded(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 || info.si_pid != 0;
}

// Waits until every pid in pids has ended or the deadline passed; the ended ones become 0.
void awaitChildren(pid_t (&pids)[kChildSlots], std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    bool left = false;
    for (auto& p : pids) {
      if (p != 0 && childEnded(p)) p = 0;
      left = left || p != 0;
    }
    if (!left || std::chrono::steady_clock::now() >= deadline) return;
    timespec pause{0, 2 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// The program's path, made absolute: the child may change directory before exec.
Result<std::string> resolveProgram(const std::string& name) {
  std::string exe = LookPath(name);
  if (exe.empty()) return Error::New("exec: \"" + name + "\": executable file not found in $PATH");
  if (exe[0] != '/') {
    char here[4096];
    if (::getcwd(here, sizeof here)) exe = std::string(here) + "/" + exe;
  }
  return exe;
}

// The pipes to and from the child, and /dev/null for the streams that are neither fed nor
// captured.
struct ChildPipes {
  UniqueFd inR, inW, outR, outW, errR, errW, execR, execW, devNull;
  bool feedInput = false;
};

Error openPipes(ChildPipes& p, const ProcessOptions& opts, const std::string& program) {
  int fds[2];
  auto makePipe = [&](UniqueFd& r, UniqueFd& w) -> bool {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r.Reset(fds[0]);
    w.Reset(fds[1]);
    return true;
  };
  p.feedInput = !opts.inheritStdin && !opts.input.empty();
  if ((p.feedInput && !makePipe(p.inR, p.inW)) || (opts.out == Stdio::Capture && !makePipe(p.outR, p.outW)) ||
      (opts.err == Stdio::Capture && !makePipe(p.errR, p.errW)) || !makePipe(p.execR, p.execW)) {
    return sysError("Unable to create pipe for " + program, errno);
  }
  p.devNull.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!p.devNull.valid()) return sysError("Unable to open /dev/null", errno);
  return {};
}

// Everything the child needs, prepared before fork: after it only async-signal-safe calls are
// made. The pointers point into argv, envStore and the options, which outlive the fork.
struct ChildStart {
  std::string exe;
  std::vector<char*> argv;
  std::vector<std::string> envStore;
  std::vector<char*> env;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1, execFd = -1;  // -1: inherited
  const char* cwd = nullptr;
  bool setMask = false;
  sigset_t childMask{};
  pid_t parent = 0;
};

void prepareChild(ChildStart& s, const std::vector<std::string>& argv, const ProcessOptions& opts,
                  const ChildPipes& p) {
  for (const auto& a : argv) s.argv.push_back(const_cast<char*>(a.c_str()));
  s.argv.push_back(nullptr);
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && opts.env.count(kv.substr(0, eq))) continue;
    s.envStore.push_back(std::move(kv));
  }
  for (const auto& [k, v] : opts.env) s.envStore.push_back(k + "=" + v);
  for (auto& kv : s.envStore) s.env.push_back(kv.data());
  s.env.push_back(nullptr);

  s.stdinFd = opts.inheritStdin ? -1 : (p.feedInput ? p.inR.get() : p.devNull.get());
  s.stdoutFd = opts.out == Stdio::Capture ? p.outW.get() : (opts.out == Stdio::Discard ? p.devNull.get() : -1);
  s.stderrFd = opts.err == Stdio::Capture ? p.errW.get() : (opts.err == Stdio::Discard ? p.devNull.get() : -1);
  s.execFd = p.execW.get();
  s.cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  s.setMask = g_childMaskSet;
  s.childMask = g_childMask;
  s.parent = ::getpid();
}

// The child's side of the fork; it never returns. A failed chdir or exec is reported to the
// parent through the exec pipe: the stage (0 chdir, 1 exec) and errno.
[[noreturn]] void execChild(const ChildStart& s) {
  ::signal(SIGPIPE, SIG_DFL);
  // The tool may hold its ending signals blocked for its watcher thread; a program it runs
  // must get them as usual.
  if (s.setMask) ::sigprocmask(SIG_SETMASK, &s.childMask, nullptr);
  // A program never outlives a tool that was killed while waiting for it (it would go on
  // writing into files the clean-up already removed).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != s.parent) ::_exit(127);
  // Forked after the children were ended: the parent's kill may come only once a quick program
  // has run to its end.
  if (endingChildren()) ::raise(SIGKILL);
  if (s.stdinFd >= 0) ::dup2(s.stdinFd, 0);
  if (s.stdoutFd >= 0) ::dup2(s.stdoutFd, 1);
  if (s.stderrFd >= 0) ::dup2(s.stderrFd, 2);
  int e[2] = {0, 0};
  if (s.cwd && ::chdir(s.cwd) != 0) {
    e[1] = errno;
  } else {
    ::execve(s.exe.c_str(), s.argv.data(), s.env.data());
    e[0] = 1;
    e[1] = errno;
  }
  ssize_t ignored = ::write(s.execFd, e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// Waits for the exec pipe to close (the program runs) or to carry the child's failure; true
// with execErr filled for a failure.
bool startFailed(const UniqueFd& execR, int (&execErr)[2]) {
  ssize_t n = 0;
  do {
    n = ::read(execR.get(), execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof execErr);
}

// Feeds stdin and drains both outputs together, so a chatty child never blocks on a full pipe.
void exchange(ChildPipes& p, const std::string& input, ProcessResult& res) {
  size_t inOff = 0;
  if (p.inW.valid()) ::fcntl(p.inW.get(), F_SETFL, ::fcntl(p.inW.get(), F_GETFL) | O_NONBLOCK);
  char buf[65536];
  while (p.inW.valid() || p.outR.valid() || p.errR.valid()) {
    pollfd fds[3];
    int nfds = 0;
    int idxIn = -1, idxOut = -1, idxErr = -1;
    if (p.inW.valid()) fds[idxIn = nfds++] = {p.inW.get(), POLLOUT, 0};
    if (p.outR.valid()) fds[idxOut = nfds++] = {p.outR.get(), POLLIN, 0};
    if (p.errR.valid()) fds[idxErr = nfds++] = {p.errR.get(), POLLIN, 0};
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idxIn >= 0 && fds[idxIn].revents) {
      ssize_t w = ::write(p.inW.get(), input.data() + inOff, input.size() - inOff);
      if (w > 0) inOff += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || inOff == input.size()) p.inW.Reset();
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& into) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Reset();
      }
    };
    drain(idxOut, p.outR, res.out);
    drain(idxErr, p.errR, res.err);
  }
}

}  // namespace

CleanupScope::CleanupScope() { ++t_cleanupDepth; }

CleanupScope::~CleanupScope() { --t_cleanupDepth; }

void EndChildren(std::chrono::milliseconds grace) {
  g_endingChildren.store(true);
  pid_t pids[kChildSlots] = {};
  for (size_t i = 0; i < kChildSlots; ++i) {
    pids[i] = g_children[i].load();
    if (pids[i] != 0) ::kill(pids[i], SIGTERM);
  }
  awaitChildren(pids, std::chrono::steady_clock::now() + grace);
  bool left = false;
  for (pid_t p : pids) {
    if (p != 0) ::kill(p, SIGKILL);
    left = left || p != 0;
  }
  if (left) awaitChildren(pids, std::chrono::steady_clock::now() + grace);
}

void SetChildSignalMask(const sigset_t& mask) {
  g_childMask = mask;
  g_childMaskSet = true;
}

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) return Error::New("Error: no program given. Unable to run");
  auto exe = resolveProgram(argv[0]);
  if (!exe.ok()) return exe.error();
  ChildPipes pipes;
  if (Error e = openPipes(pipes, opts, argv[0])) return e;
  ChildStart start;
  start.exe = std::move(*exe);
  prepareChild(start, argv, opts, pipes);

  pid_t pid = ::fork();
  if (pid < 0) return sysError("Unable to start " + argv[0], errno);
  if (pid == 0) execChild(start);
  const size_t slot = trackChild(pid);
  if (endingChildren()) ::kill(pid, SIGKILL);
  pipes.inR.Reset();
  pipes.outW.Reset();
  pipes.errW.Reset();
  pipes.execW.Reset();

  ProcessResult res;
  int execErr[2] = {0, 0};
  const bool failed = startFailed(pipes.execR, execErr);
  if (pipes.feedInput && failed) pipes.inW.Reset();
  exchange(pipes, opts.input, res);

  // Ended first and reaped after it leaves the table.
  siginfo_t ended{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  untrackChild(slot);
  int status = 0;
  rusage ru{};
  pid_t w;
  do {
    w = ::wait4(pid, &status, 0, &ru);
  } while (w < 0 && errno == EINTR);
  // The program was ended for an ending signal: the process is going, nothing acts on its result
  // (the gate never lets this thread through again).
  if (endingChildren()) {
    SignalGate parked;
  }
  if (w < 0) return sysError("Unable to wait for " + argv[0], errno);
  if (failed) {
    if (execErr[0] == 0) return sysError("Unable to change into " + opts.cwd, execErr[1]);
    return sysError("Unable to run " + argv[0], execErr[1]);
  }
  res.maxRssKiB = ru.ru_maxrss;
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exitCode = 128 + WTERMSIG(status);
  }
  return res;
}

Result<ProcessResult> RunProcessChecked(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  auto r = RunProcess(argv, opts);
  if (!r.ok() || r->ok()) return r;
  std::string text = "exit status " + std::to_string(r->exitCode);
  auto nl = r->err.find('\n');
  std::string first = r->err.substr(0, nl);
  if (!first.empty()) text += ": " + first;
  return Error::New(text);
}

}  // namespace zarn::util
