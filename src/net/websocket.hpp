#pragma once
// A secure WebSocket client: one connection, messages out, message data in. The server is
// trusted as the HTTP client trusts it (net/trust.hpp), before the upgrade request (and the
// credentials in its headers) is written: a recorded key for host and port is checked in the one
// handshake, without the trust store; without a record, its certificate verifies against the trust
// store for the host name, or its key is recorded on first use.
//
//   auto ws = net::WebSocket::Dial({.url = "wss://10.0.0.1:8443/ws/", .origin = "http://localhost/"});
//   if (!ws) return ws.error();
//   auto n = (*ws)->ReadSome(buf, sizeof buf);
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "util/error.hpp"

namespace zarn::net {

// The executable's check that the TLS library can be used, run before the first connection;
// without one (the tests) there is nothing to check.
void SetTlsLibraryCheck(util::Error (*check)());

struct WebSocketEndpoint {
  std::string host;  // without brackets
  long port = 0;
  std::string target;  // path and query, "/" at least
};

// A "wss://host:port/path" URL: scheme wss, a host (IPv6 in brackets), a numeric port from 1 to
// 65535 and an optional path.
util::Result<WebSocketEndpoint> ParseWebSocketUrl(std::string_view url);

struct WebSocketOptions {
  std::string url;
  std::string origin;               // the Origin header
  Headers headers;                  // further handshake headers
  long connectTimeoutSeconds = 30;  // connection, TLS and WebSocket handshakes
  long inactivitySeconds = 60;      // while a message is sent: less than 1 byte per second for this
                                    // long ends it; 0: no limit. Reads wait without limit.
};

// Tests shorten the inactivity limit of the connections dialled afterwards; 0: the options' own.
void SetWebSocketInactivityForTest(long seconds);
// Tests replace the clock that times the wait for the server's answer to the Close once every
// byte of the message is acknowledged (read at each of the sender's looks while it waits);
// nullptr: the steady clock.
void SetWebSocketAnswerClockForTest(std::chrono::steady_clock::time_point (*now)());

// What a message send did: the payload bytes that went out, those before a failure included.
// No Result: the bytes stand beside the failure (the caller tells how much went out).
struct [[nodiscard]] MessageSent {
  uint64_t bytes = 0;
  util::Error error;
};

class WebSocket {
 public:
  // Connects, checks the server and upgrades; a refused upgrade (a 401, say) is an error that
  // names the status.
  static util::Result<std::unique_ptr<WebSocket>> Dial(const WebSocketOptions& options);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Sends the whole regular file behind fd as one message in one frame, never holding it whole: a
  // first pass reads it to its end to learn its length and whether it is valid UTF-8 (a text
  // message then, else a binary one); the frame's header with that length follows, then the
  // file again in masked chunks. Then the connection is closed, and the server's Close decides:
  // with no code or the normal one the message is sent, with any other it is refused (an error
  // naming the code and the reason, its control characters escaped, also for a Close that
  // stopped the message part-way or came with the 101 reply); how the connection ends after it
  // decides nothing. Without a Close, the message is sent once the server's kernel acknowledged
  // every byte of it, whether the connection then ended (a reset included) or no answer came in
  // a minute and a half. An error when the file cannot be read, shrinks between the
  // passes, the connection fails first, or less than 1 byte a second left the socket over the
  // last inactivity limit (net/inactivity.hpp) before the message was sent.
  MessageSent SendFileMessageAndClose(int fd);
  // Reads the next part of the incoming message data, text or binary alike, at most `size` bytes
  // and never past the end of the current message; blocks without limit. The server's close is an
  // error.
  util::Result<size_t> ReadSome(char* buffer, size_t size);

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::net
