/*
 * Launches a real dockerd as a child process and runs the docker client against it. Start checks
 * the preconditions, forks the daemon and polls its socket until it answers; only then does the
 * caller get an object. Docker is the one path to the client, and ImportBusybox and BuildImage go
 * through it, so a base image has to be imported before a build names it in FROM. Sockets, data,
 * logs and build contexts sit under the object's temporary folder, and pid_ tells the destructor
 * whether there is still a child to stop.
 */
#include "fakes/docker_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/http_client.hpp"
#include "util/files.hpp"

namespace zarn::fakes {
namespace {

// With 20 lines and a count of 15 the loop starts at index 5. The size test comes first because
// the unsigned subtraction would wrap for a shorter file, which is returned whole. A file that
// cannot be opened gives an empty string.
std::string lastLines(const std::string& path, size_t count) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// WNOHANG makes waitpid return 0 while the child runs. The call that returns true has also reaped
// the child, so the pid must not be waited for or signalled afterwards.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Waits up to `seconds` for the child to end; true when it did.
bool waitFor(pid_t pid, int seconds) {
  // Ten polls a second: 60 seconds means up to 600 polls.
  for (int i = 0; i < seconds * 10; ++i) {
    if (exited(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A failed connection counts the same as a status other than 200: not ready yet. Start calls this
// in a loop, beginning before the daemon has created its socket.
bool answers(const std::string& socket) {
  net::Request req;
  req.url = "http://docker/_ping";
  req.unixSocket = socket;
  req.dump = false;
  req.connectTimeoutSeconds = 5;
  req.timeoutSeconds = 10;
  auto resp = net::Do(req);
  return resp.ok() && resp->status == 200;
}

// The fixed paths are tried in order and must be executable; PATH is searched only when none fits.
// Callers take an empty result as "not installed".
std::string firstExisting(std::initializer_list<const char*> paths, const std::string& name) {
  for (const char* p : paths) {
    if (::access(p, X_OK) == 0) return p;
  }
  return util::LookPath(name);
}

// Shared by all daemons of the process, so that no two builds get the same context folder name.
std::atomic<int> g_contexts{0};

}  // namespace

std::unique_ptr<DockerDaemon> DockerDaemon::Start(std::string* why) {
  auto fail = [&](const std::string& reason) -> std::unique_ptr<DockerDaemon> {
    if (why) *why = reason;
    return nullptr;
  };
  if (::geteuid() != 0) return fail("the Docker daemon needs root");
  std::string dockerd = firstExisting({"/usr/sbin/dockerd", "/usr/bin/dockerd"}, "dockerd");
  if (dockerd.empty()) return fail("dockerd is not installed (scripts/install-deps.sh installs docker.io)");

  // From here on a failing return also destroys d. Until the fork its pid_ is -1, so the
  // destructor signals no dockerd.
  std::unique_ptr<DockerDaemon> d(new DockerDaemon());
  // The client of the same package: another one on PATH may not speak to this daemon.
  d->cli_ = firstExisting({"/usr/bin/docker"}, "docker");
  if (d->cli_.empty()) return fail("the docker client is not installed");
  d->socketPath_ = d->dir_.file("d.sock");
  std::string execRoot = d->dir_.file("exec");
  // A Unix socket path on Linux holds 107 characters and a terminator. Forty are kept for what is
  // appended below the exec root, so a root of 67 characters passes and one of 68 is refused.
  if (execRoot.size() + 40 > 107) return fail("the temporary folder's path is too long for the daemon's sockets");
  for (const char* sub : {"data", "exec", "client"}) ::mkdir(d->dir_.file(sub).c_str(), 0700);
  // The daemon's identity key lives in /etc/docker unless told otherwise; daemons of parallel
  // runs would share it (and race to create it).
  WriteTestFile(d->dir_.file("daemon.json"), "{\"deprecated-key-path\": \"" + d->dir_.file("key.json") + "\"}\n");

  std::vector<std::string> args = {dockerd,
                                   "--host=unix://" + d->socketPath_,
                                   "--data-root=" + d->dir_.file("data"),
                                   "--exec-root=" + execRoot,
                                   "--pidfile=" + d->dir_.file("dockerd.pid"),
                                   "--config-file=" + d->dir_.file("daemon.json"),
                                   "--storage-driver=vfs",
                                   "--bridge=none",
                                   "--iptables=false",
                                   "--ip-forward=false",
                                   "--ip-masq=false",
                                   "--userland-proxy=false"};
  // dockerd exits on a flag it does not know, so this one is passed only when the help text lists
  // it.
  auto help = util::RunProcess({dockerd, "--help"});
  if (help.ok() && (help->out + help->err).find("--ip6tables") != std::string::npos) {
    args.push_back("--ip6tables=false");
  }
  // The pointers refer to the strings inside args, so args must not change after this. The null
  // entry ends the list for execv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = d->dir_.file("dockerd.log");

  pid_t pid = ::fork();
  if (pid < 0) return fail("cannot fork for dockerd");
  // The child sends its output to the log that lastLines reads. If execv fails it leaves with 127,
  // which the parent's loop sees as a daemon that ended early.
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Set before the wait, so that the destructor stops the daemon if it never answers.
  d->pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!answers(d->socketPath_)) {
    if (exited(pid)) {
      // exited() has reaped the child; clearing the pid keeps the destructor from signalling a
      // number the system may have given to another process.
      d->pid_ = -1;
      return fail("dockerd ended before it answered:\n" + lastLines(log, 15));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The log is read before the reset, because the folder holding it goes with the object.
      std::string tail = lastLines(log, 15);
      d.reset();
      return fail("dockerd did not answer within two minutes:\n" + tail);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return d;
}

DockerDaemon::~DockerDaemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // After SIGKILL a blocking waitpid reaps the child, so no zombie stays behind.
    if (!waitFor(pid_, 60)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The daemon stops the containerd it started; one left behind by a killed daemon goes too.
  std::ifstream pidFile(dir_.file("exec/containerd/containerd.pid"));
  pid_t containerd = 0;
  // Signal 0 only asks whether the process exists. A missing or unreadable pid file fails the
  // extraction and ends the check here.
  if (pidFile >> containerd && containerd > 1 && ::kill(containerd, 0) == 0) {
    // The pid may have been reused, so the process is signalled only if its command line names
    // this daemon's folder. The arguments there are separated by null bytes, which std::string
    // keeps and find passes over.
    std::ifstream cmdline("/proc/" + std::to_string(containerd) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (cmd.find(dir_.path()) != std::string::npos) ::kill(containerd, SIGTERM);
  }
}

// There are two levels of failure: the Result and the ProcessResult inside it. The callers below
// check both.
util::Result<util::ProcessResult> DockerDaemon::Docker(const std::vector<std::string>& args,
                                                       const std::string& cwd) const {
  std::vector<std::string> argv = {cli_, "--host", uri()};
  argv.insert(argv.end(), args.begin(), args.end());
  util::ProcessOptions opts;
  opts.cwd = cwd;
  opts.env = {{"DOCKER_CONFIG", dir_.file("client")}, {"DOCKER_BUILDKIT", "0"}, {"DOCKER_HOST", uri()}};
  return util::RunProcess(argv, opts);
}

util::Error DockerDaemon::ImportBusybox(const std::string& tag) const {
  std::string busybox = firstExisting({"/bin/busybox"}, "busybox");
  if (busybox.empty()) return util::Error::New("busybox is not installed (busybox-static)");
  std::string root = scratch("busybox-root");
  // An existing folder is accepted, so a second import can reuse the tree of the first.
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return util::Error::New("cannot create " + root);
  ::mkdir((root + "/bin").c_str(), 0755);
  if (auto err = util::CopyFile(busybox, root + "/bin/busybox")) return err;
  ::chmod((root + "/bin/busybox").c_str(), 0755);
  ::unlink((root + "/bin/sh").c_str());
  // symlink fails on an existing name, hence the unlink before it. The relative target resolves
  // inside the image as well as here.
  if (::symlink("busybox", (root + "/bin/sh").c_str()) != 0) return util::Error::New("cannot link bin/sh");
  std::string tarPath = scratch("busybox.tar");
  // Changing to root and packing "." keeps the host path out of the archive: root/bin/busybox
  // becomes /bin/busybox in the image.
  auto tar = util::RunProcessChecked({"tar", "-C", root, "-cf", tarPath, "."});
  if (!tar.ok()) return tar.error();
  auto run = Docker({"import", tarPath, tag});
  if (!run.ok()) return run.error();
  if (!run->ok()) return util::Error::New("docker import failed: " + run->out + run->err);
  return {};
}

util::Error DockerDaemon::BuildImage(const std::string& tag, const std::string& dockerfile,
                                     const std::map<std::string, std::string>& files) const {
  std::string ctx = scratch("context-" + std::to_string(g_contexts++));
  // Unlike the busybox tree, a context folder must be new; leftovers would end up in the build.
  if (::mkdir(ctx.c_str(), 0755) != 0) return util::Error::New("cannot create " + ctx);
  WriteTestFile(ctx + "/Dockerfile", dockerfile);
  for (const auto& [name, content] : files) {
    // A name may contain folders: "etc/app/a.conf" first creates etc/app in the context.
    std::filesystem::create_directories(std::filesystem::path(ctx + "/" + name).parent_path());
    WriteTestFile(ctx + "/" + name, content);
  }
  auto run = Docker({"build", "--rm", "-t", tag, ctx});
  if (!run.ok()) return run.error();
  if (!run->ok()) return util::Error::New("docker build failed: " + run->out + run->err);
  return {};
}

}  // namespace zarn::fakes
