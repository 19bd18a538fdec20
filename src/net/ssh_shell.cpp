#include "net/ssh_shell.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "util/atomic_file.hpp"
#include "util/checksum.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace zarn::net {

namespace {

constexpr int CONNECT_TIMEOUT_MS = 30000;
// The library's own calls made blocking (handshake, authentication, the requests, the close).
constexpr long SESSION_TIMEOUT_MS = 30000;

// The terminal mode codes of the connection protocol.
constexpr unsigned char TTY_OP_END = 0;
constexpr unsigned char MODE_ECHO = 53;
constexpr unsigned char TTY_OP_ISPEED = 128;
constexpr unsigned char TTY_OP_OSPEED = 129;
constexpr uint32_t PTY_SPEED = 14400;

void putMode(std::string& out, unsigned char code, uint32_t value) {
  out += static_cast<char>(code);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

std::string lastError(const Ssh2Api& api, LIBSSH2_SESSION* session) {
  char* msg = nullptr;
  int len = 0;
  api.libssh2_session_last_error(session, &msg, &len, 0);
  return msg && len > 0 ? std::string(msg, static_cast<size_t>(len)) : std::string("unknown error");
}

util::Result<util::UniqueFd> connectTcp(const std::string& host, long port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return util::Error::New("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    util::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) {
      why = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, CONNECT_TIMEOUT_MS);
      } while (ready < 0 && errno == EINTR);
      int soError = ETIMEDOUT;
      socklen_t len = sizeof soError;
      if (ready > 0) ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
      rc = soError == 0 ? 0 : -1;
      errno = soError;
    }
    if (rc != 0) {
      why = std::strerror(errno);
      continue;
    }
    // The library's blocking calls expect a blocking socket; the poll loop sets the session to
    // non-blocking instead.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  return util::Error::New("cannot connect to " + host + ":" + service + ": " + why);
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads the output any more; the session goes on
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int knownHostKeyBits(int keyType) {
  switch (keyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
      return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

std::string defaultKnownHostsFile() {
  const char* home = ::getenv("HOME");
  return std::string(home ? home : "") + "/.ssh/known_hosts";
}

// The session's owners, freed in reverse order on every way out.
struct Session {
  const Ssh2Api& api;
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_CHANNEL* channel = nullptr;
  explicit Session(const Ssh2Api& a) : api(a) {}
  ~Session() {
    if (session == nullptr) return;
    api.libssh2_session_set_blocking(session, 1);
    if (channel != nullptr) {
      api.libssh2_channel_close(channel);
      api.libssh2_channel_free(channel);
    }
    api.libssh2_session_disconnect_ex(session, SSH_DISCONNECT_BY_APPLICATION, "", "");
    api.libssh2_session_free(session);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

util::Error checkHostKey(const Ssh2Api& api, LIBSSH2_SESSION* session, const SshShellOptions& o) {
  size_t len = 0;
  int type = 0;
  const char* key = api.libssh2_session_hostkey(session, &len, &type);
  if (key == nullptr) return util::Error::New("the server sent no host key: " + lastError(api, session));
  const char* hash = api.libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
  std::string fingerprint = hash ? util::Base64Encode(std::string_view(hash, 32)) : std::string();
  while (!fingerprint.empty() && fingerprint.back() == '=') fingerprint.pop_back();
  fingerprint = "SHA256:" + fingerprint;
  const std::string typeName = SshKeyTypeName(type);
  if (typeName.empty()) return util::Error::New("the server's host key is of a type that cannot be checked");

  const std::string file = o.knownHostsFile.empty() ? defaultKnownHostsFile() : o.knownHostsFile;
  const std::string name = SshKnownHostName(o.host, o.port);
  const std::string_view blob(key, len);
  auto known = CheckKnownHost(api, file, name, type, blob);
  if (!known) return known.error();
  switch (*known) {
    case KnownHost::Listed:
      return {};
    case KnownHost::Changed:
      return util::Error::Make<SshHostKeyChangedError>("the " + typeName + " host key of " + name + " (" + fingerprint +
                                                       ") is not the one " + file +
                                                       " lists for it: remove that line if the change is expected");
    case KnownHost::NotListed:
      break;
  }
  if (!o.trustUnknownHost || !o.trustUnknownHost(name, typeName, fingerprint)) {
    return util::Error::Make<SshHostNotTrustedError>(name);
  }
  return RecordKnownHost(file, name, typeName, blob);
}

// The shell's input and output until the end of input.
void forward(const Ssh2Api& api, LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel, int sock,
             const SshShellOptions& o) {
  api.libssh2_session_set_blocking(session, 0);
  std::string partial;  // read, but no line end yet
  std::string pending;  // whole lines (and at the end, the rest) not yet taken by the session
  bool inputEnded = false;
  bool remoteEnded = false;
  auto takeLines = [&] {
    size_t end = partial.rfind('\n');
    if (end == std::string::npos) return;
    pending.append(partial, 0, end + 1);
    partial.erase(0, end + 1);
  };
  if (o.heldInput) partial = o.heldInput();
  takeLines();
  char buf[16384];
  for (;;) {
    // The session's output first: whatever arrived is shown before the next wait.
    for (int stream : {0, SSH_EXTENDED_DATA_STDERR}) {
      for (;;) {
        ssize_t n = api.libssh2_channel_read_ex(channel, stream, buf, sizeof buf);
        if (n <= 0) break;
        writeAll(stream == 0 ? o.outFd : o.errFd, buf, static_cast<size_t>(n));
      }
    }
    if (!remoteEnded && api.libssh2_channel_eof(channel) != 0) remoteEnded = true;
    while (!pending.empty()) {
      ssize_t n = api.libssh2_channel_write_ex(channel, 0, pending.data(), pending.size());
      if (n > 0) {
        pending.erase(0, static_cast<size_t>(n));
      } else if (n == LIBSSH2_ERROR_EAGAIN && !remoteEnded) {
        break;
      } else {
        pending.clear();  // the session takes no more input; that is no failure
      }
    }
    if (inputEnded && pending.empty()) {
      api.libssh2_session_set_blocking(session, 1);
      api.libssh2_channel_send_eof(channel);
      return;
    }
    pollfd fds[2];
    nfds_t count = 0;
    const bool readInput = !inputEnded && pending.empty();
    if (readInput) fds[count++] = {o.inFd, POLLIN, 0};
    // A shell that has ended leaves a socket that is always readable: it is no longer watched.
    if (!remoteEnded) {
      short events = POLLIN;
      if (api.libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
      fds[count++] = {sock, events, 0};
    }
    if (count == 0) continue;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      inputEnded = true;
      pending += partial;
      partial.clear();
      continue;
    }
    if (readInput && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(o.inFd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        inputEnded = true;
        pending += partial;
        partial.clear();
      } else {
        partial.append(buf, static_cast<size_t>(n));
        takeLines();
      }
    }
  }
}

}  // namespace

std::string SshPtyModes() {
  std::string modes;
  putMode(modes, MODE_ECHO, 0);
  putMode(modes, TTY_OP_ISPEED, PTY_SPEED);
  putMode(modes, TTY_OP_OSPEED, PTY_SPEED);
  modes += static_cast<char>(TTY_OP_END);
  return modes;
}

std::string SshKnownHostName(const std::string& host, long port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

std::string SshKeyTypeName(int keyType) {
  switch (keyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return "ssh-rsa";
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return "ssh-dss";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return "ecdsa-sha2-nistp256";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return "ecdsa-sha2-nistp384";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return "ecdsa-sha2-nistp521";
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return "ssh-ed25519";
    default:
      return {};
  }
}

util::Result<KnownHost> CheckKnownHost(const Ssh2Api& api, const std::string& file, const std::string& name,
                                       int keyType, std::string_view key) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return KnownHost::NotListed;
    return util::Error::New("cannot read " + file + ": " + std::strerror(errno));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::Error::New("cannot read " + file + ": " + std::strerror(errno));
  // The list belongs to a session in the library's interface, but only for its allocator: one
  // of its own keeps the check apart from the connection. It goes after the list.
  std::unique_ptr<LIBSSH2_SESSION, decltype(api.libssh2_session_free)> owner(
      api.libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr), api.libssh2_session_free);
  if (!owner) return util::Error::New("cannot check " + file + ": the SSH library has no memory");
  std::unique_ptr<LIBSSH2_KNOWNHOSTS, decltype(api.libssh2_knownhost_free)> hosts(
      api.libssh2_knownhost_init(owner.get()), api.libssh2_knownhost_free);
  if (!hosts) return util::Error::New("cannot check " + file + ": the SSH library has no memory");
  for (std::string line; std::getline(in, line);) {
    // A line the library cannot read (a marker, a key type it does not know) lists nothing for
    // it; the other lines still count.
    (void)api.libssh2_knownhost_readline(hosts.get(), line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  if (in.bad()) return util::Error::New("cannot read " + file);
  const int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | knownHostKeyBits(keyType);
  libssh2_knownhost* found = nullptr;
  switch (api.libssh2_knownhost_checkp(hosts.get(), name.c_str(), -1, key.data(), key.size(), mask, &found)) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return KnownHost::Listed;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return KnownHost::Changed;
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      return KnownHost::NotListed;
    default:
      return util::Error::New("cannot check the host key against " + file);
  }
}

util::Error RecordKnownHost(const std::string& file, const std::string& name, const std::string& typeName,
                            std::string_view key) {
  std::string text;
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    if (!in && !in.eof()) return util::Error::New("cannot read " + file);
    text = all.str();
    if (!text.empty() && text.back() != '\n') text += '\n';
  } else {
    const std::string dir = util::DirName(file);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return util::Error::New("cannot create " + dir + ": " + std::strerror(errno));
    }
  }
  text += name + " " + typeName + " " + util::Base64Encode(key) + "\n";
  if (util::Error err = util::WriteFileAtomic(file, text, mode)) {
    return util::Error::New("cannot record the host key in " + file + ": " + err.Text());
  }
  return {};
}

util::Error RunSshShell(const SshShellOptions& o) {
  auto loaded = LoadSsh2();
  if (!loaded) return loaded.error();
  const Ssh2Api& api = **loaded;
  auto sock = connectTcp(o.host, o.port);
  if (!sock) return sock.error();

  Session s(api);
  s.session = api.libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (s.session == nullptr) return util::Error::New("cannot start an SSH session");
  api.libssh2_session_set_blocking(s.session, 1);
  api.libssh2_session_set_timeout(s.session, SESSION_TIMEOUT_MS);
  auto failed = [&](const std::string& step) { return util::Error::New(step + ": " + lastError(api, s.session)); };
  if (api.libssh2_session_handshake(s.session, sock->get()) != 0) return failed("SSH handshake failed");
  if (util::Error err = checkHostKey(api, s.session, o)) return err;
  if (api.libssh2_userauth_publickey_frommemory(s.session, o.user.data(), o.user.size(), nullptr, 0,
                                                o.privateKey.data(), o.privateKey.size(), nullptr) != 0) {
    return failed("authentication as " + o.user + " failed");
  }
  s.channel = api.libssh2_channel_open_ex(s.session, "session", sizeof("session") - 1, LIBSSH2_CHANNEL_WINDOW_DEFAULT,
                                          LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0);
  if (s.channel == nullptr) return failed("cannot open a session");
  const std::string modes = SshPtyModes();
  if (api.libssh2_channel_request_pty_ex(s.channel, SSH_PTY_TERM, static_cast<unsigned>(std::strlen(SSH_PTY_TERM)),
                                         modes.data(), static_cast<unsigned>(modes.size()), SSH_PTY_COLUMNS,
                                         SSH_PTY_ROWS, SSH_PTY_WIDTH_PIXELS, SSH_PTY_HEIGHT_PIXELS) != 0) {
    return failed("the pseudo-terminal was refused");
  }
  if (api.libssh2_channel_process_startup(s.channel, "shell", sizeof("shell") - 1, nullptr, 0) != 0) {
    return failed("the shell was refused");
  }
  forward(api, s.session, s.channel, sock->get(), o);
  return {};
}

}  // namespace zarn::net
