#include "net/websocket.hpp"

#include <unistd.h>

// Under C++20 Boost 1.74 needs <utility> before its headers.
#include <utility>

#include "net/asio_ssl_first_use.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "net/curl_holder.hpp"
#include "net/inactivity.hpp"
#include "net/trust.hpp"
#include "util/format.hpp"

namespace zarn::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

util::Error (*g_tlsCheck)() = nullptr;
std::atomic<long> g_inactivityForTest{0};
std::atomic<std::chrono::steady_clock::time_point (*)()> g_answerClockForTest{nullptr};

std::chrono::steady_clock::time_point answerClock() {
  const auto now = g_answerClockForTest.load();
  return now ? now() : std::chrono::steady_clock::now();
}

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

constexpr size_t CHUNK = size_t{1} << 16;

// How long a server whose kernel acknowledged every byte is given to answer the Close. One that
// passes the message on may answer only once a time-out of its own, often a minute, ran out; only
// one that never answers costs the whole wait.
constexpr auto CLOSE_ANSWER_WAIT = std::chrono::seconds(90);
// The bound of a read of what a dead connection still holds, which comes at once, and of the TLS
// close after the server's Close, which decides nothing.
constexpr auto LEFTOVER_WAIT = std::chrono::seconds(1);

// The length a UTF-8 lead byte announces; 1 for a byte that starts no longer sequence.
size_t announcedLength(unsigned char lead) {
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  return 1;
}

// Reads up to size bytes at offset; 0 at the end of the file.
util::Result<size_t> readAt(int fd, char* buffer, size_t size, uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return util::Error::New(std::string("read: ") + std::strerror(errno));
  }
}

struct Scan {
  uint64_t size = 0;
  bool utf8 = true;
};

// The file's length and whether it is valid UTF-8; a sequence cut by the end of a read is
// decided with the bytes of the next.
util::Result<Scan> scanFile(int fd, std::vector<char>& buffer) {
  Scan scan;
  std::string carry;
  for (;;) {
    auto n = readAt(fd, buffer.data(), buffer.size(), scan.size);
    if (!n) return n.error();
    if (*n == 0) break;
    scan.size += *n;
    if (!scan.utf8) continue;
    std::string_view bytes(buffer.data(), *n);
    if (!carry.empty()) {
      carry.append(bytes);
      bytes = carry;
    }
    size_t i = 0;
    uint32_t cp = 0;
    while (i < bytes.size()) {
      const size_t len = util::DecodeUtf8(bytes, i, cp);
      if (len != 0) {
        i += len;
        continue;
      }
      if (announcedLength(static_cast<unsigned char>(bytes[i])) <= bytes.size() - i) scan.utf8 = false;
      break;
    }
    std::string rest(scan.utf8 ? bytes.substr(i) : std::string_view());
    carry = std::move(rest);
  }
  if (!carry.empty()) scan.utf8 = false;
  return scan;
}

// The header of a client's single frame: FIN, the opcode, the mask bit, the length in its
// shortest form and the masking key.
std::string frameHeader(bool text, uint64_t size, const std::array<unsigned char, 4>& key) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | (text ? 0x1 : 0x2)));
  if (size < 126) {
    h.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    h.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) h.push_back(static_cast<char>((size >> shift) & 0xFF));
  } else {
    h.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  h.append(reinterpret_cast<const char*>(key.data()), key.size());
  return h;
}

// A client masks every frame with a key the server cannot foresee.
std::array<unsigned char, 4> maskingKey() {
  std::random_device random;
  const uint32_t bits = random();
  return {static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
          static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
}

// The client's Close with the normal code, masked.
std::string normalCloseFrame() {
  const auto key = maskingKey();
  std::string f = {static_cast<char>(0x88), static_cast<char>(0x80 | 2)};
  f.append(reinterpret_cast<const char*>(key.data()), key.size());
  const unsigned char code[2] = {0x03, 0xE8};  // 1000
  for (size_t i = 0; i < 2; ++i) f.push_back(static_cast<char>(code[i] ^ key[i]));
  return f;
}

// The server's text as the terminal may show it: control characters, the C1 ones included, and
// bytes that are no UTF-8 in their backslash forms, as between the quotes of util::Quote.
std::string shownText(std::string_view text) {
  std::string out;
  size_t from = 0;
  const auto quoted = [&](size_t to) {
    const std::string q = util::Quote(text.substr(from, to - from));
    out.append(q, 1, q.size() - 2);
  };
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = util::DecodeUtf8(text, i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp < 0xA0) {
      quoted(i);
      static const char* digits = "0123456789abcdef";
      out += "\\u00";
      out += digits[cp >> 4];
      out += digits[cp & 0xF];
      from = i + len;
    }
    i += len;
  }
  quoted(text.size());
  return out;
}

// A server's Close: its code, 0 when it gave none.
struct PeerClose {
  uint16_t code = 0;
  std::string reason;
  bool Normal() const { return code == 0 || code == 1000; }
  util::Error Refusal() const {
    return util::Error::New("websocket: close " + std::to_string(code) +
                            (reason.empty() ? "" : ": " + shownText(reason)));
  }
};

// Finds the server's Close in the bytes it sends, fed as they come; the payloads of other frames
// are skipped, not kept.
class CloseScanner {
 public:
  std::optional<PeerClose> Feed(const char* data, size_t size) {
    pending_.append(data, size);
    for (;;) {
      const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip_, pending_.size()));
      pending_.erase(0, skipped);
      skip_ -= skipped;
      if (skip_ > 0 || pending_.size() < 2) return std::nullopt;
      const auto byte = [&](size_t i) { return static_cast<unsigned char>(pending_[i]); };
      const bool masked = (byte(1) & 0x80) != 0;  // a server does not mask, but one may
      uint64_t length = byte(1) & 0x7F;
      const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
      const size_t head = 2 + extra + (masked ? 4 : 0);
      if (pending_.size() < head) return std::nullopt;
      if (extra > 0) {
        length = 0;
        for (size_t i = 0; i < extra; ++i) length = (length << 8) | byte(2 + i);
      }
      // A control frame holds at most 125 bytes; a longer "Close" is skipped as data.
      if ((byte(0) & 0x0F) == 0x8 && length <= 125) {
        if (pending_.size() < head + length) return std::nullopt;
        std::string payload = pending_.substr(head, length);
        if (masked) {
          for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(payload[i] ^ pending_[head - 4 + (i & 3)]);
        }
        PeerClose close;
        if (payload.size() >= 2) {
          close.code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                             static_cast<unsigned char>(payload[1]));
          close.reason = payload.substr(2);
        }
        return close;
      }
      pending_.erase(0, head);
      skip_ = length;
    }
  }

 private:
  std::string pending_;  // a frame's head not yet whole, or a Close's payload
  uint64_t skip_ = 0;    // of the payload of a frame that is no Close
};

}  // namespace

void SetTlsLibraryCheck(util::Error (*check)()) { g_tlsCheck = check; }

void SetWebSocketInactivityForTest(long seconds) { g_inactivityForTest = seconds; }

void SetWebSocketAnswerClockForTest(std::chrono::steady_clock::time_point (*now)()) { g_answerClockForTest = now; }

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

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The TLS stream under the WebSocket layer, which keeps a copy of what the layer reads while
// `tap` is set: the reads of the upgrade's reply may bring the server's first frames too, which
// the layer keeps in a buffer of its own.
class TappedTls : public TlsStream {
 public:
  using TlsStream::TlsStream;

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (!tap) {
      TlsStream::async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
    TlsStream::async_read_some(
        buffers, [into = tap, buffers, done = std::forward<Handler>(handler)](beast::error_code ec, size_t n) mutable {
          const size_t at = into->size();
          into->resize(at + n);
          asio::buffer_copy(asio::buffer(into->data() + at, n), buffers);
          std::move(done)(ec, n);
        });
  }

  std::string* tap = nullptr;
};

// The WebSocket layer closes a TappedTls as the TLS stream it is.
void teardown(beast::role_type role, TappedTls& stream, beast::error_code& ec) {
  using ws::teardown;  // with the TLS stream's own, found by its namespace
  teardown(role, static_cast<TlsStream&>(stream), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, TappedTls& stream, Handler&& handler) {
  using ws::async_teardown;
  async_teardown(role, static_cast<TlsStream&>(stream), std::forward<Handler>(handler));
}

struct Connection {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  std::optional<ws::stream<TappedTls>> stream;
  // The server's bytes that came after the 101 in the reads of the upgrade: frames or the start
  // of one, which the publish reads before the socket.
  std::string early;
  // What the verify callback found; kept with the stream, which keeps the callback.
  bool storeAccepts = true;
  bool decided = false;
  util::Error refused;         // the record refused the key (a deleted one also where the store judges)
  long inactivitySeconds = 0;  // of a send
};

// Writes to the TLS stream of a connection and ends the send by the rule of the HTTP transfers:
// less than 1 byte a second leaving the socket over the inactivity limit closes the connection.
class Sender {
 public:
  Sender(Connection& c, long inactivitySeconds) : c_(c), timer_(c.io), rule_(inactivitySeconds) {
    if (!rule_.Limited()) return;
    rule_.Restart(InactivityRule::Clock::now(), drained());
    arm();
  }
  ~Sender() {
    // Its handler refers to this: run it, cancelled, before it goes.
    timer_.cancel();
    c_.io.restart();
    c_.io.poll();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // All of data, or an error; `written` (when given) grows by each piece that went out.
  util::Error Write(const char* data, size_t size, uint64_t* written = nullptr) {
    auto& tls = c_.stream->next_layer();
    while (size > 0) {
      beast::error_code ec = asio::error::would_block;
      size_t n = 0;
      tls.async_write_some(asio::buffer(data, size), [&](beast::error_code e, size_t k) {
        ec = e;
        n = k;
      });
      c_.io.restart();
      while (ec == asio::error::would_block && c_.io.run_one() != 0) {
      }
      handed_ += n;
      if (written) *written += n;
      data += n;
      size -= n;
      if (timedOut_) return util::Error::Make<TransportError>(rule_.Message());
      if (ec) return failure("write", ec);
    }
    return {};
  }

  // Sends the client's Close and waits for the server's, whose code decides: none or the normal
  // one, the message is sent; any other fails it with that code and the reason. What the
  // connection does afterwards decides nothing. Without a Close, the message is sent once every
  // byte of it was acknowledged, whether the connection then ended (a reset included) or the
  // server gave no answer in time. The inactivity rule holds while bytes wait to leave.
  util::Error Close() {
    closing_ = true;
    // Every byte written so far belongs to the message or comes before it.
    const auto acked = TcpBytesAcked(fd());
    const auto unacked = TcpBytesUnacked(fd());
    if (acked && unacked) messageEnd_ = *acked + *unacked;
    // The acknowledgements are sampled by the timer, which runs without a limit too.
    if (!rule_.Limited()) arm();
    const std::string frame = normalCloseFrame();
    const util::Error wrote = Write(frame.data(), frame.size());
    if (timedOut_) return wrote;
    // Also after a failed write: the server's Close may have come before.
    beast::error_code ec;
    const auto answer = awaitClose(ec);
    if (timedOut_) return util::Error::Make<TransportError>(rule_.Message());
    if (answer) {
      if (!answer->Normal()) return answer->Refusal();
      closeTls();
      return {};
    }
    if (acked_ || messageAcknowledged()) return {};
    return wrote ? wrote : failure("close", ec);
  }

  // The error of a write that failed while the message went out, or the server's Close that came
  // before it with a code other than the normal one: the reason it stopped taking the message.
  util::Error Explain(util::Error writeFailed) {
    if (timedOut_) return writeFailed;
    // The socket is dead after a failed write, so what it holds comes at once: bounded all the same.
    beast::get_lowest_layer(*c_.stream).expires_after(LEFTOVER_WAIT);
    beast::error_code ec;
    const auto close = awaitClose(ec);
    if (close && !close->Normal()) return close->Refusal();
    return writeFailed;
  }

 private:
  int fd() { return beast::get_lowest_layer(*c_.stream).socket().native_handle(); }

  uint64_t drained() {
    const auto acked = TcpBytesAcked(fd());
    return acked ? *acked : handed_;
  }

  bool allAcknowledged() {
    const auto unacked = TcpBytesUnacked(fd());
    return unacked && *unacked == 0;
  }

  bool messageAcknowledged() {
    const auto acked = TcpBytesAcked(fd());
    return messageEnd_ && acked && *acked >= *messageEnd_;
  }

  // Runs one operation on the connection until it completes; false when it was still waiting as
  // every byte had been acknowledged without an answer (acked_): it ends with the socket.
  template <class Start>
  bool runUnlessAcked(beast::error_code& ec, Start start) {
    ec = asio::error::would_block;
    start();
    c_.io.restart();
    while (ec == asio::error::would_block && !acked_ && c_.io.run_one() != 0) {
    }
    if (ec != asio::error::would_block) return true;
    beast::error_code ignored;
    beast::get_lowest_layer(*c_.stream).socket().close(ignored);
    while (ec == asio::error::would_block && c_.io.run_one() != 0) {
    }
    return false;
  }

  // Reads the server's frames up to its Close; nothing when the connection ended first (ec says
  // how) or when no answer came in time.
  std::optional<PeerClose> awaitClose(beast::error_code& ec) {
    auto& tls = c_.stream->next_layer();
    std::vector<char> chunk(4096);
    CloseScanner scanner;
    if (auto close = scanner.Feed(c_.early.data(), c_.early.size())) return close;
    for (;;) {
      size_t n = 0;
      const bool read = runUnlessAcked(ec, [&] {
        tls.async_read_some(asio::buffer(chunk), [&](beast::error_code e, size_t k) {
          ec = e;
          n = k;
        });
      });
      if (auto close = scanner.Feed(chunk.data(), n)) return close;
      if (!read || ec) return std::nullopt;
    }
  }

  // The TLS close after the server's Close, briefly awaited; whatever it comes to, the message is
  // sent.
  void closeTls() {
    beast::get_lowest_layer(*c_.stream).expires_after(LEFTOVER_WAIT);
    beast::error_code ec;
    (void)runUnlessAcked(ec, [&] { c_.stream->next_layer().async_shutdown([&](beast::error_code e) { ec = e; }); });
  }

  // The drain is sampled while a write waits: a blocked write completes only once much of the
  // send queue is gone, which a slow peer may take longer than the limit to take.
  void arm() {
    timer_.expires_after(rule_.Step());
    timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      const auto now = InactivityRule::Clock::now();
      if (closing_ && allAcknowledged()) {
        // Nothing waits to leave: only the server's answer is awaited.
        const auto waited = answerClock();
        if (!ackedAt_) ackedAt_ = waited;
        if (waited - *ackedAt_ >= CLOSE_ANSWER_WAIT) {
          acked_ = true;
          return;
        }
        rule_.Restart(now, drained());
        arm();
        return;
      }
      ackedAt_.reset();
      if (!rule_.Moving(now, drained())) {
        timedOut_ = true;
        beast::get_lowest_layer(*c_.stream).close();
        return;
      }
      arm();
    });
  }

  Connection& c_;
  asio::steady_timer timer_;
  InactivityRule rule_;
  uint64_t handed_ = 0;  // to the TLS stream: the count where the kernel gives none
  bool timedOut_ = false;
  bool closing_ = false;
  std::optional<InactivityRule::Clock::time_point> ackedAt_;  // since every byte is acknowledged
  bool acked_ = false;  // while closing: every byte was acknowledged, and the answer did not come
  // The kernel's count of the bytes written once the message was.
  std::optional<uint64_t> messageEnd_;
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
    // The store decides first, but never for a deleted key; a chain it does not accept falls back
    // to the recorded key below.
    tlsStream.set_verify_callback([&c, host = e.host, port = e.port](bool preverified, ssl::verify_context& ctx) {
      X509_STORE_CTX* store = ctx.native_handle();
      if (X509_STORE_CTX_get_error_depth(store) == 0 && !c.decided) {
        c.decided = true;
        c.refused = RefuseDeletedServerKey(host, port, X509KeyFingerprint(X509_STORE_CTX_get_current_cert(store)));
      }
      if (!preverified) c.storeAccepts = false;
      return !c.refused;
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
  if (impl->refused.Is<DeletedServerKeyError>()) return impl->refused;
  if (impl->refused.Is<ServerKeyMismatchError>()) {
    // Another key, which the trust store may still vouch for, as it would without a record.
    const util::Error refused = impl->refused;
    impl = std::make_unique<Impl>();
    if (connectTls(*impl, options, e, Trust::StoreOnly)) return impl->refused ? impl->refused : refused;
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
  std::string upgrade;  // what the WebSocket layer reads for the reply, and maybe more
  ws.next_layer().tap = &upgrade;
  beast::error_code ec = runOne(impl->io, [&](auto done) { ws.async_handshake(reply, hostHeader(e), e.target, done); });
  ws.next_layer().tap = nullptr;
  if (ec == ws::error::upgrade_declined) {
    return util::Error::Make<TransportError>("websocket: bad handshake: " + std::to_string(reply.result_int()) + " " +
                                             std::string(reply.reason()));
  }
  if (ec) return failure("websocket handshake", ec);
  // The reply has no body: what follows the blank line that ends its header is the server's.
  const size_t headerEnd = upgrade.find("\r\n\r\n");
  if (headerEnd != std::string::npos) impl->early = upgrade.substr(headerEnd + 4);
  // A subscription waits for data without limit; a send keeps a limit of its own.
  tcpStream.expires_never();
  impl->inactivitySeconds = g_inactivityForTest > 0 ? g_inactivityForTest.load() : options.inactivitySeconds;
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

MessageSent WebSocket::SendFileMessageAndClose(int fd) {
  std::vector<char> buffer(CHUNK);
  auto scan = scanFile(fd, buffer);
  if (!scan) return {0, scan.error()};
  const auto key = maskingKey();
  // Written below the WebSocket layer, whose writer would split a long message into frames of
  // its own; a text message must be UTF-8, or a peer closes the connection.
  MessageSent out;
  Sender sender(*impl_, impl_->inactivitySeconds);
  const std::string header = frameHeader(scan->utf8, scan->size, key);
  if (util::Error err = sender.Write(header.data(), header.size())) return {0, sender.Explain(err)};
  while (out.bytes < scan->size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), scan->size - out.bytes));
    auto n = readAt(fd, buffer.data(), want, out.bytes);
    if (!n) return {out.bytes, n.error()};
    if (*n == 0) return {out.bytes, util::Error::New("read: the file shrank while it was sent")};
    for (size_t i = 0; i < *n; ++i) buffer[i] = static_cast<char>(buffer[i] ^ key[(out.bytes + i) & 3]);
    if (util::Error err = sender.Write(buffer.data(), *n, &out.bytes)) return {out.bytes, sender.Explain(err)};
  }
  // Handed to the kernel is not received: a message that fits in the socket buffers is all
  // handed over at once, whether the server reads or not.
  out.error = sender.Close();
  return out;
}

util::Result<size_t> WebSocket::ReadSome(char* buffer, size_t size) {
  beast::error_code ec;
  const size_t n = impl_->stream->read_some(asio::buffer(buffer, size), ec);
  if (ec) return failure("read", ec);
  return n;
}

}  // namespace zarn::net
