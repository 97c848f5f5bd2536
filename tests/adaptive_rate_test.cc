// The run-wide request rate under throttling, on the caller's clock.

#include "base/adaptive_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace ad {
namespace {

using Clock = AdaptiveRate::Clock;
using std::chrono::milliseconds;

const Clock::time_point t0{};

// `n` requests started and answered without throttling, evenly over the
// second before `at`.
void take(AdaptiveRate& rate, int n, Clock::time_point at) {
  for (int i = 0; i < n; ++i) {
    const Clock::time_point t =
        at - milliseconds(1000) + milliseconds(1000) * (i + 1) / (n + 1);
    rate.started(t);
    rate.answered(t, false, t);
  }
}

TEST(AdaptiveRateTest, NoRateButTheCapUntilThrottled) {
  AdaptiveRate free(std::nullopt);
  take(free, 500, t0 + milliseconds(1000));
  EXPECT_EQ(free.rate(), std::nullopt);
  AdaptiveRate capped(20.0);
  take(capped, 20, t0 + milliseconds(1000));
  EXPECT_EQ(capped.rate(), 20.0);
}

TEST(AdaptiveRateTest, AThrottledAnswerLowersToWhatTheServerTook) {
  struct Case {
    const char* name;
    std::optional<double> cap;
    int started;  // in the last second, all answered but the throttled one
    int taken;
    double rate;
  };
  const Case cases[] = {
      // Below what the server took, so that the next second passes.
      {"free run over a server of 50", std::nullopt, 80, 50, 47.5},
      // Never more than half of what went before, in one step.
      {"burst far over it", std::nullopt, 200, 50, 100},
      {"capped run", 60.0, 60, 50, 47.5},
      {"cap below what the server took", 40.0, 40, 39, 37.05},
      {"server took nothing", 10.0, 10, 0, 5},
      {"never below one a second", std::nullopt, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveRate rate(c.cap);
    const Clock::time_point now = t0 + milliseconds(5000);
    take(rate, c.taken, now);
    for (int i = c.taken; i < c.started; ++i)
      rate.started(now - milliseconds(1));
    EXPECT_TRUE(rate.answered(now - milliseconds(1), true, now));
    ASSERT_TRUE(rate.rate());
    EXPECT_DOUBLE_EQ(*rate.rate(), c.rate);
  }
}

TEST(AdaptiveRateTest, OneCrowdLowersItOnce) {
  AdaptiveRate rate(std::nullopt);
  const Clock::time_point now = t0 + milliseconds(2000);
  take(rate, 50, now);
  for (int i = 0; i < 30; ++i) rate.started(now - milliseconds(5));
  ASSERT_TRUE(rate.answered(now - milliseconds(5), true, now));
  const double once = *rate.rate();
  // The rest of the crowd, sent before the lowering, changes nothing.
  for (int i = 1; i < 30; ++i) {
    EXPECT_FALSE(
        rate.answered(now - milliseconds(5), true, now + milliseconds(i)));
  }
  EXPECT_EQ(rate.rate(), once);
  // One sent after it lowers it again.
  EXPECT_TRUE(
      rate.answered(now + milliseconds(40), true, now + milliseconds(50)));
  EXPECT_LT(*rate.rate(), once);
}

TEST(AdaptiveRateTest,
     AnswersNotThrottledRaiseItFastToWhatTheServerTookThenSlowly) {
  AdaptiveRate rate(std::nullopt);
  Clock::time_point now = t0 + milliseconds(2000);
  take(rate, 40, now);
  ASSERT_TRUE(rate.answered(now, true, now));
  ASSERT_DOUBLE_EQ(*rate.rate(), 38);  // 95 % of the 40 it took
  // Later the server takes nothing at all (down for a while): halved.
  now += milliseconds(2000);
  ASSERT_TRUE(rate.answered(now, true, now));
  ASSERT_DOUBLE_EQ(*rate.rate(), 19);
  // Back up fast to 95 % of the 40 it took last...
  for (int i = 0; i < 100; ++i) rate.answered(now, false, now);
  EXPECT_NEAR(*rate.rate(), 19 + 100 * AdaptiveRate::kRecovery, 1e-9);
  for (int i = 0; i < 1800; ++i) rate.answered(now, false, now);
  EXPECT_NEAR(*rate.rate(), 38, AdaptiveRate::kRecovery + 1e-9);
  // ...and slowly from there on.
  for (int i = 0; i < 800; ++i) rate.answered(now, false, now);
  EXPECT_NEAR(*rate.rate(), 39, 0.02);
}

TEST(AdaptiveRateTest, NeverAboveTheCap) {
  AdaptiveRate rate(50.0);
  const Clock::time_point now = t0 + milliseconds(2000);
  take(rate, 40, now);
  ASSERT_TRUE(rate.answered(now, true, now));
  ASSERT_DOUBLE_EQ(*rate.rate(), 38);
  for (int i = 0; i < 20000; ++i) rate.answered(now, false, now);
  EXPECT_EQ(rate.rate(), 50.0);
  EXPECT_FALSE(rate.answered(now, false, now));
}

}  // namespace
}  // namespace ad
