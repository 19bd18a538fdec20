/*
 * Start builds a folder with a host key, an empty list of accepted keys and a configuration, forks
 * sshd on it and returns once the port takes connections. The later calls work through the files
 * of that folder: a new client key is appended to the list sshd consults at login, so no restart
 * is needed, and the log is read back from disk. The object owns both the process and the folder,
 * so a failure halfway through Start cleans up by destroying it.
 */
#include "fakes/ssh_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "util/process.hpp"

namespace zarn::fakes {

namespace {

// Binds to port 0, so that the kernel picks a free one, and lets it go again for sshd to bind. 0
// means that no port was found.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Only a TCP connect: it tells that something listens, without starting a login.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Leaves the private key at path and the public one at path + ".pub". ssh-keygen asks before it
// overwrites a file, so callers pass a name not in use yet.
bool keygen(const std::string& type, const std::string& path) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type,        "-m", "PEM",
                                   "-N",         "",   "-C", "zarn-test", "-f", path};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  auto r = util::RunProcess(argv);
  return r.ok() && r->exitCode == 0;
}

// "<type> <base64>" of a public key file.
std::string keyOf(const std::string& pubFile) {
  // The file's third field, the "zarn-test" comment, is left unread.
  std::istringstream in(ReadTestFile(pubFile));
  std::string type, blob;
  in >> type >> blob;
  return type + " " + blob;
}

}  // namespace

std::unique_ptr<SshServer> SshServer::Start(const SshServerOptions& options, std::string* why) {
  auto fail = [&](const std::string& text) {
    *why = text;
    return std::unique_ptr<SshServer>();
  };
  std::string sshd = "/usr/sbin/sshd";
  // The lookup gives the path to start it by: sshd refuses to run under a bare name, as it
  // executes itself again.
  if (::access(sshd.c_str(), X_OK) != 0) sshd = util::LookPath("sshd");
  if (sshd.empty()) return fail("no sshd here (openssh-server)");
  if (util::LookPath("ssh-keygen").empty()) return fail("no ssh-keygen here (openssh-client)");
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) return fail("the current user has no name");

  std::unique_ptr<SshServer> s(new SshServer());
  s->user_ = pw->pw_name;
  s->hostKeyType_ = options.hostKeyType;
  if (!keygen(s->hostKeyType_, s->dir_.file("host_key"))) return fail("ssh-keygen cannot make a host key");
  WriteTestFile(s->dir_.file("authorized_keys"), "");
  // sshd run as root wants its privilege separation folder.
  if (::getuid() == 0) ::mkdir("/run/sshd", 0755);
  s->port_ = freePort();
  if (s->port_ == 0) return fail("no free port");
  // StrictModes is off because sshd would otherwise refuse an authorized_keys file below a folder
  // that others can write to, as /tmp is.
  std::string config = "Port " + std::to_string(s->port_) +
                       "\n"
                       "ListenAddress 127.0.0.1\n"
                       "HostKey " +
                       s->dir_.file("host_key") +
                       "\n"
                       "AuthorizedKeysFile " +
                       s->dir_.file("authorized_keys") +
                       "\n"
                       "PidFile none\n"
                       "StrictModes no\n"
                       "UsePAM no\n"
                       "PasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\n"
                       "PubkeyAuthentication yes\n"
                       "PermitRootLogin prohibit-password\n"
                       "PrintMotd no\n"
                       "PrintLastLog no\n"
                       "LogLevel DEBUG1\n"
                       // A home of its own: the account's start-up files (a version manager's
                       // hook that waits on a stale lock, say) stay out of the test's sessions.
                       "SetEnv HOME=" +
                       s->dir_.path() + "\n";
  if (!options.sftpChroot.empty()) {
    // Match takes every line after it: it comes last.
    config += "Subsystem sftp internal-sftp\nMatch User " + s->user_ + "\n  ChrootDirectory " + options.sftpChroot +
              "\n  ForceCommand internal-sftp\n";
  }
  WriteTestFile(s->dir_.file("sshd_config"), config);
  const std::string log = s->dir_.file("sshd.log");
  // -D keeps sshd in the foreground, so the forked pid stays the server's and can be waited for
  // and signalled; -E fills the file that Log reads.
  std::vector<std::string> args = {sshd, "-D", "-f", s->dir_.file("sshd_config"), "-E", log};
  // Built before the fork: a child of a threaded program should not allocate, since another thread
  // may have held the heap's lock. The pointers lead into args, which must stay unchanged until
  // the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return fail("cannot fork for sshd");
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDWR);
    if (in >= 0) {
      ::dup2(in, 0);
      ::dup2(in, 1);
      ::dup2(in, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Stored before the wait, so that giving up at the deadline also stops the process through the
  // destructor.
  s->pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(s->port_)) {
    int status = 0;
    // An early end, such as a refused configuration or a failed exec (status 127), is noticed here
    // at once. The child is reaped by this call, so the pid is forgotten lest the destructor
    // signal a stranger.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      s->pid_ = -1;
      return fail("sshd ended before it listened:\n" + s->Log());
    }
    if (std::chrono::steady_clock::now() > deadline) return fail("sshd did not listen within ten seconds");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return s;
}

SshServer::~SshServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 50 tries of 100 ms give SIGTERM about five seconds before SIGKILL. The process is reaped in
  // either case, and only then does the folder go, as a member.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string SshServer::KnownHostsLine() const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " + keyOf(dir_.file("host_key.pub"));
}

std::string SshServer::ChangedKnownHostsLine() const {
  const std::string other = dir_.file("other_host_key");
  // The second key is made on the first call and kept, so later calls return the same line. Empty
  // when it cannot be made.
  if (::access((other + ".pub").c_str(), R_OK) != 0 && !keygen(hostKeyType_, other)) return {};
  return "[127.0.0.1]:" + std::to_string(port_) + " " + keyOf(other + ".pub");
}

std::string SshServer::AuthorizeNewKey(const std::string& type) {
  const std::string path = dir_.file("client_key" + std::to_string(++keys_));
  if (!keygen(type, path)) return {};
  // The temporary stream is closed at the end of the statement, so the public half is in the file
  // before the caller holds the private one.
  std::ofstream(dir_.file("authorized_keys"), std::ios::app) << ReadTestFile(path + ".pub");
  return ReadTestFile(path);
}

std::string SshServer::Log() const {
  std::ifstream in(dir_.file("sshd.log"));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace zarn::fakes
