#pragma once
// How a slow peer takes a long message, for the fakes that read one (fakes::RawServer's scripts,
// fakes::WssScript::onData): after each read it says whether to read on, and a stalling peer
// takes its next piece only at its pace.
#include <chrono>
#include <cstdint>

namespace zarn::fakes {

class ReadPace {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes `burst` bytes at full speed, then for `stall` only a piece every 300 ms, `stalls`
  // times over; then the rest at full speed. Over every second of a stall it still takes bytes.
  static ReadPace Bursts(uint64_t burst, std::chrono::milliseconds stall, int stalls);
  // Takes `taken` bytes, then nothing more: the fake waits until its test ends it.
  static ReadPace StopsAfter(uint64_t taken);

  // Called after each read from fd with the bytes read so far; false once the peer reads no
  // more. Between two pieces of a stall it waits for the pace, or less when the client hangs up.
  bool AfterRead(int fd, uint64_t received);

  // The stalls that held the client back for their whole length: after every wait of theirs the
  // client had sent more than was taken. A stalling case shows its claim only when this is its
  // number of stalls (a client too slow to be held back never met the stall).
  int StallsHeld() const { return held_; }

 private:
  enum class Kind { Bursts, Stops } kind_ = Kind::Bursts;
  uint64_t burst_ = 0;  // or the bytes taken before stopping
  std::chrono::milliseconds stall_{0};
  int stallsLeft_ = 0;
  uint64_t burstEnd_ = 0;
  bool stalling_ = false;
  bool heldSoFar_ = false;   // the current stall held the client at every wait
  Clock::time_point until_;  // the end of the current stall
  int held_ = 0;
};

}  // namespace zarn::fakes
