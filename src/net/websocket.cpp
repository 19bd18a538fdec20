#include "net/websocket.hpp"

// Under C++20 Boost 1.74 needs <utility> before its headers.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <optional>

#include "net/curl_holder.hpp"
#include "net/trust.hpp"

namespace zarn::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

util::Error (*g_tlsCheck)() = nullptr;

bool isIpv6(const std::string& host) { return host.find(':') != std::string::npos; }

std::string hostHeader(const WebSocketEndpoint& e) {
  return (isIpv6(e.host) ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
}

util::Error failure(const std::string& what, const beast::error_code& ec) {
  return util::Error::Make<TransportError>(what + ": " + ec.message());
}

// Runs one asynchronous operation to its end: only those honour the stream's time limit.
template <class Start>
beast::error_code runOne(asio::io_context& io, Start start) {
  beast::error_code result = asio::error::would_block;
  start([&](beast::error_code ec, auto&&...) { result = ec; });
  io.restart();
  io.run();
  return result;
}

}  // namespace

void SetTlsLibraryCheck(util::Error (*check)()) { g_tlsCheck = check; }

util::Result<WebSocketEndpoint> ParseWebSocketUrl(std::string_view url) {
  auto bad = [&](const std::string& why) { return util::Error::New("parse \"" + std::string(url) + "\": " + why); };
  constexpr std::string_view scheme = "wss://";
  if (url.substr(0, scheme.size()) != scheme) return bad("the scheme is not wss");
  std::string_view rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  WebSocketEndpoint e;
  e.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    e.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.empty() || after.front() != ':') return bad("no port");
    port = after.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return bad("no port");
    e.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  }
  if (e.host.empty()) return bad("no host");
  for (char c : e.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == '[' || c == ']' || c == '/' || c == '?' || c == '#')
      return bad("invalid character in host name");
  }
  if (port.empty() || port.size() > 5) return bad("invalid port \"" + std::string(port) + "\"");
  long p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad("invalid port \"" + std::string(port) + "\"");
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return bad("invalid port \"" + std::string(port) + "\"");
  e.port = p;
  for (char c : e.target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("invalid character in path");
  }
  return e;
}

namespace {

struct Connection {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  std::optional<ws::stream<beast::ssl_stream<beast::tcp_stream>>> stream;
  // What the verify callback found; kept with the stream, which keeps the callback.
  bool storeAccepts = true;
  bool decided = false;
  util::Error refused;  // the record refused the key
};

enum class Trust {
  Record,     // the recorded key alone, checked in the handshake; the trust store is not read
  Store,      // the trust store, and failing that the key is trusted on first use
  StoreOnly,  // the trust store alone (a key other than the recorded one)
};

// Connects and completes the TLS handshake, with the server trusted as `trust` says. A key that
// the record refuses is also kept in c.refused.
util::Error connectTls(Connection& c, const WebSocketOptions& options, const WebSocketEndpoint& e, Trust trust) {
  beast::error_code ec;
  if (trust != Trust::Record) {
    const TrustOptions opts = GetTrustOptions();
    if (opts.caFile.empty()) {
      c.tls.set_default_verify_paths(ec);
    } else {
      c.tls.load_verify_file(opts.caFile, ec);
    }
    if (ec) return failure("trust store", ec);
  }

  c.stream.emplace(c.io, c.tls);
  auto& ws = *c.stream;
  auto& tlsStream = ws.next_layer();
  auto& tcpStream = beast::get_lowest_layer(ws);
  SSL* handle = tlsStream.native_handle();
  tlsStream.set_verify_mode(ssl::verify_peer);
  if (trust == Trust::Record) {
    tlsStream.set_verify_callback([&c, host = e.host, port = e.port](bool, ssl::verify_context& ctx) {
      X509_STORE_CTX* store = ctx.native_handle();
      // The chain is not trusted; only the leaf key decides.
      if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
      if (!c.decided) {
        c.decided = true;
        auto checked = CheckServerKey(host, port, X509KeyFingerprint(X509_STORE_CTX_get_current_cert(store)));
        if (!checked) c.refused = checked.error();
      }
      return !c.refused;
    });
  } else {
    // The store decides first; a chain it does not accept falls back to the recorded key below.
    tlsStream.set_verify_callback([&c](bool preverified, ssl::verify_context&) {
      if (!preverified) c.storeAccepts = false;
      return true;
    });
  }
  beast::error_code notAddress;
  (void)asio::ip::make_address(e.host, notAddress);  // only whether the host is an address
  if (!notAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), e.host.c_str());
  } else {
    SSL_set_tlsext_host_name(handle, e.host.c_str());
    SSL_set1_host(handle, e.host.c_str());
  }

  tcp::resolver resolver(c.io);
  auto addresses = resolver.resolve(e.host, std::to_string(e.port), ec);
  if (ec) return failure("dial tcp " + hostHeader(e), ec);
  tcpStream.expires_after(std::chrono::seconds(options.connectTimeoutSeconds));
  ec = runOne(c.io, [&](auto done) { tcpStream.async_connect(addresses, done); });
  if (ec) return failure("dial tcp " + hostHeader(e), ec);
  ec = runOne(c.io, [&](auto done) { tlsStream.async_handshake(ssl::stream_base::client, done); });
  if (c.refused) return c.refused;
  if (ec) return failure("tls handshake", ec);
  if (!c.storeAccepts) {
    if (trust == Trust::StoreOnly) return util::Error::New("the trust store does not accept the certificate");
    X509Ptr cert(SSL_get1_peer_certificate(handle));
    auto known = CheckServerKey(e.host, e.port, X509KeyFingerprint(cert.get()));
    if (!known) return known.error();
  }
  return {};
}

}  // namespace

struct WebSocket::Impl : Connection {};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

util::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const WebSocketOptions& options) {
  auto endpoint = ParseWebSocketUrl(options.url);
  if (!endpoint) return endpoint.error();
  if (g_tlsCheck) {
    if (util::Error err = g_tlsCheck()) return err;
  }
  const WebSocketEndpoint& e = *endpoint;
  auto found = FindKnownHost(e.host, e.port);
  const bool recorded = found && *found;
  auto impl = std::make_unique<Impl>();
  util::Error err = connectTls(*impl, options, e, recorded ? Trust::Record : Trust::Store);
  if (impl->refused.Is<ServerKeyMismatchError>()) {
    // Another key, which the trust store may still vouch for, as it would without a record.
    const util::Error refused = impl->refused;
    impl = std::make_unique<Impl>();
    if (connectTls(*impl, options, e, Trust::StoreOnly)) return refused;
  } else if (err) {
    return err;
  }

  auto& ws = *impl->stream;
  auto& tcpStream = beast::get_lowest_layer(ws);
  ws.set_option(ws::stream_base::decorator([&options](ws::request_type& req) {
    req.set(beast::http::field::origin, options.origin);
    for (const auto& [name, value] : options.headers) req.set(name, value);
  }));
  ws::response_type reply;
  beast::error_code ec = runOne(impl->io, [&](auto done) { ws.async_handshake(reply, hostHeader(e), e.target, done); });
  if (ec == ws::error::upgrade_declined) {
    return util::Error::Make<TransportError>("websocket: bad handshake: " + std::to_string(reply.result_int()) + " " +
                                             std::string(reply.reason()));
  }
  if (ec) return failure("websocket handshake", ec);
  // A subscription waits for data without limit.
  tcpStream.expires_never();
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

util::Result<size_t> WebSocket::WriteText(std::string_view bytes) {
  auto& ws = *impl_->stream;
  ws.text(true);
  beast::error_code ec;
  const size_t n = ws.write(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return failure("write", ec);
  return n;
}

util::Result<size_t> WebSocket::ReadSome(char* buffer, size_t size) {
  beast::error_code ec;
  const size_t n = impl_->stream->read_some(asio::buffer(buffer, size), ec);
  if (ec) return failure("read", ec);
  return n;
}

}  // namespace zarn::net
