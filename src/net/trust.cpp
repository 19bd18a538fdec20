#include "net/trust.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "net/curl_holder.hpp"
#include "util/atomic_file.hpp"

namespace zarn::net {
namespace {

std::mutex g_mutex;

// Built on first use: a global would be constructed at every start.
TrustOptions& storedOptions() {
  static TrustOptions o;
  return o;
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

// A record line: "host:port key", then the keys the server may present next (NEXT_ANY: any).
constexpr const char* NEXT_ANY = "*";

struct KnownHostLine {
  std::string text;  // the line as read
  std::string host;  // empty for comments and blank lines
  std::string fingerprint;
  std::vector<std::string> next;
};

KnownHostLine recordLine(const std::string& host, const std::string& fingerprint, std::vector<std::string> next = {}) {
  std::string text = host + " " + fingerprint;
  for (const auto& n : next) text += " " + n;
  return {text, host, fingerprint, std::move(next)};
}

util::Result<std::vector<KnownHostLine>> readKnownHosts(const std::string& path) {
  std::vector<KnownHostLine> lines;
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return lines;
    return util::Error::New("open " + path + ": " + std::strerror(errno));
  }
  std::string text;
  while (std::getline(in, text)) {
    KnownHostLine line{text, "", "", {}};
    if (!text.empty() && text[0] != '#') {
      std::istringstream fields(text);
      fields >> line.host >> line.fingerprint;
      for (std::string n; fields >> n;) line.next.push_back(n);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

util::Error writeKnownHosts(const std::string& path, const std::vector<KnownHostLine>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.text + "\n";
  return util::WriteFileAtomic(path, out, 0600);
}

std::vector<KnownHostLine>::iterator findLine(std::vector<KnownHostLine>& lines, const std::string& key) {
  return std::find_if(lines.begin(), lines.end(), [&](const KnownHostLine& l) { return l.host == key; });
}

bool listsNext(const KnownHostLine& line, const std::string& next) {
  return std::find(line.next.begin(), line.next.end(), next) != line.next.end();
}

std::string base64(const unsigned char* data, size_t len) {
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string X509KeyFingerprint(X509* cert) {
  if (!cert) return "";
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return "";
  std::string fingerprint = KeyFingerprint(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return fingerprint;
}

std::string KeyFingerprint(const unsigned char* der, size_t len) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, len, digest);
  return "SHA256:" + base64(digest, sizeof digest);
}

void SetTrustOptions(const TrustOptions& options) {
  std::lock_guard lock(g_mutex);
  storedOptions() = options;
}

TrustOptions GetTrustOptions() {
  std::lock_guard lock(g_mutex);
  return storedOptions();
}

std::string KnownHostsPath() {
  auto opts = GetTrustOptions();
  if (!opts.knownHostsFile.empty()) return opts.knownHostsFile;
  return homeDir() + "/.zarnctl_known_hosts";
}

std::string HostPortKey(const std::string& host, long port) {
  bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

util::Result<std::optional<KnownHostRecord>> FindKnownHost(const std::string& host, long port) {
  auto lines = readKnownHosts(KnownHostsPath());
  if (!lines) return lines.error();
  auto key = HostPortKey(host, port);
  for (size_t i = 0; i < lines->size(); ++i) {
    const KnownHostLine& l = (*lines)[i];
    if (l.host == key) return std::optional<KnownHostRecord>(KnownHostRecord{l.fingerprint, l.next, i + 1});
  }
  return std::optional<KnownHostRecord>();
}

std::optional<std::string> RecordedServerKey(const std::string& host, long port) {
  auto found = FindKnownHost(host, port);
  if (!found || !*found) return std::nullopt;
  return (*found)->fingerprint;
}

util::Error RecordServerKey(const std::string& host, long port, const std::string& fingerprint) {
  auto path = KnownHostsPath();
  auto lines = readKnownHosts(path);
  if (!lines) return lines.error();
  auto key = HostPortKey(host, port);
  std::vector<KnownHostLine> out;
  for (auto& l : *lines) {
    if (l.host != key) out.push_back(std::move(l));
  }
  out.push_back(recordLine(key, fingerprint));
  return writeKnownHosts(path, out);
}

util::Result<ServerKeyCheck> CheckServerKey(const std::string& host, long port, const std::string& fingerprint) {
  std::string path = KnownHostsPath();
  auto lines = readKnownHosts(path);
  if (!lines) return lines.error();
  auto key = HostPortKey(host, port);
  auto found = findLine(*lines, key);
  bool announced = false;
  if (found == lines->end()) {
    lines->push_back(recordLine(key, fingerprint));
  } else if (found->fingerprint == fingerprint) {
    return ServerKeyCheck::Known;
  } else if ((announced = listsNext(*found, fingerprint)) || listsNext(*found, NEXT_ANY)) {
    // The server presents the key it was to present next: the one it presented so far is dropped.
    *found = recordLine(key, fingerprint);
  } else {
    return util::Error::Make<ServerKeyMismatchError>(
        "the server key of " + key + " (" + fingerprint + ") differs from the one recorded in " + path + " (line " +
        std::to_string(found - lines->begin() + 1) +
        "); nothing was sent. If the device's certificate was replaced on purpose, remove that line and retry.");
  }
  if (auto err = writeKnownHosts(path, *lines)) {
    return util::Error::New("cannot record the server key in " + path + ": " + err.Text());
  }
  if (announced) return ServerKeyCheck::Known;
  std::fprintf(stderr, "Recorded the key %s of %s in %s\n", fingerprint.c_str(), key.c_str(), path.c_str());
  std::fflush(stderr);
  return ServerKeyCheck::Recorded;
}

util::Error ForgetServerKey(const std::string& host, long port) {
  auto path = KnownHostsPath();
  auto lines = readKnownHosts(path);
  if (!lines) return lines.error();
  auto key = HostPortKey(host, port);
  std::vector<KnownHostLine> out;
  bool found = false;
  for (auto& l : *lines) {
    if (l.host == key) {
      found = true;
      continue;
    }
    out.push_back(std::move(l));
  }
  if (!found) return {};
  return writeKnownHosts(path, out);
}

util::Result<std::string> CertificateKeyFingerprint(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return util::Error::New("cannot read the certificate");
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return util::Error::New("the text holds no PEM certificate");
  auto fp = X509KeyFingerprint(cert.get());
  if (fp.empty()) return util::Error::New("cannot read the certificate's public key");
  return fp;
}

util::Error RecordServerCertificate(const std::string& host, long port, const std::string& pem) {
  auto fp = CertificateKeyFingerprint(pem);
  if (!fp) return fp.error();
  return RecordServerKey(host, port, *fp);
}

namespace {

// Adds a key (or NEXT_ANY) to those the server may present next; without a record, a key is
// recorded as the server's and NEXT_ANY leaves nothing to keep.
util::Error addNextKey(const std::string& host, long port, const std::string& next) {
  auto path = KnownHostsPath();
  auto lines = readKnownHosts(path);
  if (!lines) return lines.error();
  auto key = HostPortKey(host, port);
  auto found = findLine(*lines, key);
  if (found == lines->end()) return next == NEXT_ANY ? util::Error() : RecordServerKey(host, port, next);
  if (found->fingerprint == next || listsNext(*found, next)) return {};
  found->next.push_back(next);
  *found = recordLine(key, found->fingerprint, std::move(found->next));
  return writeKnownHosts(path, *lines);
}

}  // namespace

util::Error ExpectServerCertificate(const std::string& host, long port, const std::string& pem) {
  auto fp = CertificateKeyFingerprint(pem);
  if (!fp) return fp.error();
  return addNextKey(host, port, *fp);
}

util::Error ExpectUnknownServerKey(const std::string& host, long port) { return addNextKey(host, port, NEXT_ANY); }

}  // namespace zarn::net
