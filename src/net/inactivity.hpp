#pragma once
// The inactivity rule that the HTTP client's transfers and a WebSocket message send share: less
// than 1 byte a second over the last N seconds ends the transfer. What is counted is what left
// the socket where the kernel says (TcpBytesAcked), not what a write call handed to it: a blocked
// write completes only once much of the send queue has drained, which may take longer than the
// limit while the peer keeps taking bytes.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace zarn::net {

// A sliding window over a growing count of bytes moved. Fed at least once a second (more often
// is fine: samples are kept at most every Step()), it stops within a limit plus a step of the last
// progress, and never while at least the limit's count of bytes moved over every window.
class InactivityRule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InactivityRule(long seconds);  // 0 or less: no limit

  // Starts a window over, at the count so far.
  void Restart(Clock::time_point now, uint64_t moved);
  // Records the count; false once less than one byte a second moved over the last window.
  bool Moving(Clock::time_point now, uint64_t moved);
  // How often a caller with a timer of its own feeds the rule.
  Clock::duration Step() const;
  bool Limited() const { return seconds_ > 0; }
  // "inactivity time-out: less than 1 byte per second for N seconds"
  std::string Message() const;

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t moved;
  };
  long seconds_;
  std::deque<Sample> samples_;
};

// The bytes a TCP socket has sent that its peer acknowledged; nothing for a socket that is no
// TCP one.
std::optional<uint64_t> TcpBytesAcked(int fd);
// The bytes written to a TCP socket that its peer has not acknowledged yet, sent or not; nothing
// for a socket that is no TCP one.
std::optional<uint64_t> TcpBytesUnacked(int fd);

}  // namespace zarn::net
