#pragma once
// How the client decides to trust a TLS server. A certificate that verifies against the trust
// store (the system's, or TrustOptions::caFile) for the host name is accepted. Otherwise the
// server is trusted on first use: the SHA-256 fingerprint of its public key is recorded per host
// and port in the known-hosts file, and a later connection whose key differs is refused before
// any request is sent. A host and port with a record is checked against it alone, in the one
// handshake, and the trust store is not read; only a key the record refuses is put to the trust
// store, so that a device whose new certificate the store vouches for is accepted as before. A key
// marked deleted is refused on every connection before the store is asked, the retry included.
//
// A record line is "host:port key", followed by the keys the server may present next (after a
// certificate import it accepted, or a removal after which it named the certificate it uses):
// until a connection presents one of them, the recorded key stays accepted as well. Then
// "deleted:" and a key, for each certificate that the user removed: refused as such until the
// user imports it again, whatever line of the host marks it and whatever the lines name. No key
// is ever accepted that neither the user nor a trusted connection named (the "*" that older
// builds wrote names none), nor one of a certificate that the user removed; a line "host:port"
// alone names no key and refuses every one.
//
// Each change of the file is one read-change-write under an exclusive lock beside it
// ("<file>.lock"), so that runs at once keep each other's records. Anything but a regular file,
// or a file above 16 MiB, is refused at once, without waiting on it.
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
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

enum class ServerKeyCheck {
  Recorded,  // first use: the key is recorded now, and a line on standard error says where
  Known,     // the recorded key
};

// Trust on first use, for every TLS client of the tool (HTTPS, WebSocket): fingerprint is the
// server's public key as "SHA256:" and base64 (X509KeyFingerprint), checked against the record for
// host and port. A key the record names as the next one becomes the recorded key, in place of the
// one before (Known). Any other key is a ServerKeyMismatchError naming the file and the line to
// remove (or, on a host with deleted keys, to write the device's key on); the key of a certificate
// the user removed is one naming the key the record takes once the server restarts, and the line
// to keep. A known-hosts file that cannot be read or written is a plain error. Callers check
// before they send anything, and prefix their own context to the error text.
util::Result<ServerKeyCheck> CheckServerKey(const std::string& host, long port, const std::string& fingerprint);

// Asked in the handshake of every connection whose key the trust store is to judge, before it does:
// a key marked deleted for its host is refused as CheckServerKey refuses it (DeletedServerKeyError),
// whatever the store says. A known-hosts file that cannot be read holds no mark to go by (as a host
// without a line): the store decides.
util::Error RefuseDeletedServerKey(const std::string& host, long port, const std::string& fingerprint);

// "host:port" as the known-hosts file names a server ("[::1]:8443" for IPv6 hosts).
std::string HostPortKey(const std::string& host, long port);

// The recorded fingerprint ("SHA256:" and base64) of a server, if any.
std::optional<std::string> RecordedServerKey(const std::string& host, long port);
// Records (or replaces) the fingerprint of a server; the file is rewritten atomically, mode 0600.
util::Error RecordServerKey(const std::string& host, long port, const std::string& fingerprint);
// Records the public key of a PEM certificate as the server's key (after the device certificate
// was replaced on purpose).
util::Error RecordServerCertificate(const std::string& host, long port, const std::string& pem);
// The server will present the key of this PEM certificate once it restarts (it accepted the
// import): held beside the recorded key, both accepted, until a connection presents the new one.
// Without a record, the key is recorded as the server's.
util::Error ExpectServerCertificate(const std::string& host, long port, const std::string& pem);
// After the server removed its certificate on request, before anything more is asked of it: the
// removed certificate's key leaves the record and stays on its line as deleted, refused from then
// on with a line of its own. That is the key the record named as next (an import's, which the
// server had not presented yet: the recorded key stays, as the server presents it until it
// restarts), or, when none was pending, the key presented on the connection that carried the
// removal (Response::serverKey; empty: the recorded key). Every other key named as next goes too,
// unconfirmed. A host without a line gets one, with the mark alone. Returns the keys marked, for
// HoldCertificateInUse; none without a line and a presented key.
util::Result<std::vector<std::string>> MarkRemovedCertificate(const std::string& host, long port,
                                                              const std::string& presented);
// What the user is told after a removal; each text is empty when there is nothing to tell.
struct RemovedCertificateLines {
  std::string removed;  // the removed keys stay refused; the key the device must restart with
  std::string notice;   // the next key could not be learned
};
// Then: inUsePem is the certificate that the server names as in use now, over a trusted
// connection: its key is held as the next one, or takes the place of a removed recorded key, and
// is refused no more. Without it (or when it holds no PEM certificate) a record left without a key
// stays, so that every key is refused until the user writes the next one on the line. marked is
// what MarkRemovedCertificate returned. Nothing is told without a record.
util::Result<RemovedCertificateLines> HoldCertificateInUse(const std::string& host, long port,
                                                           const std::vector<std::string>& marked,
                                                           const std::optional<std::string>& inUsePem);
// Drops a server's record, so that the next connection records its key anew.
util::Error ForgetServerKey(const std::string& host, long port);

// The fingerprint of the public key of a PEM certificate: "SHA256:" and standard base64.
util::Result<std::string> CertificateKeyFingerprint(const std::string& pem);

}  // namespace zarn::net
