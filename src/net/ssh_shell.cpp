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
#include <string_view>

#include "util/atomic_file.hpp"
#include "util/checksum.hpp"
#include "util/files.hpp"
#include "util/terminal.hpp"
#include "util/unique_fd.hpp"

namespace zarn::net {

namespace {

constexpr int CONNECT_TIMEOUT_MS = 30000;
// The library's own calls made blocking (handshake, authentication, the requests, the close).
constexpr long SESSION_TIMEOUT_S = 30;

std::string lastError(const SshApi& api, ssh_session session) {
  const char* msg = api.ssh_get_error(session);
  return msg && *msg ? std::string(msg) : std::string("unknown error");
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

std::string knownHostsFileOf(const SshShellOptions& o) {
  if (!o.knownHostsFile.empty()) return o.knownHostsFile;
  const char* home = ::getenv("HOME");
  return std::string(home ? home : "") + "/.ssh/known_hosts";
}

// What libssh hands out and the caller frees, each with its own function.
struct Base64Text {
  const SshApi& api;
  char* text = nullptr;
  ~Base64Text() {
    if (text != nullptr) api.ssh_string_free_char(text);
  }
};

// The session's owners, freed in reverse order on every way out.
struct Session {
  const SshApi& api;
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  explicit Session(const SshApi& a) : api(a) {}
  ~Session() {
    if (session == nullptr) return;
    api.ssh_set_blocking(session, 1);
    if (channel != nullptr) {
      api.ssh_channel_close(channel);
      api.ssh_channel_free(channel);
    }
    api.ssh_disconnect(session);
    api.ssh_free(session);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

util::Error checkHostKey(const SshApi& api, ssh_session session, const SshShellOptions& o) {
  ssh_key raw = nullptr;
  if (api.ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) {
    return util::Error::New("the server sent no host key: " + lastError(api, session));
  }
  std::unique_ptr<ssh_key_struct, decltype(api.ssh_key_free)> key(raw, api.ssh_key_free);
  unsigned char* hash = nullptr;
  size_t hashLen = 0;
  std::string fingerprint;
  if (api.ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLen) == 0) {
    fingerprint = util::Base64Encode(std::string_view(reinterpret_cast<const char*>(hash), hashLen));
    api.ssh_clean_pubkey_hash(&hash);
  }
  while (!fingerprint.empty() && fingerprint.back() == '=') fingerprint.pop_back();
  fingerprint = "SHA256:" + fingerprint;
  const char* type = api.ssh_key_type_to_char(api.ssh_key_type(key.get()));
  Base64Text blob{api};
  if (type == nullptr || api.ssh_pki_export_pubkey_base64(key.get(), &blob.text) != SSH_OK) {
    return util::Error::New("the server's host key is of a type that cannot be checked");
  }
  const std::string typeName = type;

  const std::string file = knownHostsFileOf(o);
  const std::string name = SshKnownHostName(o.host, o.port);
  auto known = CheckKnownHost(api, file, name, typeName, blob.text);
  if (!known) return known.error();
  switch (known->state) {
    case KnownHost::Listed:
      return {};
    case KnownHost::Revoked:
      return util::Error::Make<SshHostKeyRevokedError>("the " + typeName + " host key of " + name + " (" + fingerprint +
                                                       ") is marked @revoked on line " + std::to_string(known->line) +
                                                       " of " + file + ": no session was opened");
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
  return RecordKnownHost(file, name, typeName, blob.text);
}

// The shell's input and output until the session is over; typed: the input is a terminal.
void forward(const SshApi& api, ssh_session session, ssh_channel channel, int sock, const SshShellOptions& o,
             bool typed, util::RawTerminal& terminal) {
  api.ssh_set_blocking(session, 0);
  std::string partial;  // read, but no line end yet
  std::string pending;  // whole lines (and at the end, the rest) not yet taken by the session
  bool inputEnded = false;
  bool eofSent = false;
  bool remoteEnded = false;
  // Typed input ends the session with its end-of-input key. Other input is a script that the
  // shell may read only after it has all come: the session lasts until the shell ends.
  // A raw terminal sends each key as it is typed: the device's terminal edits the line.
  char endKey = terminal.Active() ? terminal.EndOfInputKey() : '\0';
  auto takeLines = [&] {
    size_t taken = partial.size();
    if (!terminal.Active()) {
      const size_t end = partial.rfind('\n');
      taken = end == std::string::npos ? 0 : end + 1;
    }
    pending.append(partial, 0, taken);
    partial.erase(0, taken);
  };
  if (o.heldInput) partial = o.heldInput();
  takeLines();
  char buf[16384];
  for (;;) {
    // The session's output first: whatever arrived is shown before the next wait.
    for (int isStderr : {0, 1}) {
      for (;;) {
        int n = api.ssh_channel_read_nonblocking(channel, buf, sizeof buf, isStderr);
        if (n == SSH_ERROR) remoteEnded = true;  // the connection is gone
        if (n <= 0) break;
        writeAll(isStderr ? o.errFd : o.outFd, buf, static_cast<size_t>(n));
      }
    }
    if (!remoteEnded && api.ssh_channel_is_eof(channel) != 0) remoteEnded = true;
    // Nobody reads the keys any more: the terminal echoes again while the user ends the input.
    if (remoteEnded && terminal.Active()) {
      terminal.Restore();
      endKey = '\0';
    }
    while (!pending.empty()) {
      int n = api.ssh_channel_write(channel, pending.data(), static_cast<uint32_t>(pending.size()));
      if (n > 0) {
        pending.erase(0, static_cast<size_t>(n));
      } else if (n == 0 && !remoteEnded) {
        break;  // no window yet: the server's adjustment comes in on the socket
      } else {
        pending.clear();  // the session takes no more input; that is no failure
      }
    }
    if (inputEnded && pending.empty()) {
      if (!eofSent && !remoteEnded) {
        api.ssh_set_blocking(session, 1);
        api.ssh_channel_send_eof(channel);
        api.ssh_set_blocking(session, 0);
      }
      eofSent = true;
      if (typed || remoteEnded) return;
    }
    pollfd fds[2];
    nfds_t count = 0;
    const bool readInput = !inputEnded && pending.empty();
    if (readInput) fds[count++] = {o.inFd, POLLIN, 0};
    // A shell that has ended leaves a socket that is always readable: it is no longer watched.
    if (!remoteEnded) {
      short events = POLLIN;
      if (api.ssh_get_poll_flags(session) & SSH_WRITE_PENDING) events |= POLLOUT;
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
        // Raw mode reads the end-of-input key as a byte; it still ends the input.
        const std::string_view got(buf, static_cast<size_t>(n));
        const size_t end = endKey != '\0' ? got.find(endKey) : std::string_view::npos;
        partial.append(got.substr(0, end));
        takeLines();
        if (end != std::string_view::npos) {
          inputEnded = true;
          pending += partial;
          partial.clear();
        }
      }
    }
  }
}

}  // namespace

std::string SshKnownHostName(const std::string& host, long port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

util::Result<KnownHostCheck> CheckKnownHost(const SshApi& api, const std::string& file, const std::string& name,
                                            const std::string& typeName, const std::string& base64Key) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return KnownHostCheck{};
    return util::Error::New("cannot read " + file + ": " + std::strerror(errno));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::Error::New("cannot read " + file + ": " + std::strerror(errno));
  static constexpr std::string_view REVOKED = "@revoked";
  bool sameType = false;
  bool listed = false;
  size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    bool revoked = false;
    if (line[first] == '@') {
      // A certificate authority lists no key of a host; a revoked key is refused whatever else
      // the file says of it.
      const size_t end = line.find_first_of(" \t", first);
      if (end == std::string::npos || line.compare(first, end - first, REVOKED) != 0) continue;
      first = line.find_first_not_of(" \t", end);
      if (first == std::string::npos) continue;
      revoked = true;
    }
    ssh_knownhosts_entry* raw = nullptr;
    // A line that names another host, or that the library cannot read (a key type it does not
    // know), lists nothing for it; the other lines still count.
    if (api.ssh_known_hosts_parse_line(name.c_str(), line.c_str() + first, &raw) != SSH_OK || raw == nullptr) continue;
    std::unique_ptr<ssh_knownhosts_entry, decltype(api.ssh_knownhosts_entry_free)> entry(raw,
                                                                                         api.ssh_knownhosts_entry_free);
    const char* type = api.ssh_key_type_to_char(api.ssh_key_type(entry->publickey));
    if (type == nullptr || typeName != type) continue;
    Base64Text text{api};
    const bool same =
        api.ssh_pki_export_pubkey_base64(entry->publickey, &text.text) == SSH_OK && base64Key == text.text;
    if (revoked) {
      if (same) return KnownHostCheck{KnownHost::Revoked, number};
      continue;
    }
    sameType = true;
    listed = listed || same;
  }
  if (in.bad()) return util::Error::New("cannot read " + file);
  if (listed) return KnownHostCheck{KnownHost::Listed};
  return KnownHostCheck{sameType ? KnownHost::Changed : KnownHost::NotListed};
}

util::Error RecordKnownHost(const std::string& file, const std::string& name, const std::string& typeName,
                            const std::string& base64Key) {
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
  text += name + " " + typeName + " " + base64Key + "\n";
  if (util::Error err = util::WriteFileAtomic(file, text, mode)) {
    return util::Error::New("cannot record the host key in " + file + ": " + err.Text());
  }
  return {};
}

util::Error RunSshShell(const SshShellOptions& o) {
  auto loaded = LoadSsh();
  if (!loaded) return loaded.error();
  const SshApi& api = **loaded;
  auto sock = connectTcp(o.host, o.port);
  if (!sock) return sock.error();

  Session s(api);
  s.session = api.ssh_new();
  if (s.session == nullptr) return util::Error::New("cannot start an SSH session");
  auto failed = [&](const std::string& step) { return util::Error::New(step + ": " + lastError(api, s.session)); };
  const std::string knownHosts = knownHostsFileOf(o);
  // The library leaves the descriptor it is given open: the socket goes after the session.
  socket_t fd = sock->get();
  const unsigned int port = static_cast<unsigned int>(o.port);
  const long timeout = SESSION_TIMEOUT_S;
  // No ssh_config files: the host, port, user and key are the ones the command names.
  const bool processConfig = false;
  if (api.ssh_options_set(s.session, SSH_OPTIONS_HOST, o.host.c_str()) != SSH_OK ||
      api.ssh_options_set(s.session, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      api.ssh_options_set(s.session, SSH_OPTIONS_USER, o.user.c_str()) != SSH_OK ||
      api.ssh_options_set(s.session, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
      // Only to order the host key algorithms as the file's keys for the host suggest.
      api.ssh_options_set(s.session, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) != SSH_OK ||
      api.ssh_options_set(s.session, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      api.ssh_options_set(s.session, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    return failed("cannot set up an SSH session");
  }
  api.ssh_set_blocking(s.session, 1);
  if (api.ssh_connect(s.session) != SSH_OK) return failed("SSH handshake failed");
  if (util::Error err = checkHostKey(api, s.session, o)) return err;
  {
    // Imported from memory: the key never touches the disk here.
    ssh_key raw = nullptr;
    if (api.ssh_pki_import_privkey_base64(o.privateKey.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK ||
        raw == nullptr) {
      return util::Error::New("authentication as " + o.user + " failed: the private key cannot be read");
    }
    std::unique_ptr<ssh_key_struct, decltype(api.ssh_key_free)> key(raw, api.ssh_key_free);
    // An RSA key signs with rsa-sha2-512 or -256 where the server names them (RFC 8332).
    if (api.ssh_userauth_publickey(s.session, nullptr, key.get()) != SSH_AUTH_SUCCESS) {
      return failed("authentication as " + o.user + " failed");
    }
  }
  s.channel = api.ssh_channel_new(s.session);
  if (s.channel == nullptr || api.ssh_channel_open_session(s.channel) != SSH_OK) {
    return failed("cannot open a session");
  }
  // Input that is no terminal gets none on the device either, as OpenSSH's client does: a shell
  // reading a pseudo-terminal never sees the channel's EOF as the end of its input.
  const bool typed = ::isatty(o.inFd) != 0;
  if (typed && api.ssh_channel_request_pty_size(s.channel, SSH_PTY_TERM, SSH_PTY_COLUMNS, SSH_PTY_ROWS) != SSH_OK) {
    return failed("the pseudo-terminal was refused");
  }
  if (api.ssh_channel_request_shell(s.channel) != SSH_OK) return failed("the shell was refused");
  // The request carries no terminal modes, so the device's terminal echoes: a local terminal in
  // line mode would show every typed line twice.
  util::RawTerminal terminal(o.inFd);
  forward(api, s.session, s.channel, sock->get(), o, typed, terminal);
  return {};
}

}  // namespace zarn::net
