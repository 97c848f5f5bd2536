#include "main/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>

#include "async/limiter.h"
#include "async/run_blocking.h"

namespace ad {
namespace {

namespace asio = boost::asio;

struct Tally {
  std::atomic<uint64_t> running{0};
  std::atomic<uint64_t> most_running{0};
  int succeeded = 0;  // on the io thread
};

asio::awaitable<void> tallied_task(Limiter& limiter, BlockingPool& pool,
                                   Tally& tally) {
  Status s = co_await run_blocking(limiter, pool, [&tally] {
    uint64_t now = ++tally.running;
    uint64_t most = tally.most_running.load();
    while (now > most && !tally.most_running.compare_exchange_weak(most, now)) {
    }
    --tally.running;
    return Status();
  });
  if (s.ok()) ++tally.succeeded;
}

// A thread gives its permit back before it is idle again, so the next
// task's submit often finds no idle thread: a pool sized beyond the permits
// started another thread each time that happened.
TEST(RuntimeTest, BlockingPoolStartsNoMoreThreadsThanPermits) {
  for (uint64_t permits : {1, 2, 3}) {
    SCOPED_TRACE(permits);
    auto runtime = Runtime::create();
    ASSERT_TRUE(runtime.ok());
    BlockingPool& pool = (*runtime)->start_blocking(permits);
    Limiter limiter(permits);
    constexpr int kTasks = 300;
    Tally tally;
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn((*runtime)->io(), tallied_task(limiter, pool, tally),
                     asio::detached);
    }
    (*runtime)->io().run();

    EXPECT_EQ(tally.succeeded, kTasks);
    EXPECT_LE(tally.most_running.load(), permits);
    EXPECT_GE(pool.threads_started(), 1u);
    EXPECT_LE(pool.threads_started(), permits);
  }
}

}  // namespace
}  // namespace ad
