#pragma once
// A real OpenSSH server for tests, on 127.0.0.1 at a free port, with its own configuration, host
// key and authorized keys in a private temporary folder; it lets the current user in by public
// key only, with OpenSSH's defaults otherwise (RSA signatures made with SHA-1, "ssh-rsa", are
// refused). Stopped by its pid when the object goes.
//
//   std::string why;
//   auto sshd = fakes::SshServer::Start({}, &why);
//   if (!sshd) GTEST_SKIP() << why;
//   std::string pem = sshd->AuthorizeNewKey("ecdsa");  // a PEM private key it accepts
//   ... connect to 127.0.0.1:sshd->port() as sshd->user() ...
#include <sys/types.h>

#include <memory>
#include <string>

#include "fakes/test_pki.hpp"

namespace zarn::fakes {

struct SshServerOptions {
  std::string hostKeyType = "ecdsa";  // as ssh-keygen names it ("ecdsa", "rsa", "ed25519")
  // Non-empty: the user gets only internal-sftp, chrooted to this folder (sshd wants it and every
  // folder above it owned by root and writable by nobody else), so that scp's ":/" lands there.
  std::string sftpChroot{};
};

class SshServer {
 public:
  // Null, with the reason in *why, where sshd or ssh-keygen is missing or the server does not
  // come up within ten seconds.
  static std::unique_ptr<SshServer> Start(const SshServerOptions& options, std::string* why);
  ~SshServer();  // SIGTERM to its pid, then the folder goes
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  // The host key as a known-hosts file lists it: "[127.0.0.1]:<port> <type> <base64>".
  std::string KnownHostsLine() const;
  // The same name with another key of the same type: a host key that changed.
  std::string ChangedKnownHostsLine() const;
  // A new unencrypted PEM key pair of the type ("ecdsa", "rsa", "ed25519"); the server accepts the public
  // half from now on. Returns the private key's text; empty when ssh-keygen fails.
  std::string AuthorizeNewKey(const std::string& type);
  // A private scratch file name that goes with the server.
  std::string scratch(const std::string& name) const { return dir_.file("scratch-" + name); }
  // What the server logged.
  std::string Log() const;

 private:
  SshServer() = default;
  TempDir dir_;
  int port_ = 0;
  int keys_ = 0;
  std::string hostKeyType_;
  std::string user_;
  pid_t pid_ = -1;
};

}  // namespace zarn::fakes
