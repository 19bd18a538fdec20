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

}  // namespace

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
  std::string exe = LookPath(argv[0]);
  if (exe.empty()) return Error::New("exec: \"" + argv[0] + "\": executable file not found in $PATH");
  if (exe[0] != '/') {
    // The child may change directory before exec, so a relative program path is fixed here.
    char here[4096];
    if (::getcwd(here, sizeof here)) exe = std::string(here) + "/" + exe;
  }

  // Everything the child needs is prepared here: after fork only async-signal-safe calls are made.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && opts.env.count(kv.substr(0, eq))) continue;
    envStore.push_back(std::move(kv));
  }
  for (const auto& [k, v] : opts.env) envStore.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& kv : envStore) cenv.push_back(kv.data());
  cenv.push_back(nullptr);

  int p[2];
  auto makePipe = [&](UniqueFd& r, UniqueFd& w) -> bool {
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.Reset(p[0]);
    w.Reset(p[1]);
    return true;
  };
  UniqueFd inR, inW, outR, outW, errR, errW, execR, execW, devNull;
  bool feedInput = !opts.inheritStdin && !opts.input.empty();
  if ((feedInput && !makePipe(inR, inW)) || (opts.out == Stdio::Capture && !makePipe(outR, outW)) ||
      (opts.err == Stdio::Capture && !makePipe(errR, errW)) || !makePipe(execR, execW)) {
    return sysError("Unable to create pipe for " + argv[0], errno);
  }
  devNull.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return sysError("Unable to open /dev/null", errno);

  int stdinFd = opts.inheritStdin ? -1 : (feedInput ? inR.get() : devNull.get());
  int stdoutFd = opts.out == Stdio::Capture ? outW.get() : (opts.out == Stdio::Discard ? devNull.get() : -1);
  int stderrFd = opts.err == Stdio::Capture ? errW.get() : (opts.err == Stdio::Discard ? devNull.get() : -1);
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  const bool setMask = g_childMaskSet;
  const sigset_t childMask = g_childMask;

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return sysError("Unable to start " + argv[0], errno);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    // The tool may hold its ending signals blocked for its watcher thread; a program it runs
    // must get them as usual.
    if (setMask) ::sigprocmask(SIG_SETMASK, &childMask, nullptr);
    // A program never outlives a tool that was killed while waiting for it (it would go on
    // writing into files the clean-up already removed).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (stdinFd >= 0) ::dup2(stdinFd, 0);
    if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
    if (stderrFd >= 0) ::dup2(stderrFd, 2);
    int e[2] = {0, 0};  // stage (0 chdir, 1 exec), errno
    if (cwd && ::chdir(cwd) != 0) {
      e[1] = errno;
    } else {
      ::execve(exe.c_str(), cargv.data(), cenv.data());
      e[0] = 1;
      e[1] = errno;
    }
    ssize_t ignored = ::write(execW.get(), e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  inR.Reset();
  outW.Reset();
  errW.Reset();
  execW.Reset();

  ProcessResult res;
  int execErr[2] = {0, 0};
  ssize_t n = 0;
  do {
    n = ::read(execR.get(), execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  bool startFailed = n == static_cast<ssize_t>(sizeof execErr);

  // Feed stdin and drain both outputs together, so a chatty child never blocks on a full pipe.
  size_t inOff = 0;
  if (feedInput && startFailed) inW.Reset();
  if (inW.valid()) ::fcntl(inW.get(), F_SETFL, ::fcntl(inW.get(), F_GETFL) | O_NONBLOCK);
  char buf[65536];
  while (inW.valid() || outR.valid() || errR.valid()) {
    pollfd fds[3];
    int nfds = 0;
    int idxIn = -1, idxOut = -1, idxErr = -1;
    if (inW.valid()) fds[idxIn = nfds++] = {inW.get(), POLLOUT, 0};
    if (outR.valid()) fds[idxOut = nfds++] = {outR.get(), POLLIN, 0};
    if (errR.valid()) fds[idxErr = nfds++] = {errR.get(), POLLIN, 0};
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idxIn >= 0 && fds[idxIn].revents) {
      ssize_t w = ::write(inW.get(), opts.input.data() + inOff, opts.input.size() - inOff);
      if (w > 0) inOff += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || inOff == opts.input.size()) inW.Reset();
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
    drain(idxOut, outR, res.out);
    drain(idxErr, errR, res.err);
  }

  int status = 0;
  rusage ru{};
  pid_t w;
  do {
    w = ::wait4(pid, &status, 0, &ru);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return sysError("Unable to wait for " + argv[0], errno);
  if (startFailed) {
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
