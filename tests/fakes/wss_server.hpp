#pragma once
// An in-process secure WebSocket server on a loopback address and a free port, one connection at a
// time: it records each handshake and the messages it receives, can refuse the upgrade with a
// status, sends its scripted messages (each in one write) and then closes or keeps reading.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/test_pki.hpp"

namespace zarn::fakes {

// A Close frame a gateway sends: its code (0: none, an empty frame) and its reason.
struct WssClose {
  uint16_t code = 0;
  std::string reason;
};

struct WssScript {
  int refuseStatus = 0;           // non-zero: the upgrade is answered with this status
  std::vector<std::string> send;  // text messages after the upgrade
  bool closeAfterSend = false;    // close once sent; otherwise read until the client goes
  // Silence between two messages of send: a gateway with nothing to say for a while.
  std::chrono::milliseconds pauseBetween{0};
  // Called after each read of message data with the bytes of the message so far and the
  // connection's socket; false stops the reading once, as a gateway that stalls. It reads on
  // after a minute (or when the server stops), so that a client without a limit fails its test
  // instead of hanging it.
  std::function<bool(uint64_t received, int fd)> onData = nullptr;
  // false: after the first message it reads no more, so that the client's Close goes unanswered,
  // and keeps the connection until the client goes (or a minute passed, or the server stops).
  bool answerClose = true;
  // Set: the client's Close is answered with this one, and the TCP connection is closed right
  // after it, without the TLS close_notify, as many servers end.
  std::optional<WssClose> answerWith = std::nullopt;
  // Set: once closeAt bytes of a message came, this Close is sent and the TCP connection closed at
  // once, the rest of the message unread (so a reset), as a server ends one over its size limit.
  std::optional<WssClose> closePartWay = std::nullopt;
  uint64_t closeAt = 0;
  // true: the connection is reset as soon as a message is whole, before the client's Close is read.
  bool resetWhenWhole = false;
  // Set with answerWith: called once the client's Close was read, with the connection's socket;
  // the answer goes when it returns, as a gateway's that answers late.
  std::function<void(int fd)> beforeAnswer = nullptr;
  // Not empty: written in the same write as the 101 reply (so in its TLS record), such as a frame
  // or the first part of one; after101 is written on its own right after. The gateway then reads
  // the client's frames itself up to its Close, answers it with answerWith when that is set, and
  // closes the TCP connection.
  std::string with101 = {};
  std::string after101 = {};
};

// A server's frame, unmasked, with FIN set: the opcode and the payload.
std::string WssFrame(uint8_t opcode, const std::string& payload);
// A server's Close frame: its code and reason, or an empty payload for code 0.
std::string WssCloseFrame(const WssClose& close);

// A text message that is no valid UTF-8 fails the read and ends the session, as the protocol
// asks of a strict peer; a Close from the client is answered and ends it too. Messages have no
// length limit; those above 64 MiB are only counted and digested.
struct WssSession {
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> received;           // messages, text or binary (empty above 64 MiB)
  std::vector<bool> receivedBinary;            // whether each of received came as binary
  std::vector<uint64_t> receivedSize;          // the length of each, also of those not kept
  std::vector<std::string> receivedSha256;     // and its digest, lower-case hex
  bool closeAnswered = false;                  // the client's Close came and was answered
  bool HasHeader(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

class WssServer {
 public:
  // receiveBuffer as fakes::RawServer's.
  explicit WssServer(const TestCert& cert, const std::string& address = "127.0.0.1", int receiveBuffer = 0);
  // One that presents these certificates in turn (CertificatesInTurn).
  explicit WssServer(const std::vector<TestCert>& inTurn, const std::string& address = "127.0.0.1",
                     int receiveBuffer = 0);
  ~WssServer();
  WssServer(const WssServer&) = delete;
  WssServer& operator=(const WssServer&) = delete;

  long port() const;
  // The messages of script.send whose indices binary holds go as binary messages.
  void SetScript(WssScript script, std::set<size_t> binary = {});
  // The sessions so far, a connection that ended before its handshake included (empty target).
  std::vector<WssSession> Sessions() const;
  // Waits up to two seconds for the given number of ended sessions.
  bool WaitForSessions(size_t count) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::fakes
