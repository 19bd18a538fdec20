#include "fakes/read_pace.hpp"

#include <poll.h>
#include <sys/ioctl.h>

namespace zarn::fakes {

namespace {

using namespace std::chrono_literals;

constexpr auto STALL_PACE = 300ms;

// Waits up to d for the client to hang up; true when it did.
bool hungUpWithin(int fd, std::chrono::milliseconds d) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Whether the client has sent bytes that were not taken yet.
bool waiting(int fd) {
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
}

}  // namespace

ReadPace ReadPace::Bursts(uint64_t burst, std::chrono::milliseconds stall, int stalls) {
  ReadPace p;
  p.kind_ = Kind::Bursts;
  p.burst_ = burst;
  p.stall_ = stall;
  p.stallsLeft_ = stalls;
  p.burstEnd_ = burst;
  return p;
}

ReadPace ReadPace::StopsAfter(uint64_t taken) {
  ReadPace p;
  p.kind_ = Kind::Stops;
  p.burst_ = taken;
  return p;
}

bool ReadPace::AfterRead(int fd, uint64_t received) {
  if (kind_ == Kind::Stops) return received < burst_;
  if (stalling_) {
    if (Clock::now() < until_) {
      // A client that gave up is read on at once, so that its test fails at once.
      if (hungUpWithin(fd, STALL_PACE)) {
        heldSoFar_ = false;
        stalling_ = false;
        return true;
      }
      heldSoFar_ = heldSoFar_ && waiting(fd);
      return true;
    }
    stalling_ = false;
    if (heldSoFar_) ++held_;
    burstEnd_ = received + burst_;
  }
  if (stallsLeft_ > 0 && received >= burstEnd_) {
    --stallsLeft_;
    stalling_ = true;
    heldSoFar_ = true;
    until_ = Clock::now() + stall_;
  }
  return true;
}

}  // namespace zarn::fakes
