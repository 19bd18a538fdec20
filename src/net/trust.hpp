#pragma once
// How the client decides to trust a TLS server. A certificate that verifies against the trust
// store (the system's, or TrustOptions::caFile) for the host name is accepted. Otherwise the
// server is trusted on first use: the SHA-256 fingerprint of its public key is recorded per host
// and port in the known-hosts file, and a later connection whose key differs is refused before
// any request is sent.
#include <optional>
#include <string>

#include "util/error.hpp"

namespace zarn::net {

struct TrustOptions {
  std::string caFile;          // trust store bundle; empty: the system's
  std::string knownHostsFile;  // empty: "$HOME/.zarnctl_known_hosts"
};

// Process-wide trust settings (tests point them at a test CA and a temporary home).
void SetTrustOptions(const TrustOptions& options);
TrustOptions GetTrustOptions();
// The known-hosts path in force.
std::string KnownHostsPath();

// "host:port" as the known-hosts file names a server ("[::1]:8443" for IPv6 hosts).
std::string HostPortKey(const std::string& host, long port);

// The recorded fingerprint ("SHA256:" and base64) of a server, if any.
std::optional<std::string> RecordedServerKey(const std::string& host, long port);
// Records (or replaces) the fingerprint of a server; the file is rewritten atomically, mode 0600.
util::Error RecordServerKey(const std::string& host, long port, const std::string& fingerprint);
// Records the public key of a PEM certificate as the server's key (after the device certificate
// was replaced on purpose).
util::Error RecordServerCertificate(const std::string& host, long port, const std::string& pem);
// Drops a server's record, so that the next connection records its key anew.
util::Error ForgetServerKey(const std::string& host, long port);

// The fingerprint of the public key of a PEM certificate: "SHA256:" and standard base64.
util::Result<std::string> CertificateKeyFingerprint(const std::string& pem);

}  // namespace zarn::net
