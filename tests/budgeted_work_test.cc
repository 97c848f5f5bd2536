/*
 * Runs run_within_budget once per table row on a fresh io_context, two-thread pool, single permit
 * and 64 MiB budget, and checks which thread did the work. The work writes its thread, the free
 * permits and its reservation into locals of the loop body, which are read only after io.run() and
 * pool.join() have returned.
 */
#include "filing/budgeted_work.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

namespace ad {
namespace {

namespace asio = boost::asio;

// Work on a small input with a small known output runs where the job is;
// other work goes to the pool. Either way it holds a permit and a
// reservation while it runs.
TEST(RunWithinBudgetTest, SmallWorkRunsOnTheJobsThread) {
  const std::thread::id jobs_thread = std::this_thread::get_id();
  struct Case {
    uint64_t held;
    uint64_t first;
    bool inline_work;
  };
  // The rows step across both limits: with kInlineWorkBytes - 1 held the work stays on this
  // thread, with kInlineWorkBytes it does not; a first size of exactly kInlineOutputBytes still
  // stays, one byte more does not.
  for (const Case& c : {
           Case{0, 1000, true}, Case{kInlineWorkBytes - 1, 1000, true},
           Case{kInlineWorkBytes, 1000, false},
           Case{uint64_t{10} << 20, 1000, false},
           Case{1000, kInlineOutputBytes, true},
           Case{1000, kInlineOutputBytes + 1, false},
           Case{1000, 0, false},  // output size unknown
       }) {
    const uint64_t held = c.held;
    asio::io_context io;
    BlockingPool pool(2);
    Limiter limiter(1);
    MemoryBudget budget(64u << 20);
    std::optional<std::thread::id> ran_on;
    uint64_t permits_left = 1;
    uint64_t reserved = 0;
    auto make_work = [&](Charge allowance) {
      return [&, allowance = std::move(allowance)]() mutable {
        ran_on = std::this_thread::get_id();
        permits_left = limiter.available();
        reserved = allowance.bytes();
        return Budgeted<int>(Result<int>(5), allowance);
      };
    };
    std::optional<Result<int>> got;
    asio::co_spawn(io,
                   run_within_budget<int>(budget, limiter, pool, c.first, held,
                                          std::move(make_work)),
                   [&](std::exception_ptr e, Result<int> r) {
                     if (e) std::rethrow_exception(e);
                     got.emplace(std::move(r));
                   });
    // The coroutine runs on the thread that calls run(), which makes this thread the job's.
    io.run();
    pool.join();

    ASSERT_TRUE(got.has_value() && got->ok()) << held;
    EXPECT_EQ(**got, 5);
    ASSERT_TRUE(ran_on.has_value()) << held;
    EXPECT_EQ(*ran_on == jobs_thread, c.inline_work) << held << " " << c.first;
    // The limiter has one permit, so 0 free inside the work means the work held it.
    EXPECT_EQ(permits_left, 0u) << held;
    EXPECT_EQ(reserved, c.first) << held;
    EXPECT_EQ(limiter.available(), 1u) << held;
    EXPECT_EQ(budget.used(), 0u) << held;
  }
}

}  // namespace
}  // namespace ad
