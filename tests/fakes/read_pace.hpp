#pragma once
// How a slow peer takes a long message, for the fakes that read one (fakes::RawServer's scripts,
// fakes::WssScript::onData): after each read, it waits as that peer would before its next one.
#include <chrono>
#include <cstdint>

namespace zarn::fakes {

class ReadPace {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes `burst` bytes at full speed, then for `stall` only a piece every 300 ms, `stalls`
  // times over; then the rest at full speed. Over every second of a stall it still takes bytes.
  static ReadPace Bursts(uint64_t burst, std::chrono::milliseconds stall, int stalls);
  // Takes a MiB each 100 ms for `reading` from its first read, then nothing for `silence`; then
  // the rest at full speed.
  static ReadPace StopsAfter(std::chrono::milliseconds reading, std::chrono::milliseconds silence);

  // Called after each read with the bytes read so far.
  void AfterRead(uint64_t received);

 private:
  enum class Kind { Bursts, Stops } kind_ = Kind::Bursts;
  uint64_t burst_ = 0;
  std::chrono::milliseconds stall_{0};  // or the silence
  std::chrono::milliseconds reading_{0};
  int stallsLeft_ = 0;
  uint64_t burstEnd_ = 0;
  bool stalling_ = false;
  bool started_ = false;
  Clock::time_point until_;  // the end of the current stall, or of the steady reading
  uint64_t nextMiB_ = 0;
};

}  // namespace zarn::fakes
