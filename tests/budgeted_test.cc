/*
 * Drives retry_for_room through a table of scripted attempts and checks the allowance each attempt
 * is given, the final outcome, and that the budget gets everything back. An attempt reports how
 * many bytes it wanted; the next allowance grows from that and from the growth factor, up to a
 * maximum. When the budget cannot supply it, give_up shapes the error.
 */
#include "memory/budgeted.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ad {
namespace {

namespace asio = boost::asio;

// Factor 1 adds nothing of its own, so the next allowance is just what the last attempt wanted: 0,
// then 300, then 450.
constexpr RoomGrowth kAsWanted{.factor = 1, .most = UINT64_MAX};

RoomGrowth doubling(uint64_t most) { return {.factor = 2, .most = most}; }

// Attempt i of the work wants `wanted[i]` bytes in all (0 or past the end:
// it fits; kBroken: it fails for another reason) and is given what
// retry_for_room reserved.
TEST(RetryForRoomTest, GrowsTheAllowanceUntilTheWorkFits) {
  // Twice kHuge + 1 would wrap around to 2 in 64 bits; the row expects UINT64_MAX instead.
  constexpr uint64_t kHuge = uint64_t{1} << 63;
  constexpr uint64_t kBroken = UINT64_MAX;
  struct Case {
    const char* name;
    uint64_t limit;
    // Counts towards the limit: with 200 held, wanting 900 makes 1100 and cannot fit in 1000.
    uint64_t held;  // taken by the caller and named while it waits
    uint64_t first;
    RoomGrowth growth;
    std::vector<uint64_t> wanted;
    std::vector<uint64_t> given;
    std::string outcome;
  };
  const std::string exceed =
      "2000 bytes exceed the memory budget of 1000 bytes "
      "(VELMARIK_MEMORY_BUDGET)";
  // The next allowance is the larger of the bytes wanted and the last allowance times the factor,
  // capped at `most`. From 300 with a cap of 800, wanting 700 gives 700 (double is only 600), and
  // wanting 900 then gives 800. Still short at the cap, the attempt's own error is returned and
  // give_up is not called.
  const Case cases[] = {
      {"fits at once", 1000, 0, 100, doubling(1000), {}, {100}, "done 0"},
      {"what it wanted, when that is more than double",
       1000,
       0,
       100,
       doubling(1000),
       {500},
       {100, 500},
       "done 1"},
      {"doubles when it wanted less",
       1000,
       0,
       100,
       doubling(1000),
       {150, 250},
       {100, 200, 400},
       "done 2"},
      {"never past the most; there the work's own result stands",
       1000,
       200,
       300,
       doubling(800),
       {700, 900, 900},
       {300, 700, 800},
       "attempt 2 found no room"},
      {"twice the largest allowance saturates",
       UINT64_MAX,
       0,
       kHuge + 1,
       doubling(UINT64_MAX),
       {kHuge + 2},
       {kHuge + 1, UINT64_MAX},
       "done 1"},
      {"as wanted, from an empty allowance",
       1000,
       0,
       0,
       kAsWanted,
       {300, 450},
       {0, 300, 450},
       "done 2"},
      {"an error that is not for want of room ends the retries",
       1000,
       0,
       100,
       doubling(1000),
       {300, kBroken},
       {100, 300},
       "attempt 1 broke"},
      {"a failed wait goes to give_up with the last result",
       1000,
       0,
       0,
       kAsWanted,
       {2000},
       {0},
       "gave up: " + exceed + " after attempt 0 found no room"},
      {"the bytes held count in the wait",
       1000,
       200,
       0,
       kAsWanted,
       {900},
       {0},
       "gave up: 1100 bytes exceed the memory budget of 1000 bytes "
       "(VELMARIK_MEMORY_BUDGET) after attempt 0 found no room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MemoryBudget budget(c.limit);
    Charge held = std::move(*budget.try_take(c.held));
    // A zero start uses empty_allowance, which must still be tied to the budget: the attempt
    // checks its limit.
    Charge first = c.first == 0 ? empty_allowance(budget)
                                : std::move(*budget.try_take(c.first));
    std::vector<uint64_t> given;
    auto attempt = [&](Charge allowance) -> asio::awaitable<Budgeted<int>> {
      // Taken before the push, so it is this attempt's index, starting at 0.
      const size_t n = given.size();
      given.push_back(allowance.bytes());
      EXPECT_EQ(allowance.limit(), c.limit) << "drawn on the budget";
      const uint64_t wanted = n < c.wanted.size() ? c.wanted[n] : 0;
      if (wanted == 0) co_return Budgeted<int>(static_cast<int>(n), 0);
      if (wanted == kBroken) {
        // No wanted size goes with this error, which is what ends the retries.
        co_return Budgeted<int>(
            Error("attempt " + std::to_string(n) + " broke"));
      }
      co_return Budgeted<int>(
          Error("attempt " + std::to_string(n) + " found no room"), wanted);
    };
    auto give_up = [](Result<int> last, Error error) -> Result<int> {
      return Error("gave up: " + error.joined() + " after " +
                   last.error().joined());
    };
    std::optional<Result<int>> got;
    asio::co_spawn(io,
                   retry_for_room<int>(budget, c.held, std::move(first),
                                       c.growth, attempt, give_up),
                   [&](std::exception_ptr e, Result<int> r) {
                     // Rethrown out of io.run(), so an exception fails the test instead of leaving
                     // `got` empty.
                     if (e) std::rethrow_exception(e);
                     got.emplace(std::move(r));
                   });
    io.run();

    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(
        got->ok() ? "done " + std::to_string(**got) : got->error().joined(),
        c.outcome);
    EXPECT_EQ(given, c.given);
    // `held` is still alive here, so its bytes are all that may remain in use.
    EXPECT_EQ(budget.used(), c.held) << "every allowance given back";
  }
}

}  // namespace
}  // namespace ad
