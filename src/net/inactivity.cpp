#include "net/inactivity.hpp"

// The kernel's own struct tcp_info: the C library's lacks the byte counts.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace zarn::net {

InactivityRule::InactivityRule(long seconds) : seconds_(seconds) {}

void InactivityRule::Restart(Clock::time_point now, uint64_t moved) {
  samples_.clear();
  samples_.push_back({now, moved});
}

InactivityRule::Clock::duration InactivityRule::Step() const {
  // Fine enough that the window ends close to the limit, and at most a second.
  return std::min<Clock::duration>(std::chrono::seconds(1),
                                   std::chrono::milliseconds(std::max(seconds_, 1L) * 1000) / 16);
}

bool InactivityRule::Moving(Clock::time_point now, uint64_t moved) {
  if (seconds_ <= 0) return true;
  if (samples_.empty()) Restart(now, moved);
  if (now - samples_.back().at >= Step()) samples_.push_back({now, moved});
  const Clock::time_point windowStart = now - std::chrono::seconds(seconds_);
  // The window starts at the newest sample at least a limit old.
  while (samples_.size() >= 2 && samples_[1].at <= windowStart) samples_.pop_front();
  const Sample& base = samples_.front();
  if (base.at > windowStart) return true;
  return moved < base.moved || moved - base.moved >= static_cast<uint64_t>(seconds_);
}

std::string InactivityRule::Message() const {
  return "inactivity time-out: less than 1 byte per second for " + std::to_string(seconds_) + " seconds";
}

std::optional<uint64_t> TcpBytesAcked(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

std::optional<uint64_t> TcpBytesUnacked(int fd) {
  int queued = 0;
  if (!TcpBytesAcked(fd) || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<uint64_t>(queued);
}

}  // namespace zarn::net
