#include "base/token_bucket.h"

#include <gtest/gtest.h>

#include <vector>

namespace ad {
namespace {

using Clock = TokenBucket::Clock;
using std::chrono::milliseconds;

// Takes `n` at a time, as soon as it may, from a bucket on a simulated
// clock; the times of the takes.
std::vector<Clock::duration> takes(double rate, double burst, double n,
                                   int count) {
  const Clock::time_point start{};
  Clock::time_point now = start;
  TokenBucket bucket(rate, burst, now);
  std::vector<Clock::duration> at;
  while (static_cast<int>(at.size()) < count) {
    const Clock::duration wait = bucket.take(n, now);
    if (wait == Clock::duration::zero()) {
      at.push_back(now - start);
    } else {
      now += wait;
    }
  }
  return at;
}

TEST(TokenBucketTest, RequestsOneByOneAtTheRate) {
  // 20 a second, no burst: the i-th take comes at i * 50 ms, never before.
  const auto at = takes(20, 1, 1, 60);
  for (size_t i = 0; i < at.size(); ++i) {
    EXPECT_GE(at[i], milliseconds(50) * static_cast<int>(i)) << i;
    EXPECT_LT(at[i], milliseconds(50) * static_cast<int>(i) + milliseconds(1))
        << i;
  }
}

TEST(TokenBucketTest, TakesLargerThanTheBurstKeepTheRate) {
  // 100 kB a second in 64 kB takes with a 10 kB burst: 100 takes of 6.4 MB
  // in all need about 64 s, whatever the sizes.
  const auto at = takes(100e3, 10e3, 64e3, 101);
  EXPECT_GE(at.back(), std::chrono::seconds(64));
  EXPECT_LT(at.back(), std::chrono::milliseconds(64100));
}

TEST(TokenBucketTest, ABurstGoesAtOnceThenTheRate) {
  const auto at = takes(10, 5, 1, 7);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(at[i], Clock::duration::zero()) << i;
  EXPECT_GE(at[5], milliseconds(100));
  EXPECT_GE(at[6], milliseconds(200));
}

TEST(TokenBucketTest, WhatIsTakenAnywayIsPaidBeforeTheNextTake) {
  const Clock::time_point start{};
  TokenBucket bucket(10, 1, start);
  bucket.take_anyway(5, start);
  // From 1 - 5 = -4 tokens, a take of 1 waits for 5 at 10 a second.
  EXPECT_EQ(bucket.wait_for(1, start), milliseconds(500));
  EXPECT_GT(bucket.take(1, start + milliseconds(499)), Clock::duration::zero());
  EXPECT_EQ(bucket.take(1, start + milliseconds(501)), Clock::duration::zero());
}

}  // namespace
}  // namespace ad
