#pragma once
// The HTTP client every subsystem uses, over libcurl: http and https only, HTTP/1.1, no redirect
// followed (a 3xx reply is returned like any other status), no header that libcurl would add on its
// own. TLS peers are checked against the system trust store, else trusted on first use with the
// server key pinned in the known-hosts file (net/trust.hpp). Connections stay open for the next
// request to the same server, from any thread (Unix sockets excepted). While the debug dump is on,
// each request is written to standard error before it is sent, with its secrets masked.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace zarn::net {

// Header lines in the order given; names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A failure to reach the server or to get a usable reply: no connection, TLS failure, a refused
// server key, a scheme other than http or https, an aborted transfer; a redirect where the caller
// refuses one (RedirectError).
class TransportError : public util::ErrorInfo {
 public:
  explicit TransportError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// The server's key differs from the one recorded for its host and port; nothing was sent.
class ServerKeyMismatchError : public TransportError {
 public:
  using TransportError::TransportError;
};

// The key is that of a certificate the user deleted: refused whatever the trust store says of it.
class DeletedServerKeyError : public ServerKeyMismatchError {
 public:
  using ServerKeyMismatchError::ServerKeyMismatchError;
};

// A reply's file could not be made: the temporary file beside the target could not be created,
// written or renamed into place. Nothing is left of it.
class DownloadFileError : public util::ErrorInfo {
 public:
  explicit DownloadFileError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

struct BasicAuth {
  std::string user;
  std::string password;  // sent as given: a colon in it survives
};

// One part of a multipart/form-data body (RFC 7578).
struct MultipartPart {
  std::string name;
  std::string value;        // the content, when filePath is empty
  std::string filePath;     // when set, the content is streamed from this file
  std::string fileName;     // the part's filename parameter; empty: a plain field
  std::string contentType;  // the part's Content-Type; empty: none for plain fields,
                            // "application/octet-stream" for file parts
  bool secret = false;      // its content is masked in the debug dump
};

struct Response;

// Where a reply's body goes, as the caller chooses it from the reply's status and headers.
struct BodySink {
  // Non-empty: the body streams into a temporary file beside this path (Request::downloadMode)
  // that is renamed onto it once the body is complete, so the path itself is replaced (a link
  // is never written through) and a failed or cut-off body leaves nothing. Empty: the body is
  // kept in memory (Request::maxBodyInMemory).
  std::string downloadTo;
  // With downloadTo: an empty body makes no file (Response::downloaded stays false).
  bool skipEmpty = false;
};

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https://; with unixSocket, the host part is ignored
  Headers headers;

  // The body: at most one of these. None of them: no body (POST and PUT send Content-Length 0).
  std::optional<std::string> body;  // in memory
  // Shown in the debug dump instead of body, as it is: a copy the caller built with its secrets
  // masked (the dump's own masking re-encodes the body and loses its member order).
  std::optional<std::string> dumpBody;
  std::string bodyFile;                                 // streamed from disk, never read whole
  std::optional<Headers> form;                          // application/x-www-form-urlencoded, in order
  std::optional<std::vector<MultipartPart>> multipart;  // boundary made here, streamed

  std::optional<BasicAuth> basicAuth;
  std::string unixSocket;  // connect through this Unix socket (the Docker daemon)

  // A 2xx reply body is written to a temporary file beside this path and renamed onto it when
  // complete; other replies are kept in memory in Response::body.
  std::string downloadTo;
  uint32_t downloadMode = 0644;  // before the umask; 0600 for keys and secrets

  // When set, called once the final reply's status and headers are in, before any body byte is
  // kept; its choice stands instead of downloadTo and onData for that reply, whatever its status.
  // An error it returns aborts the transfer, and Do returns that error.
  std::function<util::Result<BodySink>(const Response& head)> chooseSink;

  // When set, 2xx reply body bytes go here instead of Response::body (downloadTo wins); other
  // replies stay in Response::body. Returning false aborts the transfer (a TransportError).
  std::function<bool(std::string_view)> onData;

  // Dumped while the debug dump is on; false for the requests that are never dumped.
  bool dump = true;

  // Set by a builder that refused the request (its path would name another resource than the
  // one meant): Do returns it and sends nothing.
  util::Error refusal;

  // Limits of one transfer; 0 means none for each. Hitting one ends the request with a
  // TransportError that names it; nothing else ends a transfer that keeps moving.
  long connectTimeoutSeconds = 30;  // connection and TLS handshake
  long timeoutSeconds = 600;        // from the request sent to the reply's head received
  long inactivitySeconds = 60;      // while a body is sent or received: less than 1 byte per second
                                    // for this long aborts
  // A reply body kept in memory (Response::body) may not grow beyond this; bodies written to
  // downloadTo or given to onData are not limited.
  uint64_t maxBodyInMemory = uint64_t{256} << 20;
};

struct Response {
  long status = 0;
  Headers headers;          // as received, in order
  std::string body;         // unless streamed to onData or to downloadTo
  bool downloaded = false;  // the body went to a file (Request::downloadTo or the chosen sink)
  uint64_t bodySize = 0;    // bytes of the body received, wherever they went
  std::string serverKey;    // HTTPS: the key the server presented ("SHA256:" and base64)

  // The first header of that name (case-insensitive), or empty text.
  std::string Header(std::string_view name) const;
  std::string ContentType() const { return Header("Content-Type"); }
};

// Sends the request and returns the reply, whatever its status (a redirect is not followed). Transport
// failures are a TransportError (ServerKeyMismatchError for a refused server key); a reply file
// that cannot be made is a DownloadFileError.
util::Result<Response> Do(const Request& request);

// Tests shorten the reply time-out of the requests sent afterwards that have one (timeoutSeconds
// above 0); 0: each request's own.
void SetReplyTimeoutForTest(long seconds);
// Likewise for the inactivity limit (inactivitySeconds above 0).
void SetInactivityForTest(long seconds);

// Closes the connections kept open for the next requests (before a test's server stops); those of
// requests still running close when they end. Later requests open new ones.
void CloseIdleConnections();

// Shorthands for the common forms.
util::Result<Response> Get(const std::string& url, const Headers& headers = {});
util::Result<Response> Post(const std::string& url, const Headers& headers, std::string body);
util::Result<Response> Delete(const std::string& url, const Headers& headers = {});

// The process-wide debug dump switch (the configuration's debug setting).
void SetDebugDump(bool on);
bool DebugDump();

// The dump of a request as it is written to standard error: request line, headers, a blank line
// and the body, with secret headers, query members, form and JSON fields masked and file
// contents shown as their size. Exposed for tests.
std::string DumpRequest(const Request& request);

// True for field, header and query names that hold secrets (password, secret, token, key, ...).
bool IsSecretName(std::string_view name);

// Query escaping as in form bodies: unreserved characters kept, blank as "+", others %XX.
std::string QueryEscape(std::string_view text);
// Path-segment escaping: everything but unreserved characters as %XX ("/" included).
std::string PathEscape(std::string_view text);
// One value as one path segment of a device URL: letters, digits, "-._~" and "$&+=:@" kept,
// everything else (blank, "/", "?", "#", "%", non-ASCII bytes) as upper-case %XX.
std::string PathSegmentEscape(std::string_view text);

// True for a 3xx reply.
bool IsRedirect(const Response& response);
// The TransportError for a redirect that the caller does not accept (the token service): names
// the request and the masked Location.
util::Error RedirectError(const Request& request, const Response& response);

}  // namespace zarn::net
