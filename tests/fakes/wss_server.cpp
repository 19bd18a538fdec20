/*
 * One thread accepts TLS connections and serves them one after another with blocking calls, each
 * under a copy of the script taken at its start. After the HTTP request a script leads one of
 * three ways: a refusal, a handwritten 101 reply followed by raw frames, or Beast's WebSocket
 * stream. On the last way some endings drop below Beast and write or read Close frames on the TLS
 * stream directly. What the client sent is gathered in a session, which is published under the
 * mutex when the connection ends and wakes WaitForSessions.
 */
#include "fakes/wss_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <utility>

#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "util/checksum.hpp"

namespace zarn::fakes {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
// 64 MiB, or 67108864 bytes. A longer message is recorded by size and digest alone, with an empty
// text, so huge uploads do not fill the memory.
constexpr uint64_t KEPT_BYTES = uint64_t{64} << 20;

using TlsStream = beast::ssl_stream<tcp::socket>;

// Writes past the WebSocket layer, so that the code and reason go out just as scripted and Beast
// does not count the connection as closing.
bool writeClose(TlsStream& stream, const WssClose& close) {
  beast::error_code ec;
  asio::write(stream, asio::buffer(WssCloseFrame(close)), ec);
  return !ec;
}

// Reads the client's next frame; true when it is a Close.
bool readClientClose(TlsStream& stream) {
  unsigned char head[2];
  beast::error_code ec;
  asio::read(stream, asio::buffer(head), ec);
  if (ec || (head[0] & 0x0F) != 0x8) return false;
  // What is left of the frame: the four mask bytes, if the mask bit is set, and the payload. The
  // 7-bit length is enough, as a control frame carries at most 125 bytes. 0x88 0x82 leaves 4 + 2 =
  // 6 bytes.
  std::vector<char> rest(((head[1] & 0x80) != 0 ? 4 : 0) + (head[1] & 0x7F));
  asio::read(stream, asio::buffer(rest), ec);
  return !ec;
}

// The 101 reply to an upgrade request, as the WebSocket layer writes it.
std::string upgradeReply(const http::request<http::string_body>& req) {
  // The WebSocket standard's proof of an upgrade: the client's key with this fixed text behind it,
  // hashed with SHA-1 and written in base64, here 20 bytes as 28 characters.
  const std::string key = std::string(req[http::field::sec_websocket_key]) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha1(), nullptr);
  // Room for the longest digest: 64 bytes become 88 characters, and EVP_EncodeBlock adds a NUL, 89
  // in all. The string built below relies on that NUL.
  unsigned char accept[4 * EVP_MAX_MD_SIZE / 3 + 4];
  EVP_EncodeBlock(accept, digest, static_cast<int>(size));
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: " +
         std::string(reinterpret_cast<const char*>(accept)) + "\r\n\r\n";
}

// Reads the client's frames below the WebSocket layer up to its Close, each message (one frame
// each, as the client sends them) into s; false when the connection ended first.
bool readClientFrames(TlsStream& stream, WssSession& s) {
  std::vector<char> chunk(1 << 16);
  for (;;) {
    beast::error_code ec;
    unsigned char head[2];
    asio::read(stream, asio::buffer(head), ec);
    if (ec) return false;
    uint64_t length = head[1] & 0x7F;
    // A 7-bit length of 126 announces two more length bytes, 127 eight; anything smaller is the
    // length itself, and the read of zero bytes then returns at once.
    const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    unsigned char ext[8];
    unsigned char key[4] = {0, 0, 0, 0};
    asio::read(stream, asio::buffer(ext, extra), ec);
    if (!ec && (head[1] & 0x80) != 0) asio::read(stream, asio::buffer(key), ec);
    if (ec) return false;
    if (extra > 0) {
      length = 0;
      // The highest byte comes first: 0x01 0x2C gives 1 * 256 + 44 = 300.
      for (size_t i = 0; i < extra; ++i) length = (length << 8) | ext[i];
    }
    std::string kept;
    util::Sha256 digest;
    for (uint64_t got = 0; got < length;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - got));
      asio::read(stream, asio::buffer(chunk.data(), n), ec);
      if (ec) return false;
      // The mask repeats every four bytes over the whole payload, so its position counts from the
      // frame's start, not the chunk's.
      for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(chunk[i] ^ key[(got + i) & 3]);
      digest.Update(chunk.data(), n);
      if (length <= KEPT_BYTES) kept.append(chunk.data(), n);
      got += n;
    }
    const int opcode = head[0] & 0x0F;
    // Tested only after the payload was read, so the Close is taken whole before the caller
    // answers it.
    if (opcode == 0x8) return true;
    // Pings, pongs and continuation frames are read through but not recorded.
    if (opcode != 0x1 && opcode != 0x2) continue;
    s.received.push_back(std::move(kept));
    s.receivedBinary.push_back(opcode == 0x2);
    s.receivedSize.push_back(length);
    s.receivedSha256.push_back(digest.HexFinal());
  }
}
}  // namespace

std::string WssFrame(uint8_t opcode, const std::string& payload) {
  // 0x80 marks the final frame of a message. The length bytes below carry no mask bit, since a
  // server sends its frames unmasked.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const uint64_t size = payload.size();
  // The shortest form that fits: 125 is one byte, 300 is 126 and then 0x01 0x2C, and 70000 is 127
  // and then eight bytes ending in 0x01 0x11 0x70.
  if (size < 126) {
    frame.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    frame.push_back(126);
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  return frame + payload;
}

std::string WssCloseFrame(const WssClose& close) {
  std::string payload;
  // Code 0 gives a Close with an empty payload, and the reason is dropped with it. Otherwise the
  // code goes first, high byte before low: 1000 is 0x03 0xE8.
  if (close.code != 0) {
    payload.push_back(static_cast<char>(close.code >> 8));
    payload.push_back(static_cast<char>(close.code & 0xFF));
    payload += close.reason;
  }
  return WssFrame(0x8, payload);
}

struct WssServer::Impl {
  std::unique_ptr<CertificatesInTurn> inTurn;  // outlives the TLS context
  // Never run: every operation on it is a blocking one.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  long port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  mutable std::condition_variable ended;
  std::condition_variable wake;  // ends a pause when the server stops
  WssScript script;
  std::set<size_t> binary;
  std::vector<WssSession> sessions;
  std::thread thread;

  // Waits for d, or less when the server stops.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    // The mutex is free during the wait. The destructor sets the flag while holding it, so its
    // notice cannot fall between the test of the flag and the sleep.
    wake.wait_for(lock, d, [&] { return stopping.load(); });
  }

  // Waits until the client hangs up, for a minute at most or until the server stops.
  void waitForHangUp(int fd) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stopping && std::chrono::steady_clock::now() < until) {
      // Polls in steps of 50 ms, so that a stopping server is noticed soon.
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    }
  }

  // Every way through ends by recording a session, even a failed handshake, whose session has no
  // target or headers. It runs on the accepting thread, so the next client waits until this one is
  // done.
  void serve(tcp::socket socket) {
    WssSession s;
    WssScript sc;
    std::set<size_t> binaryOnes;
    {
      // Copied so that SetScript, called during a connection, takes effect from the next one on
      // and this one needs no lock while it runs.
      std::lock_guard<std::mutex> lock(mu);
      sc = script;
      binaryOnes = binary;
    }
    beast::error_code ec;
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) {
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (!ec) {
        s.target = std::string(req.target());
        for (const auto& f : req) {
          std::string name(f.name_string());
          // Lower case, so that tests find a header however the client spelt it.
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          s.headers[name] = std::string(f.value());
        }
        if (sc.refuseStatus != 0) {
          http::response<http::string_body> res{static_cast<http::status>(sc.refuseStatus), req.version()};
          res.set(http::field::content_type, "text/plain");
          res.body() = "refused";
          res.prepare_payload();
          http::write(stream, res, ec);
          stream.shutdown(ec);
        } else if (!sc.with101.empty()) {
          // The reply and the first frames go out in one write, so the client may find frame bytes
          // right behind the header it is parsing; after101 follows in a write of its own.
          asio::write(stream, asio::buffer(upgradeReply(req) + sc.with101), ec);
          if (!ec && !sc.after101.empty()) asio::write(stream, asio::buffer(sc.after101), ec);
          if (!ec && readClientFrames(stream, s) && sc.answerWith) s.closeAnswered = writeClose(stream, *sc.answerWith);
          stream.next_layer().close(ec);
        } else {
          // Holds the TLS stream by reference, which leaves it usable underneath for the endings
          // that bypass Beast.
          ws::stream<beast::ssl_stream<tcp::socket>&> w(stream);
          w.accept(req, ec);
          for (size_t i = 0; !ec && i < sc.send.size(); ++i) {
            if (i > 0 && sc.pauseBetween.count() > 0) pause(sc.pauseBetween);
            // The set holds positions in sc.send; a message not named there goes out as text.
            w.binary(binaryOnes.count(i) != 0);
            w.write(asio::buffer(sc.send[i]), ec);
          }
          if (!ec && sc.closeAfterSend) {
            w.close(ws::close_code::normal, ec);
          } else {
            // 0 lifts Beast's limit on message size, which would fail the read of a long upload.
            w.read_message_max(0);
            std::vector<char> chunk(1 << 16);
            bool stalled = false;
            bool scriptEnded = false;  // by the script, below the WebSocket layer
            auto& tcpSocket = stream.next_layer();
            // One turn per message. A Close from the client ends the loop as an error of the read.
            while (!ec && !stopping && !scriptEnded) {
              std::string kept;
              uint64_t size = 0;
              util::Sha256 digest;
              do {
                // Returns with a part of the message, so onData sees the size grow. Beast also
                // answers a Close inside this call and then reports ws::error::closed.
                const size_t n = w.read_some(asio::buffer(chunk), ec);
                if (ec) break;
                size += n;
                digest.Update(chunk.data(), n);
                if (size <= KEPT_BYTES) kept.append(chunk.data(), n);
                // When onData says no, nothing is read for a minute or until the server stops,
                // which lets the client's sends back up. It happens once; reading then goes on
                // without asking again.
                if (!stalled && sc.onData && !sc.onData(size, static_cast<int>(tcpSocket.native_handle()))) {
                  stalled = true;
                  pause(std::chrono::minutes(1));
                }
              } while (!w.is_message_done() && !(sc.closePartWay && size >= sc.closeAt));
              if (ec) break;
              // The size is compared after each piece, so the cut comes at closeAt or somewhat
              // past it. The message cut off is not recorded.
              if (sc.closePartWay && size >= sc.closeAt) {
                writeClose(stream, *sc.closePartWay);
                tcpSocket.close(ec);
                break;
              }
              s.received.push_back(size <= KEPT_BYTES ? std::move(kept) : std::string());
              s.receivedBinary.push_back(w.got_binary());
              s.receivedSize.push_back(size);
              s.receivedSha256.push_back(digest.HexFinal());
              if (sc.resetWhenWhole) {
                // A gateway that resets before the client's Close arrives had nothing queued when it
                // read the message's end, so its kernel acknowledged the message then. Here the
                // Close may be queued already: it is taken, and the acknowledgement is asked for.
                const int fd = tcpSocket.native_handle();
                char sink[512];
                // Takes the bytes from the descriptor itself, still encrypted, which the TLS layer
                // could not survive; the connection ends right after.
                while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
                const int quickAck = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quickAck, sizeof quickAck);
                // Lingering for zero seconds makes the close send a reset instead of an orderly
                // end.
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                tcpSocket.close(ec);
                scriptEnded = true;
              } else if (sc.answerWith) {
                // The TLS layer hands over one record per read, so the WebSocket layer kept nothing
                // of the Close, which the client wrote on its own.
                const bool closed = readClientClose(stream);
                // Runs between the arrival of the client's Close and the answer, while the client
                // is waiting for it.
                if (closed && sc.beforeAnswer) sc.beforeAnswer(static_cast<int>(tcpSocket.native_handle()));
                s.closeAnswered = closed && writeClose(stream, *sc.answerWith);
                tcpSocket.close(ec);
                scriptEnded = true;
              } else if (!sc.answerClose) {
                // Reading on would let Beast answer the Close, so the connection is merely watched
                // until the client gives up.
                waitForHangUp(static_cast<int>(tcpSocket.native_handle()));
                break;
              }
            }
            // True only when Beast took the client's Close and answered it; the scripted endings
            // have set their own result.
            if (!scriptEnded) s.closeAnswered = ec == ws::error::closed;
          }
        }
      }
    }
    // Added last and whole, so a test woken by WaitForSessions sees a finished session.
    std::lock_guard<std::mutex> lock(mu);
    sessions.push_back(std::move(s));
    ended.notify_all();
  }
};

WssServer::WssServer(const TestCert& cert, const std::string& address, int receiveBuffer)
    : WssServer(std::vector<TestCert>{cert}, address, receiveBuffer) {}

WssServer::WssServer(const std::vector<TestCert>& inTurn, const std::string& address, int receiveBuffer)
    : impl_(std::make_unique<Impl>()) {
  // The list must not be empty. The first pair is loaded in any case; with more than one, the
  // callback replaces it in each handshake.
  impl_->tls.use_certificate_chain_file(inTurn.front().certPath);
  impl_->tls.use_private_key_file(inTurn.front().keyPath, asio::ssl::context::pem);
  if (inTurn.size() > 1) {
    impl_->inTurn = std::make_unique<CertificatesInTurn>(inTurn);
    impl_->inTurn->Serve(impl_->tls.native_handle());
  }
  tcp::endpoint ep(asio::ip::make_address(address), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Set before listening, as accepted sockets inherit it and the window is settled while
  // connecting.
  if (receiveBuffer > 0) impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([this] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(impl_->io);
      impl_->acceptor.accept(socket, ec);
      // Tested before serving, so the connection that the destructor makes to wake this thread
      // leaves no session.
      if (impl_->stopping) return;
      if (!ec) impl_->serve(std::move(socket));
    }
  });
}

WssServer::~WssServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The order matters: the flag first, then the notice that ends a pause, then a connection that
    // ends the accept, and last the join, since the thread uses Impl until it returns.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // Wakes the blocked accept.
  beast::error_code ec;
  tcp::socket poke(impl_->io);
  poke.connect(impl_->acceptor.local_endpoint(), ec);
  impl_->thread.join();
}

long WssServer::port() const { return impl_->port; }

void WssServer::SetScript(WssScript script, std::set<size_t> binary) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->script = std::move(script);
  impl_->binary = std::move(binary);
}

std::vector<WssSession> WssServer::Sessions() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->sessions;
}

bool WssServer::WaitForSessions(size_t count) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Waits two seconds at most and returns false if fewer sessions have ended by then. Sessions
  // already recorded count, so it may return at once.
  return impl_->ended.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->sessions.size() >= count; });
}

}  // namespace zarn::fakes
