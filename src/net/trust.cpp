#include "net/trust.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

#include "net/curl_holder.hpp"
#include "util/atomic_file.hpp"
#include "util/file_lock.hpp"
#include "util/files.hpp"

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

// A hand-edited or damaged file is refused above this, before it is parsed.
constexpr int64_t MAX_KNOWN_HOSTS_BYTES = int64_t{16} << 20;
constexpr const char* OLD_ANY_KEY = "*";
// Older builds read such a field as a next key, which no presented key ("SHA256:...") matches.
constexpr std::string_view DELETED_MARK = "deleted:";
constexpr const char* REPLACED_ON_PURPOSE =
    "If the device's certificate was replaced on purpose, remove that line and retry.";
// Removing a line with marks would trust the deleted keys again on first use.
constexpr const char* KEEP_THE_LINE =
    " on that line and retry; do not remove the line, or the deleted key is trusted again.";

// A record line: "host:port key", then the keys the server may present next, then "deleted:" and
// each key of a certificate deleted on request. Older builds wrote "*" there for any key: it names
// none, accepts nothing and goes when the record changes.
struct KnownHostLine {
  std::string text;  // the line as read
  std::string host;  // empty for comments and blank lines
  std::string fingerprint;
  std::vector<std::string> next;
  std::vector<std::string> deleted;
};

// An empty fingerprint (with no next key) is the line that names no key.
KnownHostLine recordLine(const std::string& host, const std::string& fingerprint, std::vector<std::string> next = {},
                         std::vector<std::string> deleted = {}) {
  std::string text = fingerprint.empty() ? host : host + " " + fingerprint;
  for (const auto& n : next) text += " " + n;
  for (const auto& d : deleted) text += " " + std::string(DELETED_MARK) + d;
  return {text, host, fingerprint, std::move(next), std::move(deleted)};
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r\v\f", at);
    if (at == std::string_view::npos) return fields;
    const size_t end = std::min(line.find_first_of(" \t\r\v\f", at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
}

// Opened without waiting (a FIFO in its place would block every command) and read whole, once.
util::Result<std::vector<KnownHostLine>> readKnownHosts(const std::string& path) {
  std::vector<KnownHostLine> lines;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return lines;
  auto text = util::ReadRegularFile(path, MAX_KNOWN_HOSTS_BYTES, "16 MiB",
                                    "the known-hosts file must be a regular file of at most 16 MiB", true);
  if (!text) return text.error();
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view raw = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    KnownHostLine line{std::string(raw), "", "", {}, {}};
    if (!raw.empty() && raw[0] != '#') {
      auto fields = fieldsOf(raw);
      if (!fields.empty()) line.host = fields[0];
      for (size_t i = 1; i < fields.size(); ++i) {
        if (fields[i].starts_with(DELETED_MARK)) {
          line.deleted.emplace_back(fields[i].substr(DELETED_MARK.size()));
        } else if (i == 1) {
          line.fingerprint = fields[i];
        } else {
          line.next.emplace_back(fields[i]);
        }
      }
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

// Every change of the file is one read-change-write under the lock beside it, reading the file
// anew under the lock: runs at once (each the first use of its own device) would otherwise lose
// each other's records. change edits the lines and says whether they are to be written.
template <typename Change>
util::Error changeKnownHosts(const std::string& path, Change change) {
  auto lock = util::FileLock::Take(path);
  if (!lock) return lock.error();
  auto lines = readKnownHosts(path);
  if (!lines) return lines.error();
  if (!change(*lines)) return {};
  return writeKnownHosts(path, *lines);
}

std::vector<KnownHostLine>::iterator findLine(std::vector<KnownHostLine>& lines, const std::string& key) {
  return std::find_if(lines.begin(), lines.end(), [&](const KnownHostLine& l) { return l.host == key; });
}

// The next keys of a record that name a key: the "*" of older builds names none.
std::vector<std::string> namedNext(const KnownHostLine& line) {
  std::vector<std::string> next;
  std::copy_if(line.next.begin(), line.next.end(), std::back_inserter(next),
               [](const std::string& n) { return n != OLD_ANY_KEY; });
  return next;
}

bool listsNext(const KnownHostLine& line, const std::string& next) {
  return std::find(line.next.begin(), line.next.end(), next) != line.next.end();
}

bool listsDeleted(const KnownHostLine& line, const std::string& key) {
  return std::find(line.deleted.begin(), line.deleted.end(), key) != line.deleted.end();
}

std::vector<std::string> deletedBut(const KnownHostLine& line, const std::string& key) {
  std::vector<std::string> deleted = line.deleted;
  std::erase(deleted, key);
  return deleted;
}

// A key marked deleted on any line of its host is refused, whatever a line names (lines written
// by hand may name it as recorded or next too): the first line that marks it, or the end.
std::vector<KnownHostLine>::const_iterator markingLine(const std::vector<KnownHostLine>& lines, const std::string& key,
                                                       const std::string& fingerprint) {
  return std::find_if(lines.begin(), lines.end(),
                      [&](const KnownHostLine& l) { return l.host == key && listsDeleted(l, fingerprint); });
}

bool markedDeleted(const std::vector<KnownHostLine>& lines, const std::string& key, const std::string& fingerprint) {
  return markingLine(lines, key, fingerprint) != lines.end();
}

bool hasMarks(const std::vector<KnownHostLine>& lines, const std::string& key) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const KnownHostLine& l) { return l.host == key && !l.deleted.empty(); });
}

// The mark of fingerprint leaves every line of key, and a later line of key left naming nothing
// goes; says whether one had it. Lines after the host's first may move.
bool liftMark(std::vector<KnownHostLine>& lines, const std::string& key, const std::string& fingerprint) {
  bool lifted = false;
  for (KnownHostLine& l : lines) {
    if (l.host != key || !listsDeleted(l, fingerprint)) continue;
    l = recordLine(key, l.fingerprint, l.next, deletedBut(l, fingerprint));
    lifted = true;
  }
  const auto first = findLine(lines, key);
  if (lifted && first != lines.end()) {
    lines.erase(std::remove_if(std::next(first), lines.end(),
                               [&](const KnownHostLine& l) {
                                 return l.host == key && l.fingerprint.empty() && l.next.empty() && l.deleted.empty();
                               }),
                lines.end());
  }
  return lifted;
}

// The key the record takes for the one the server presents after its restart: the last named
// next, or the recorded one; empty when the line names none but deleted keys.
std::string keyAfterRestart(const std::vector<KnownHostLine>& lines, const KnownHostLine& line) {
  std::vector<std::string> keys = namedNext(line);
  keys.insert(keys.begin(), line.fingerprint);
  std::erase_if(keys, [&](const std::string& k) { return k.empty() || markedDeleted(lines, line.host, k); });
  return keys.empty() ? "" : keys.back();
}

// What a refusal of a key that differs advises. On a host with deleted keys the line stays: the
// device's key goes on it.
std::string replacedOnPurpose(const std::vector<KnownHostLine>& lines, const KnownHostLine& line) {
  if (!hasMarks(lines, line.host)) return REPLACED_ON_PURPOSE;
  return std::string("If the device's certificate was replaced on purpose, write its key ") +
         (line.fingerprint.empty() ? "after the host" : "in place of the recorded one") + KEEP_THE_LINE;
}

// Said of a deleted certificate's key, by its refusal and by the deletion alike.
std::string restartWithNextKey(const std::string& next, const std::string& path, size_t line) {
  return "The device must restart with its next key" + (next.empty() ? ", which was not learned," : " (" + next + ")") +
         " before it is reached again; do not remove line " + std::to_string(line) + " of " + path +
         ", or the deleted key is trusted again.";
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
    if (l.host != key) continue;
    // A deleted key is no recorded key, so that the check refuses it as such.
    std::string fingerprint = markedDeleted(*lines, key, l.fingerprint) ? "" : l.fingerprint;
    return std::optional<KnownHostRecord>(KnownHostRecord{std::move(fingerprint), l.next, i + 1});
  }
  return std::optional<KnownHostRecord>();
}

std::optional<std::string> RecordedServerKey(const std::string& host, long port) {
  auto found = FindKnownHost(host, port);
  if (!found || !*found) return std::nullopt;
  return (*found)->fingerprint;
}

namespace {

// The record of key replaced by one line at the end of the file.
void replaceRecord(std::vector<KnownHostLine>& lines, const std::string& key, const std::string& fingerprint) {
  std::erase_if(lines, [&](const KnownHostLine& l) { return l.host == key; });
  lines.push_back(recordLine(key, fingerprint));
}

enum class Verdict {
  Known,     // the recorded key
  Recorded,  // first use: the key is to be recorded
  Promoted,  // a key the record names as next: it takes the record's place
  Deleted,   // the key of a certificate deleted on request
  Refused,   // another key
};

struct Judgement {
  Verdict verdict = Verdict::Refused;
  size_t line = 0;     // the record's 1-based line; for a deleted key, that of its mark
  std::string next;    // Deleted: the key the record takes after the server's restart
  std::string advice;  // Refused: what the refusal ends with
};

// What the record of key says of a presented key; lines is changed to match (Recorded, Promoted).
Judgement judge(std::vector<KnownHostLine>& lines, const std::string& key, const std::string& fingerprint) {
  auto found = findLine(lines, key);
  Judgement j;
  j.line = static_cast<size_t>(found - lines.begin()) + 1;
  if (found == lines.end()) {
    lines.push_back(recordLine(key, fingerprint));
    j.verdict = Verdict::Recorded;
  } else if (auto marking = markingLine(lines, key, fingerprint); marking != lines.end()) {
    j.verdict = Verdict::Deleted;
    j.line = static_cast<size_t>(marking - lines.cbegin()) + 1;
    j.next = keyAfterRestart(lines, *found);
  } else if (found->fingerprint == fingerprint) {
    j.verdict = Verdict::Known;
  } else if (!listsNext(*found, fingerprint)) {
    j.verdict = Verdict::Refused;
    j.advice = replacedOnPurpose(lines, *found);
  } else {
    // The server presents the key it was to present next: the one it presented so far is dropped.
    *found = recordLine(key, fingerprint, {}, found->deleted);
    j.verdict = Verdict::Promoted;
  }
  return j;
}

bool changes(Verdict v) { return v == Verdict::Recorded || v == Verdict::Promoted; }

util::Error deletedKeyError(const std::string& key, const std::string& fingerprint, const Judgement& judged,
                            const std::string& path) {
  return util::Error::Make<DeletedServerKeyError>("the server key of " + key + " (" + fingerprint +
                                                  ") is that of the certificate you deleted; nothing was sent. " +
                                                  restartWithNextKey(judged.next, path, judged.line));
}

}  // namespace

util::Error RecordServerKey(const std::string& host, long port, const std::string& fingerprint) {
  const std::string key = HostPortKey(host, port);
  return changeKnownHosts(KnownHostsPath(), [&](std::vector<KnownHostLine>& lines) {
    replaceRecord(lines, key, fingerprint);
    return true;
  });
}

util::Result<ServerKeyCheck> CheckServerKey(const std::string& host, long port, const std::string& fingerprint) {
  const std::string path = KnownHostsPath();
  const std::string key = HostPortKey(host, port);
  auto lines = readKnownHosts(path);
  if (!lines) return lines.error();
  Judgement judged = judge(*lines, key, fingerprint);
  if (changes(judged.verdict)) {
    // Decided again on the file as it is under the lock: another run may have changed it.
    util::Error err = changeKnownHosts(path, [&](std::vector<KnownHostLine>& current) {
      judged = judge(current, key, fingerprint);
      return changes(judged.verdict);
    });
    if (err) return util::Error::New("cannot record the server key in " + path + ": " + err.Text());
  }
  const std::string line = std::to_string(judged.line);
  switch (judged.verdict) {
    case Verdict::Known:
    case Verdict::Promoted:
      return ServerKeyCheck::Known;
    case Verdict::Deleted:
      return deletedKeyError(key, fingerprint, judged, path);
    case Verdict::Refused:
      return util::Error::Make<ServerKeyMismatchError>("the server key of " + key + " (" + fingerprint +
                                                       ") differs from the one recorded in " + path + " (line " + line +
                                                       "); nothing was sent. " + judged.advice);
    case Verdict::Recorded:
      break;
  }
  std::fprintf(stderr, "Recorded the key %s of %s in %s\n", fingerprint.c_str(), key.c_str(), path.c_str());
  std::fflush(stderr);
  return ServerKeyCheck::Recorded;
}

util::Error RefuseDeletedServerKey(const std::string& host, long port, const std::string& fingerprint) {
  const std::string path = KnownHostsPath();
  const std::string key = HostPortKey(host, port);
  auto lines = readKnownHosts(path);
  if (!lines) return {};
  // The record's own verdict, so that a deleted key is refused alike whoever asks; nothing is written.
  const Judgement judged = judge(*lines, key, fingerprint);
  if (judged.verdict != Verdict::Deleted) return {};
  return deletedKeyError(key, fingerprint, judged, path);
}

util::Error ForgetServerKey(const std::string& host, long port) {
  const std::string key = HostPortKey(host, port);
  return changeKnownHosts(KnownHostsPath(), [&](std::vector<KnownHostLine>& lines) {
    return std::erase_if(lines, [&](const KnownHostLine& l) { return l.host == key; }) > 0;
  });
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

util::Error ExpectServerCertificate(const std::string& host, long port, const std::string& pem) {
  auto fp = CertificateKeyFingerprint(pem);
  if (!fp) return fp.error();
  const std::string key = HostPortKey(host, port);
  return changeKnownHosts(KnownHostsPath(), [&](std::vector<KnownHostLine>& lines) {
    auto found = findLine(lines, key);
    if (found == lines.end()) {
      lines.push_back(recordLine(key, *fp));
      return true;
    }
    // The user imports a deleted certificate again: its key is no longer refused, on any line.
    const bool lifted = liftMark(lines, key, *fp);
    std::vector<std::string> deleted = found->deleted;
    // A line that names no key is no trust to keep: the imported key is the server's.
    if (found->fingerprint.empty()) {
      *found = recordLine(key, *fp, {}, std::move(deleted));
      return true;
    }
    if (found->fingerprint == *fp || listsNext(*found, *fp)) return lifted;
    // The "*" of older builds is dropped on the way.
    std::vector<std::string> next = namedNext(*found);
    if (found->fingerprint != *fp && !listsNext(*found, *fp)) next.push_back(*fp);
    *found = recordLine(key, found->fingerprint, std::move(next), std::move(deleted));
    return true;
  });
}

util::Result<std::vector<std::string>> MarkRemovedCertificate(const std::string& host, long port,
                                                              const std::string& presented) {
  const std::string key = HostPortKey(host, port);
  std::vector<std::string> removed;
  util::Error err = changeKnownHosts(KnownHostsPath(), [&](std::vector<KnownHostLine>& lines) {
    auto found = findLine(lines, key);
    if (found == lines.end()) {
      // A server the trust store vouched for: its key gets a line of its own, with the mark alone.
      if (presented.empty()) return false;
      removed.push_back(presented);
      lines.push_back(recordLine(key, "", {}, removed));
      return true;
    }
    const bool pending = !namedNext(*found).empty();
    // With an import pending the server still presents the key recorded before it; without, the
    // key it presented (the recorded one, unless the trust store vouched for another) is the
    // removed certificate's.
    removed = pending ? namedNext(*found) : std::vector<std::string>();
    const std::string shown = presented.empty() ? found->fingerprint : presented;
    if (!pending && !shown.empty()) removed.push_back(shown);
    // Kept refused, so that a server presenting a deleted key is told so instead of being offered
    // to trust it anew.
    std::vector<std::string> deleted = found->deleted;
    for (const auto& r : removed) {
      if (!listsDeleted(*found, r)) deleted.push_back(r);
    }
    const bool keepsKey = pending || found->fingerprint != shown;
    *found = recordLine(key, keepsKey ? found->fingerprint : "", {}, std::move(deleted));
    return true;
  });
  if (err) return err;
  return removed;
}

util::Result<RemovedCertificateLines> HoldCertificateInUse(const std::string& host, long port,
                                                           const std::vector<std::string>& marked,
                                                           const std::optional<std::string>& inUsePem) {
  std::optional<std::string> inUse;
  if (inUsePem) {
    if (auto fp = CertificateKeyFingerprint(*inUsePem)) inUse = *fp;
  }
  const std::string path = KnownHostsPath();
  const std::string key = HostPortKey(host, port);
  bool recorded = false;
  bool keyless = false;
  size_t line = 0;
  util::Error err = changeKnownHosts(path, [&](std::vector<KnownHostLine>& lines) {
    auto found = findLine(lines, key);
    recorded = found != lines.end();
    if (!recorded) return false;
    line = static_cast<size_t>(found - lines.begin()) + 1;
    keyless = found->fingerprint.empty();
    if (!inUse) return false;
    // Named over the connection trusted now: the server's key again, if it was deleted before.
    liftMark(lines, key, *inUse);
    const std::string kept = keyless ? *inUse : found->fingerprint;
    std::vector<std::string> next = namedNext(*found);
    if (*inUse != kept && !listsNext(*found, *inUse)) next.push_back(*inUse);
    *found = recordLine(key, kept, std::move(next), found->deleted);
    keyless = false;
    return true;
  });
  if (err) return err;
  RemovedCertificateLines out;
  if (!recorded) return out;
  std::vector<std::string> removed = marked;
  if (inUse) std::erase(removed, *inUse);
  if (!removed.empty()) {
    std::string keys;
    for (const auto& r : removed) keys += (keys.empty() ? "" : ", ") + r;
    out.removed = "The deleted certificate's key (" + keys + ") is refused from now on. " +
                  restartWithNextKey(inUse ? *inUse : "", path, line);
  }
  if (inUse) return out;
  const bool dropped = !removed.empty();
  std::string notice = "The key that " + key + " presents next could not be learned: ";
  if (dropped) notice += "the deleted certificate's key was dropped from " + path + "; ";
  const std::string where = dropped ? "there" : "in " + path;
  const std::string nth = std::to_string(line);
  if (keyless) {
    out.notice = notice + "every key will be refused until the device's next key is written after the host on line " +
                 nth + " " + where + ", which names no key now.";
  } else {
    out.notice = notice + "a new key will be refused as differing from the one recorded " + where + " (line " + nth +
                 ") until it is written in that key's place.";
  }
  return out;
}

}  // namespace zarn::net
