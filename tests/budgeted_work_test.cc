#include "filing/budgeted_work.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

namespace ad {
namespace {

namespace asio = boost::asio;

// Work on a small input runs where the job is; larger work goes to the pool.
// Either way it holds a permit and a reservation while it runs.
TEST(RunWithinBudgetTest, SmallInputsRunOnTheJobsThread) {
  const std::thread::id jobs_thread = std::this_thread::get_id();
  for (uint64_t held : {uint64_t{0}, kInlineWorkBytes - 1, kInlineWorkBytes,
                        uint64_t{10} << 20}) {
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
                   run_within_budget<int>(budget, limiter, pool, 1000, held,
                                          std::move(make_work)),
                   [&](std::exception_ptr e, Result<int> r) {
                     if (e) std::rethrow_exception(e);
                     got.emplace(std::move(r));
                   });
    io.run();
    pool.join();

    ASSERT_TRUE(got.has_value() && got->ok()) << held;
    EXPECT_EQ(**got, 5);
    ASSERT_TRUE(ran_on.has_value()) << held;
    EXPECT_EQ(*ran_on == jobs_thread, held < kInlineWorkBytes) << held;
    EXPECT_EQ(permits_left, 0u) << held;
    EXPECT_EQ(reserved, 1000u) << held;
    EXPECT_EQ(limiter.available(), 1u) << held;
    EXPECT_EQ(budget.used(), 0u) << held;
  }
}

}  // namespace
}  // namespace ad
