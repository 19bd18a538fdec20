#pragma once
// The built-in SSH client: an interactive login shell on a server, reached with one unencrypted
// PEM private key (public-key authentication only), the server's host key checked against an
// OpenSSH known-hosts file. libssh is opened when the client starts (ssh_loader.hpp).
#include <functional>
#include <string>

#include "net/ssh_loader.hpp"
#include "util/error.hpp"

namespace zarn::net {

// The pseudo-terminal the shell gets: its type and its size in characters. libssh 0.10 asks for
// no pixel sizes and no terminal modes: the server's defaults hold, its echo among them.
inline constexpr const char* SSH_PTY_TERM = "xterm";
inline constexpr int SSH_PTY_ROWS = 80;
inline constexpr int SSH_PTY_COLUMNS = 40;

struct SshShellOptions {
  std::string host;
  long port = 22;
  std::string user;
  std::string privateKey;      // the PEM text
  std::string knownHostsFile;  // empty: ".ssh/known_hosts" in $HOME
  // Asked about a host the file does not list (its name as the file writes it, the key's type and
  // its "SHA256:" fingerprint); true records the key and goes on. Unset: such a host is refused.
  std::function<bool(const std::string& name, const std::string& keyType, const std::string& fingerprint)>
      trustUnknownHost;
  int inFd = 0;
  // Called once as forwarding starts (after the trust question): input that a buffer above inFd
  // has already taken from it, sent first.
  std::function<std::string()> heldInput;
  int outFd = 1;
  int errFd = 2;
};

// The host was not listed and trustUnknownHost said no.
class SshHostNotTrustedError : public util::ErrorInfo {
 public:
  explicit SshHostNotTrustedError(std::string name) : name_(std::move(name)) {}
  std::string Text() const override { return "host " + name_ + " was not trusted"; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// The host's key differs from the one the known-hosts file lists for it.
class SshHostKeyChangedError : public util::ErrorInfo {
 public:
  explicit SshHostKeyChangedError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// The known-hosts file marks the host's key "@revoked".
class SshHostKeyRevokedError : public util::ErrorInfo {
 public:
  explicit SshHostKeyRevokedError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Connects over TCP, performs the handshake, checks the host key, authenticates, requests the
// pseudo-terminal (only when inFd is a terminal) and starts the login shell; then, in one poll loop, copies the
// session's output and error output to outFd and errFd as they arrive while standard input is forwarded a line at a
// time (a failed write is ignored; the shell ending does not end the loop). An inFd that is a
// terminal is in raw mode until the shell ends (util::RawTerminal): the device's terminal echoes,
// each key goes as it is typed, and the end-of-input key (Ctrl+D) ends the input; once the shell
// has ended, the terminal is back in line mode while the loop waits for the end of input. At the
// end of input (or a read failure) what was read is sent and the session's input is closed. Input
// from a terminal closes the session with it; other input (a pipe, a file) closes it once the
// shell has ended, its output shown to the last. No error is returned then. Every failure up to
// the start of the shell is returned: the library's load error, SshHostNotTrustedError,
// SshHostKeyChangedError, SshHostKeyRevokedError (nothing sent), or a plain error naming the step
// (a known-hosts file that cannot be read or written among them).
util::Error RunSshShell(const SshShellOptions& options);

// How a known-hosts file names a server: the bare host for port 22, "[host]:port" otherwise.
std::string SshKnownHostName(const std::string& host, long port);

enum class KnownHost { Listed, NotListed, Changed, Revoked };
struct KnownHostCheck {
  KnownHost state = KnownHost::NotListed;
  size_t line = 0;  // Revoked: the first line (from 1) that marks the key "@revoked" for the host
};
// The host key (its type name, "ecdsa-sha2-nistp256", and its base64 form as a known-hosts line
// writes it) against the file: plain, hashed, bracketed and pattern names, lines of any key type.
// A key that a "@revoked" line of the host holds is Revoked, whatever other lines list; comments,
// "@cert-authority" lines and lines that libssh cannot read are passed over. A file that does not
// exist lists nothing; one that cannot be read is an error.
util::Result<KnownHostCheck> CheckKnownHost(const SshApi& api, const std::string& file, const std::string& name,
                                            const std::string& typeName, const std::string& base64Key);
// Appends "<name> <type> <base64 key>" to the file, rewritten atomically beside itself (its mode
// kept; a new file 0644, in a folder made 0700).
util::Error RecordKnownHost(const std::string& file, const std::string& name, const std::string& typeName,
                            const std::string& base64Key);

}  // namespace zarn::net
