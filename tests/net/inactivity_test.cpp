// The inactivity rule on a clock of its own: it ends a transfer within the limit and a step of
// its last progress, and never while each window of the limit saw at least a byte a second.
#include "net/inactivity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace zarn::net {
namespace {

using namespace std::chrono_literals;
using Clock = InactivityRule::Clock;

TEST(InactivityRule, EndsOnlyAWindowWithoutTheLeastProgress) {
  struct Case {
    const char* name;
    long limit;
    // The count of bytes moved at a time since the start, fed every 100 ms.
    std::function<uint64_t(Clock::duration)> moved;
    Clock::duration ends;  // when the rule first says no; max: never within a minute
  };
  const auto never = Clock::duration::max();
  const std::vector<Case> cases = {
      {"nothing moves", 10, [](Clock::duration) { return 0; }, 10s},
      {"progress stops", 10,
       [](Clock::duration t) { return static_cast<uint64_t>(std::min<Clock::duration>(t, 25s) / 1ms); }, 35s},
      {"a burst once in most of a window", 10,
       [](Clock::duration t) { return static_cast<uint64_t>(t / 9s) * 1000000; }, never},
      {"a byte a second exactly", 10, [](Clock::duration t) { return static_cast<uint64_t>(t / 1s); }, never},
      {"one byte short of the least", 10, [](Clock::duration t) { return t >= 1s ? uint64_t{9} : uint64_t{0}; }, 10s},
      {"no limit", 0, [](Clock::duration) { return 0; }, never},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InactivityRule rule(c.limit);
    const Clock::time_point start{};
    rule.Restart(start, c.moved(0s));
    Clock::duration ended = never;
    for (Clock::duration t = 100ms; t <= 60s; t += 100ms) {
      if (!rule.Moving(start + t, c.moved(t))) {
        ended = t;
        break;
      }
    }
    if (c.ends == never) {
      EXPECT_EQ(ended, never) << "ended after " << std::chrono::duration<double>(ended).count() << " s";
    } else {
      EXPECT_GE(ended, c.ends);
      EXPECT_LE(ended, c.ends + rule.Step() + 100ms);
    }
  }
}

// The timers that sample the progress wait a step between samples: a step of nothing spins.
TEST(InactivityRule, AShortLimitIsSampledOftenButNeverWithoutAPause) {
  for (long limit : {1L, 2L, 15L, 16L, 60L, 3600L}) {
    SCOPED_TRACE(limit);
    const Clock::duration step = InactivityRule(limit).Step();
    EXPECT_GT(step, 0s);
    EXPECT_LE(step, std::min<Clock::duration>(1s, std::chrono::milliseconds(limit * 1000) / 10));
  }
}

TEST(InactivityRule, TheMessageNamesTheLimit) {
  EXPECT_EQ(InactivityRule(60).Message(), "inactivity time-out: less than 1 byte per second for 60 seconds");
}

}  // namespace
}  // namespace zarn::net
