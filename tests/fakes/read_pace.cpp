#include "fakes/read_pace.hpp"

#include <thread>

namespace zarn::fakes {

using namespace std::chrono_literals;

ReadPace ReadPace::Bursts(uint64_t burst, std::chrono::milliseconds stall, int stalls) {
  ReadPace p;
  p.kind_ = Kind::Bursts;
  p.burst_ = burst;
  p.stall_ = stall;
  p.stallsLeft_ = stalls;
  p.burstEnd_ = burst;
  return p;
}

ReadPace ReadPace::StopsAfter(std::chrono::milliseconds reading, std::chrono::milliseconds silence) {
  ReadPace p;
  p.kind_ = Kind::Stops;
  p.stall_ = silence;
  p.stallsLeft_ = 1;
  p.reading_ = reading;
  return p;
}

void ReadPace::AfterRead(uint64_t received) {
  const auto now = Clock::now();
  if (kind_ == Kind::Stops) {
    if (stallsLeft_ == 0) return;
    if (!started_) {
      started_ = true;
      until_ = now + reading_;
    }
    if (now >= until_) {
      stallsLeft_ = 0;
      std::this_thread::sleep_for(stall_);
      return;
    }
    if (received >= nextMiB_) {
      nextMiB_ = received + (uint64_t{1} << 20);
      std::this_thread::sleep_for(100ms);
    }
    return;
  }
  if (stalling_) {
    if (now < until_) {
      std::this_thread::sleep_for(300ms);
      return;
    }
    stalling_ = false;
    burstEnd_ = received + burst_;
  }
  if (stallsLeft_ > 0 && received >= burstEnd_) {
    --stallsLeft_;
    stalling_ = true;
    until_ = now + stall_;
  }
}

}  // namespace zarn::fakes
