#include "net/http_client.hpp"

#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/curl_holder.hpp"
#include "net/curl_loader.hpp"
#include "net/http_internal.hpp"
#include "net/inactivity.hpp"
#include "net/upload_watch.hpp"
#include "net/trust.hpp"
#include "util/atomic_file.hpp"
#include "util/unique_fd.hpp"

namespace zarn::net {

namespace http_internal {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

util::Result<ParsedUrl> parseUrl(const std::string& url) {
  CurlUrl h(curl_url());
  if (!h) return util::Error::New("out of memory");
  // The path as sent (dot segments kept), so that the dump shows what the server receives.
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return util::Error::New(curl_url_strerror(rc));
  }
  ParsedUrl out;
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* p = nullptr;
    if (curl_url_get(h.get(), which, &p, flags) != CURLUE_OK || !p) return "";
    CurlString owned(p);
    return owned.get();
  };
  out.scheme = lower(part(CURLUPART_SCHEME, 0));
  out.host = part(CURLUPART_HOST, 0);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port.empty() ? 0 : std::strtol(port.c_str(), nullptr, 10);
  out.pathAndQuery = part(CURLUPART_PATH, 0);
  std::string query = part(CURLUPART_QUERY, 0);
  if (!query.empty()) out.pathAndQuery += "?" + query;
  if (!out.host.empty() && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

}  // namespace http_internal

using namespace http_internal;

namespace {

namespace tls = curltls;

std::atomic<long> g_replyTimeoutForTest{0};
std::atomic<long> g_inactivityForTest{0};

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Sub-delimiters that stay literal in one path segment: they cannot end it or start a query.
bool isSegmentLiteral(unsigned char c) { return c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@'; }

std::string escape(std::string_view text, bool blankAsPlus, bool segment = false) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isUnreserved(c) || (segment && isSegmentLiteral(c))) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string methodTitle(const std::string& method) {
  if (method.empty()) return "Get";
  std::string out = lower(method);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

util::Error transportError(const Request& req, const std::string& detail) {
  return util::Error::Make<TransportError>(methodTitle(req.method) + " \"" + maskUrl(req.url) + "\": " + detail);
}

struct Pinning {
  std::string host;
  long port = 0;
  std::string recorded;  // the key that the record read before the connection holds; empty: none
  util::Error refused;   // the key check failed: nothing is sent
  bool decided = false;
  bool accept = false;
  bool storeDecides = false;  // the trust store judges the key, once the deleted marks passed it
  std::string presented;      // the key that the server presented in the handshake
};
using PinningRef = std::shared_ptr<Pinning>;

// The certificate comes from libcurl's OpenSSL: only its functions may read it.
std::string peerKeyFingerprint(X509* cert) {
  if (!cert) return "";
  unsigned char* der = nullptr;
  int len = tls::i2d_X509_PUBKEY(tls::X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return "";
  std::string fingerprint = KeyFingerprint(der, static_cast<size_t>(len));
  tls::OPENSSL_free(der);
  return fingerprint;
}

// A connection's TLS context holds its own reference to the check: the connection outlives the
// request when it is kept for reuse.
void freePinning(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<PinningRef*>(ptr); }

int pinIndex() {
  static int index = tls::SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePinning);
  return index;
}

Pinning* pinningOf(X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(tls::X509_STORE_CTX_get_ex_data(store, tls::SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* ref = ssl ? static_cast<PinningRef*>(tls::SSL_CTX_get_ex_data(tls::SSL_get_SSL_CTX(ssl), pinIndex())) : nullptr;
  return ref ? ref->get() : nullptr;
}

// The trust store decides, except of a key the user deleted, which is refused before it does.
int storeVerifyCallback(int preverified, X509_STORE_CTX* store) {
  Pinning* pin = pinningOf(store);
  if (!pin) return 0;
  if (tls::X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  if (!pin->decided) {
    pin->decided = true;
    pin->presented = peerKeyFingerprint(tls::X509_STORE_CTX_get_current_cert(store));
    pin->refused = RefuseDeletedServerKey(pin->host, pin->port, pin->presented);
  }
  if (!pin->refused) return preverified;
  // Set, so that the verdict fails whether libcurl ends the handshake here or reads it afterwards.
  tls::X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

int pinVerifyCallback(int, X509_STORE_CTX* store) {
  Pinning* pin = pinningOf(store);
  if (!pin) return 0;
  // The chain is not trusted; only the leaf key decides.
  if (tls::X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  if (pin->decided) return pin->accept ? 1 : 0;
  pin->decided = true;
  std::string seen = peerKeyFingerprint(tls::X509_STORE_CTX_get_current_cert(store));
  pin->presented = seen;
  if (seen.empty()) return 0;
  // The recorded key needs the file no more: it was read for this connection already.
  if (seen == pin->recorded) {
    pin->accept = true;
    return 1;
  }
  // Inside the handshake, so that a first-use record is made before anything is sent.
  auto checked = CheckServerKey(pin->host, pin->port, seen);
  if (!checked) pin->refused = checked.error();
  pin->accept = checked.ok();
  return pin->accept ? 1 : 0;
}

CURLcode sslCtxCallback(CURL*, void* sslCtx, void* user) {
  if (!tls::Available()) return CURLE_SSL_CERTPROBLEM;
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  auto* ref = new PinningRef(*static_cast<PinningRef*>(user));
  if (tls::SSL_CTX_set_ex_data(ctx, pinIndex(), ref) != 1) {
    delete ref;
    return CURLE_OUT_OF_MEMORY;
  }
  if ((*ref)->storeDecides) {
    tls::SSL_CTX_set_verify(ctx, tls::SSL_CTX_get_verify_mode(ctx), storeVerifyCallback);
  } else {
    tls::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, pinVerifyCallback);
  }
  return CURLE_OK;
}

// The key that the server of the transfer's connection presented in its handshake, also when the
// connection was kept open from an earlier request; empty without TLS.
std::string connectionServerKey(CURL* c) {
  curl_tlssessioninfo* info = nullptr;
  if (!tls::Available() || curl_easy_getinfo(c, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
    return "";
  }
  auto* ssl = static_cast<SSL*>(info->internals);
  auto* ref = static_cast<PinningRef*>(tls::SSL_CTX_get_ex_data(tls::SSL_get_SSL_CTX(ssl), pinIndex()));
  return ref && *ref ? (*ref)->presented : "";
}

// The connections kept open between requests, shared by every transfer of the process: the
// requests of a command to one server take one connection, and one handshake, while the server
// keeps it open. Transfers hold the share they joined until their handle is gone, so that a share
// set aside by CloseIdleConnections closes its connections once its last transfer has ended.
class ConnectionPool {
 public:
  struct Share {
    std::mutex locks[CURL_LOCK_DATA_LAST];
    CurlShare handle;
  };

  std::shared_ptr<Share> Join() {
    std::lock_guard lock(mutex_);
    if (!current_) current_ = open();
    return current_;
  }
  void SetAside() {
    std::lock_guard lock(mutex_);
    current_.reset();
  }

 private:
  static void lockData(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void unlockData(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }

  static std::shared_ptr<Share> open() {
    auto share = std::make_shared<Share>();
    share->handle.reset(curl_share_init());
    if (!share->handle) return nullptr;
    CURLSH* h = share->handle.get();
    if (curl_share_setopt(h, CURLSHOPT_LOCKFUNC, &ConnectionPool::lockData) != CURLSHE_OK ||
        curl_share_setopt(h, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlockData) != CURLSHE_OK ||
        curl_share_setopt(h, CURLSHOPT_USERDATA, share.get()) != CURLSHE_OK ||
        curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      return nullptr;
    }
    return share;
  }

  std::mutex mutex_;
  std::shared_ptr<Share> current_;
};

// Never destroyed: at exit the kernel closes what is still open, and libcurl's TLS library may be
// gone before static destructors run.
ConnectionPool& connectionPool() {
  static auto* pool = new ConnectionPool;
  return *pool;
}

std::string sizeText(uint64_t bytes) {
  if (bytes != 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Where the reply goes, decided once the final status and headers are in.
struct ReplySink {
  const Request* req = nullptr;
  Response* resp = nullptr;
  TransferWatch* watch = nullptr;
  bool chosen = false;
  BodySink choice;          // the file, if any, of this reply
  bool useOnData = false;   // 2xx bytes go to Request::onData
  util::Error chooseError;  // the caller's sink refused the reply
  std::unique_ptr<util::AtomicFile> download;
  uint64_t written = 0;    // bytes of the body in the file
  uint64_t flushedTo = 0;  // writeback started up to here
  util::Error downloadError;
  bool aborted = false;
  bool tooLarge = false;

  bool choose() {
    chosen = true;
    bool success = resp->status >= 200 && resp->status < 300;
    if (req->chooseSink) {
      auto picked = req->chooseSink(*resp);
      if (!picked) {
        chooseError = picked.error();
        return false;
      }
      choice = std::move(*picked);
    } else {
      choice = BodySink{success ? req->downloadTo : std::string(), false};
      useOnData = success && static_cast<bool>(req->onData);
    }
    return true;
  }

  util::Error openFile() {
    auto f = util::AtomicFile::Create(choice.downloadTo, req->downloadMode);
    if (!f) return util::Error::Make<DownloadFileError>(f.error().Text());
    download = std::move(*f);
    return {};
  }

  static size_t onHeader(char* buf, size_t size, size_t n, void* self) {
    auto* sink = static_cast<ReplySink*>(self);
    std::string_view line(buf, size * n);
    sink->watch->received += line.size();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (sink->resp->status >= 200) {
        sink->watch->headDone = true;
        // Such a reply ends with its head, whatever it announces: bytes sent after it would be
        // read as the next reply on this connection, so it is not used again.
        const long status = sink->resp->status;
        const std::string length = sink->resp->Header("Content-Length");
        if ((status == 204 || status == 304) &&
            ((!length.empty() && length != "0") || !sink->resp->Header("Transfer-Encoding").empty())) {
          curl_easy_setopt(sink->watch->curl, CURLOPT_FORBID_REUSE, 1L);
        }
        // Trailers after a chunked body end with a blank line too.
        if (!sink->chosen && !sink->choose()) return 0;
      }
    } else if (line.rfind("HTTP/", 0) == 0) {
      // A new reply (after an interim 1xx): start over.
      sink->resp->headers.clear();
      if (sink->resp->serverKey.empty()) sink->resp->serverKey = connectionServerKey(sink->watch->curl);
      size_t sp = line.find(' ');
      sink->resp->status =
          sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      sink->resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  static size_t onWrite(char* buf, size_t size, size_t n, void* self) {
    auto* sink = static_cast<ReplySink*>(self);
    std::string_view data(buf, size * n);
    sink->watch->received += data.size();
    if (!sink->chosen && !sink->choose()) return 0;
    sink->resp->bodySize += data.size();
    const Request& req = *sink->req;
    if (!sink->choice.downloadTo.empty()) {
      if (!sink->download) {
        if (auto err = sink->openFile()) {
          sink->downloadError = err;
          return 0;
        }
      }
      if (auto err = sink->download->Write(data)) {
        sink->downloadError = util::Error::Make<DownloadFileError>(err.Text());
        return 0;
      }
      sink->written += data.size();
      // Writeback starts while the body still arrives, so that the sync before the rename finds
      // little left to write; a failure here shows again at that sync.
      constexpr uint64_t WRITEBACK_STEP = uint64_t{8} << 20;
      if (sink->written - sink->flushedTo >= WRITEBACK_STEP) {
        (void)::sync_file_range(sink->download->fd(), static_cast<off_t>(sink->flushedTo),
                                static_cast<off_t>(sink->written - sink->flushedTo), SYNC_FILE_RANGE_WRITE);
        sink->flushedTo = sink->written;
      }
      return data.size();
    }
    if (sink->useOnData) {
      if (!req.onData(data)) {
        sink->aborted = true;
        return 0;
      }
      return data.size();
    }
    if (req.maxBodyInMemory > 0 && data.size() > req.maxBodyInMemory - sink->resp->body.size()) {
      sink->tooLarge = true;
      return 0;
    }
    sink->resp->body.append(data);
    return data.size();
  }
};

bool isRedirect(const Response& r) {
  switch (r.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return !r.Header("Location").empty();
    default:
      return false;
  }
}

std::string loopbackNoProxy() {
  const char* env = std::getenv("NO_PROXY");
  if (!env || !*env) env = std::getenv("no_proxy");
  std::string out = env && *env ? std::string(env) + "," : std::string();
  return out + "localhost,127.0.0.1,::1";
}

enum class TlsMode { Verify, Pin };

struct Attempt {
  CURLcode code = CURLE_OK;
  std::string error;
  Response response;
  util::Error localError;  // a failure of ours (download file, unreadable body file)
  bool aborted = false;
  bool bodyFailed = false;
};

// The options every transfer takes; returns the connect limit set, in seconds.
long setTransferOptions(CURL* c, const Request& req, char* errbuf, TransferWatch& watch, ConnectionPool::Share* share) {
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // A resolved "." or ".." segment would address another resource than the one built (the
  // collection instead of one of its members).
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Large bodies go to disk in fewer, larger writes.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L << 10);
  // libcurl has no "never" for the connect time-out (0 is its default of 300 s): the largest it takes.
  const long maxConnect = INT_MAX / 1000;
  long connectLimit = req.connectTimeoutSeconds > 0 ? std::min(req.connectTimeoutSeconds, maxConnect) : maxConnect;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connectLimit);
  // The other limits depend on the phase of the transfer, which libcurl's own low-speed and total
  // time-outs cannot tell apart: a device may be silent for minutes while it takes an upload.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &TransferWatch::callback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
  // A proxy's answer to CONNECT is not the reply.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!req.unixSocket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());
  // Proxies from the environment are used, but never for loopback addresses (libcurl keeps a copy).
  std::string noProxy = loopbackNoProxy();
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
  if (share) curl_easy_setopt(c, CURLOPT_SHARE, share->handle.get());
  return connectLimit;
}

void setTlsMode(CURL* c, TlsMode mode, PinningRef* pin) {
  TrustOptions trust = GetTrustOptions();
  if (mode == TlsMode::Verify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trust.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, trust.caFile.c_str());
  } else {
    // The chain and name are not trusted; the pinned key alone decides, inside the handshake.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (pin) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, sslCtxCallback);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, pin);
  }
}

CurlSlist requestHeaders(const Request& req, const BodyPlan& plan) {
  curl_slist* raw = nullptr;
  auto add = [&](const std::string& line) { raw = curl_slist_append(raw, line.c_str()); };
  for (const auto& [name, value] : req.headers) add(value.empty() ? name + ";" : name + ": " + value);
  if (req.basicAuth) add("Authorization: Basic " + base64(req.basicAuth->user + ":" + req.basicAuth->password));
  if (!plan.contentType.empty() && !hasHeader(req.headers, "Content-Type")) add("Content-Type: " + plan.contentType);
  // Headers libcurl would add on its own.
  if (!hasHeader(req.headers, "Expect")) add("Expect:");
  if (!hasHeader(req.headers, "Accept")) add("Accept:");
  if (!hasHeader(req.headers, "Content-Type") && plan.contentType.empty()) add("Content-Type:");
  return CurlSlist(raw);
}

// The method, and the body that reader feeds (libcurl keeps a copy of a custom method).
void setMethodAndBody(CURL* c, const Request& req, const BodyPlan& plan, BodyReader& reader) {
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string upper = method;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  bool sendsBody = plan.present || upper == "POST" || upper == "PUT" || upper == "PATCH";
  if (upper == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &BodyReader::callback);
    curl_easy_setopt(c, CURLOPT_READDATA, &reader);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &BodyReader::seek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &reader);
    if (upper != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (upper != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// After a complete transfer: the reply's file, when it has one, is made and renamed into place.
void finishReply(CURL* c, const Request& req, ReplySink& sink, Attempt& out) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.response.status = status;
  if (!sink.chosen && !sink.choose()) {
    out.localError = sink.chooseError;
    return;
  }
  bool wanted = !sink.choice.downloadTo.empty() && (req.chooseSink || !isRedirect(out.response));
  if (wanted && !sink.download && !sink.choice.skipEmpty) {
    // An empty body still makes the file.
    if (auto err = sink.openFile()) {
      out.localError = err;
      return;
    }
  }
  if (sink.download) {
    if (auto err = sink.download->Commit()) {
      out.localError = util::Error::Make<DownloadFileError>(err.Text());
      return;
    }
    out.response.downloaded = true;
  }
}

Attempt perform(const Request& req, const BodyPlan& plan, TlsMode mode, PinningRef* pin) {
  Attempt out;
  // Declared before the handle, which leaves the share when it is cleaned up.
  std::shared_ptr<ConnectionPool::Share> share = req.unixSocket.empty() ? connectionPool().Join() : nullptr;
  CurlEasy h(curl_easy_init());
  if (!h) {
    out.code = CURLE_FAILED_INIT;
    out.error = "cannot start a transfer";
    return out;
  }
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  TransferWatch watch;
  watch.curl = c;
  const long shortened = g_replyTimeoutForTest.load();
  watch.replyTimeoutSeconds = req.timeoutSeconds > 0 && shortened > 0 ? shortened : req.timeoutSeconds;
  watch.uploadSize = plan.size;
  const long shortenedInactivity = g_inactivityForTest.load();
  watch.inactivity = InactivityRule(req.inactivitySeconds > 0 && shortenedInactivity > 0 ? shortenedInactivity
                                                                                         : req.inactivitySeconds);
  const long connectLimit = setTransferOptions(c, req, errbuf, watch, share.get());
  setTlsMode(c, mode, pin);
  CurlSlist headers = requestHeaders(req, plan);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  BodyReader reader;
  reader.plan = &plan;
  setMethodAndBody(c, req, plan, reader);

  ReplySink sink;
  sink.req = &req;
  sink.resp = &out.response;
  sink.watch = &watch;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &ReplySink::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ReplySink::onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  out.code = curl_easy_perform(c);
  out.error = errbuf[0] ? errbuf : curl_easy_strerror(out.code);
  if (!watch.limitHit.empty()) {
    out.error = watch.limitHit;
  } else if (sink.tooLarge) {
    out.error = "reply too large: a reply kept in memory may not exceed " + sizeText(req.maxBodyInMemory);
  } else if (out.code == CURLE_OPERATION_TIMEDOUT) {
    out.error = "connect time-out: no connection within " + std::to_string(connectLimit) + " seconds";
  }
  out.aborted = sink.aborted;
  out.bodyFailed = reader.failed;
  if (out.code == CURLE_OK) {
    finishReply(c, req, sink, out);
  } else if (sink.chooseError) {
    out.localError = sink.chooseError;
  } else if (sink.downloadError) {
    out.localError = sink.downloadError;
  }
  return out;
}

}  // namespace

void CloseIdleConnections() { connectionPool().SetAside(); }

void SetReplyTimeoutForTest(long seconds) { g_replyTimeoutForTest = seconds; }
void SetInactivityForTest(long seconds) { g_inactivityForTest = seconds; }

util::Error EnsureCurlGlobalInit() {
  if (util::Error err = LoadCurl()) return err;
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return {};
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return "";
}

std::string QueryEscape(std::string_view text) { return escape(text, true); }
std::string PathEscape(std::string_view text) { return escape(text, false); }
std::string PathSegmentEscape(std::string_view text) { return escape(text, false, true); }

bool IsRedirect(const Response& response) { return response.status >= 300 && response.status < 400; }

util::Error RedirectError(const Request& request, const Response& response) {
  std::string location = response.Header("Location");
  std::string status = "(status " + std::to_string(response.status) + ")";
  if (location.empty()) return transportError(request, "redirect not followed " + status);
  return transportError(request, "redirect to \"" + maskUrl(location) + "\" not followed " + status);
}

util::Result<Response> Do(const Request& req) {
  if (req.refusal) return req.refusal;
  if (util::Error err = EnsureCurlGlobalInit()) return transportError(req, err.Text());
  auto url = parseUrl(req.url);
  if (!url) return transportError(req, url.error().Text());
  if (url->scheme != "http" && url->scheme != "https") {
    return transportError(req, "unsupported protocol scheme \"" + url->scheme + "\"");
  }
  auto plan = planBody(req);
  if (!plan) return plan.error();

  if (req.dump && DebugDump()) {
    std::string dump = DumpRequest(req);
    std::fwrite(dump.data(), 1, dump.size(), stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }

  const bool tlsPeer = url->scheme == "https" && req.unixSocket.empty();
  util::Result<std::optional<KnownHostRecord>> found =
      tlsPeer ? FindKnownHost(url->host, url->port) : util::Result<std::optional<KnownHostRecord>>(std::nullopt);
  auto pinning = [&](bool storeDecides = false) {
    std::string recorded = found && *found ? (*found)->fingerprint : "";
    return std::make_shared<Pinning>(
        Pinning{url->host, url->port, std::move(recorded), {}, false, false, storeDecides, {}});
  };
  auto refusal = [&](const util::Error& refused) {
    std::string text = methodTitle(req.method) + " \"" + maskUrl(req.url) + "\": " + refused.Text();
    if (refused.Is<DeletedServerKeyError>()) return util::Error::Make<DeletedServerKeyError>(text);
    if (refused.Is<ServerKeyMismatchError>()) return util::Error::Make<ServerKeyMismatchError>(text);
    return util::Error::Make<TransportError>(text);
  };
  // Every connection that the trust store judges refuses the deleted keys first.
  PinningRef store = pinning(true);
  PinningRef* storeCheck = tlsPeer ? &store : nullptr;
  Attempt a;
  if (found && *found) {
    // A recorded key decides in the one handshake; the trust store is not read.
    PinningRef pin = pinning();
    a = perform(req, *plan, TlsMode::Pin, &pin);
    if (pin->refused.Is<ServerKeyMismatchError>() && !pin->refused.Is<DeletedServerKeyError>()) {
      // Another key, which the trust store may still vouch for, as it would without a record.
      a = perform(req, *plan, TlsMode::Verify, storeCheck);
      if (store->refused) return refusal(store->refused);
      if (a.code == CURLE_PEER_FAILED_VERIFICATION || a.code == CURLE_SSL_CACERT_BADFILE) return refusal(pin->refused);
    } else if (pin->refused) {
      return refusal(pin->refused);
    }
  } else {
    // No record: the trust store, and failing that the key is recorded on first use.
    a = perform(req, *plan, TlsMode::Verify, storeCheck);
    if (store->refused) return refusal(store->refused);
    if (a.code == CURLE_PEER_FAILED_VERIFICATION && tlsPeer) {
      // A known-hosts file that cannot be read fails before the second connection is made.
      if (!found) return transportError(req, found.error().Text());
      PinningRef pin = pinning();
      a = perform(req, *plan, TlsMode::Pin, &pin);
      if (pin->refused) return refusal(pin->refused);
    }
  }
  if (a.localError) return a.localError;
  if (a.code != CURLE_OK) {
    if (a.bodyFailed) return transportError(req, "cannot read the request body from its file");
    if (a.aborted) return transportError(req, "transfer aborted by the receiver");
    return transportError(req, a.error);
  }
  return a.response;
}

util::Result<Response> Get(const std::string& url, const Headers& headers) {
  Request r;
  r.url = url;
  r.headers = headers;
  return Do(r);
}

util::Result<Response> Post(const std::string& url, const Headers& headers, std::string body) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  r.body = std::move(body);
  return Do(r);
}

util::Result<Response> Delete(const std::string& url, const Headers& headers) {
  Request r;
  r.method = "DELETE";
  r.url = url;
  r.headers = headers;
  return Do(r);
}

}  // namespace zarn::net
