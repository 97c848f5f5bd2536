/*
 * Checks that BlockingPool finishes submitted work before join() returns, keeps to its thread cap,
 * and goes on after work that throws.
 */
#include "async/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace ad {
namespace {

TEST(BlockingPoolTest, RunsEverythingBeforeJoinReturns) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(4);
    for (int i = 0; i < 100; ++i) pool.submit([&] { ++done; });
    pool.join();
  }
  EXPECT_EQ(done.load(), 100);
}

TEST(BlockingPoolTest, NeverMoreThreadsThanTheCap) {
  BlockingPool pool(2);
  std::atomic<int> running{0}, high{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 6; ++i) {
    pool.submit([&, gate] {
      int now = ++running;
      int h = high.load();
      // Raises `high` to `now`. A failed exchange reloads `h`, so the loop ends once another
      // thread has recorded as much.
      while (now > h && !high.compare_exchange_weak(h, now)) {
      }
      gate.wait();
      --running;
    });
  }
  // Every callable is held: a pool that ignored its cap would have started
  // a thread for each by now.
  EXPECT_LE(pool.threads_started(), 2u);
  // Must come before join(), which would otherwise wait forever for the work held at the gate.
  release.set_value();
  pool.join();
  EXPECT_LE(high.load(), 2);
  EXPECT_LE(pool.threads_started(), 2u);
}

TEST(BlockingPoolTest, ThrowingWorkDoesNotKillThePool) {
  // With a cap of one, the second callable runs only if the pool copes with the first one's
  // exception.
  BlockingPool pool(1);
  std::atomic<bool> ran{false};
  pool.submit([] { throw std::runtime_error("x"); });
  pool.submit([&] { ran = true; });
  pool.join();
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace ad
