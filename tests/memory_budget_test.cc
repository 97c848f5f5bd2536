/*
 * Exercises a byte budget that hands out charges at once or through awaited reservations, and a
 * growable block that pays for its capacity from such a charge. Waits run as coroutines on an
 * io_context driven by hand: a test spawns them, polls, and looks at the optional that each one
 * fills, which stays empty while the wait is suspended. Bytes come back when a charge shrinks or
 * is replaced by an empty one, and another poll is needed before a waiter is seen to resume.
 */
#include "memory/memory_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <utility>

#include "memory/growable_block.h"

namespace ad {
namespace {

namespace asio = boost::asio;

using Waited = std::optional<Result<Charge>>;

// Starts a wait for `bytes` (holding `held`) on `io`; `out` is set when it
// resumes.
void wait_for(asio::io_context& io, MemoryBudget& budget, uint64_t bytes,
              uint64_t held, Waited& out) {
  // Captures nothing and takes what it needs as parameters: those live in the coroutine frame,
  // while captures would die with `task` when this function returns, with the wait still pending.
  auto task = [](MemoryBudget& budget, uint64_t bytes, uint64_t held,
                 Waited& out) -> asio::awaitable<void> {
    out.emplace(co_await budget.reserve(bytes, held));
  };
  // An exception that leaves the coroutine is thrown again here, so it comes out of poll() and
  // fails the test instead of being lost.
  asio::co_spawn(io, task(budget, bytes, held, out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Runs what is ready; the context may have run out of work before.
void poll(asio::io_context& io) {
  // A context that ran out of work counts as stopped, and poll() would return without running a
  // handler.
  io.restart();
  io.poll();
}

// Takes `bytes` without waiting. A refusal is recorded as a failure but does not end the test, so
// an empty Charge is returned rather than reading a failed result.
Charge take(MemoryBudget& budget, uint64_t bytes) {
  Result<Charge> charge = budget.try_take(bytes);
  EXPECT_TRUE(charge.ok());
  return charge.ok() ? std::move(*charge) : Charge();
}

// With `a` at 60, `b` cannot reach 50 (110 in all), yet could later; 101 is above the limit
// itself. Splitting leaves the total alone: 60 becomes 40 + 20, shrinking to 10 leaves 30 in use,
// and dropping the part leaves 10, so 90 more fill the budget exactly.
TEST(MemoryBudgetTest, ChargesGrowWithinTheLimitAndGiveBack) {
  MemoryBudget budget(100);
  Charge a = take(budget, 30);
  EXPECT_TRUE(a.grow_to(60).ok());
  EXPECT_EQ(budget.used(), 60u);

  Charge b = take(budget, 0);
  Status no_room = b.grow_to(50);
  ASSERT_FALSE(no_room.ok());
  EXPECT_EQ(no_room.error().message(),
            "no room for 50 bytes in the memory budget of 100 bytes");
  // Nonzero after a refusal that waiting could cure, 0 after one that it could not.
  EXPECT_EQ(b.wanted(), 50u);

  Status never = b.grow_to(101);
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().message(),
            "101 bytes exceed the memory budget of 100 bytes "
            "(VELMARIK_MEMORY_BUDGET)");
  EXPECT_EQ(b.wanted(), 0u) << "waiting would not help";

  Charge part = a.split(20);
  EXPECT_EQ(a.bytes(), 40u);
  a.shrink_to(10);
  EXPECT_EQ(budget.used(), 30u);
  part = Charge();
  EXPECT_EQ(budget.used(), 10u);
  EXPECT_TRUE(b.grow_to(90).ok());
}

// The two requests fit together once the 80 bytes are back (50 + 10 = 60), so one poll resumes
// both.
TEST(MemoryBudgetTest, WaitersAreServedInOrderOnceThereIsRoom) {
  asio::io_context io;
  MemoryBudget budget(100);
  Charge held = take(budget, 80);
  Waited big, small;
  wait_for(io, budget, 50, 0, big);
  wait_for(io, budget, 10, 0, small);
  poll(io);
  EXPECT_FALSE(big) << "50 bytes do not fit beside 80";
  EXPECT_FALSE(small) << "no waiter jumps the queue, even one that fits";

  held = Charge();
  poll(io);
  ASSERT_TRUE(big && big->ok());
  ASSERT_TRUE(small && small->ok());
  EXPECT_EQ((*big)->bytes(), 50u);
  EXPECT_EQ(budget.used(), 60u);
}

// What the caller says it holds counts too: 60 wanted with 50 held makes 110, even though no
// charge is taken here and the budget is empty.
TEST(MemoryBudgetTest, RefusesWhatCanNeverFitAtOnce) {
  asio::io_context io;
  MemoryBudget budget(100);
  Waited too_big, with_held;
  wait_for(io, budget, 101, 0, too_big);
  wait_for(io, budget, 60, 50, with_held);
  poll(io);
  ASSERT_TRUE(too_big && !too_big->ok());
  EXPECT_EQ(too_big->error().message(),
            "101 bytes exceed the memory budget of 100 bytes "
            "(VELMARIK_MEMORY_BUDGET)");
  ASSERT_TRUE(with_held && !with_held->ok());
  EXPECT_EQ(with_held->error().message(),
            "110 bytes exceed the memory budget of 100 bytes "
            "(VELMARIK_MEMORY_BUDGET)");
}

// Jobs hold the whole budget and each waits for more: nothing would ever
// come back. A later waiter that fits goes first; when none fits, the one
// that asks for the most gives up, and the others go on once its bytes are
// back.
TEST(MemoryBudgetTest, EndsAStandstill) {
  asio::io_context io;
  MemoryBudget budget(100);
  Charge first_holds = take(budget, 30);
  Charge second_holds = take(budget, 40);
  Charge third_holds = take(budget, 30);
  Waited first, second, third;
  wait_for(io, budget, 30, 30, first);
  wait_for(io, budget, 50, 40, second);
  poll(io);
  // The waiters hold 30 + 40 = 70 of the 100 bytes in use, so the other 30 may still come back.
  EXPECT_FALSE(first || second) << "the third holder is not waiting yet";
  // Now the waiters hold all 100 bytes and none is free, so the largest request, 50, fails.
  wait_for(io, budget, 20, 30, third);
  poll(io);
  ASSERT_TRUE(second && !second->ok());
  EXPECT_EQ(second->error().message(),
            "no room for 50 more bytes while waiting jobs hold the rest of "
            "the memory budget of 100 bytes (VELMARIK_MEMORY_BUDGET)");
  EXPECT_FALSE(first || third);

  // 40 bytes come back, the first waiter takes 30 and 10 stay free, short of the third's 20.
  second_holds = Charge();
  poll(io);
  ASSERT_TRUE(first && first->ok());
  EXPECT_FALSE(third) << "20 more do not fit yet";
  first_holds = Charge();
  *first = Charge();
  poll(io);
  ASSERT_TRUE(third && third->ok());

  // A later waiter that fits is not held up by one that does not.
  third_holds = Charge();
  **third = Charge();
  Charge most = take(budget, 90);
  Waited big, small;
  wait_for(io, budget, 50, 90, big);
  poll(io);
  ASSERT_TRUE(big && !big->ok()) << "140 bytes can never fit";
  // 90 is split into 40 and 30 with 20 left over; dropping those 20 leaves 70 in use and 30 free,
  // too few for 50 but enough for 10.
  Charge a_holds = most.split(40);
  Charge b_holds = most.split(30);
  most = Charge();
  // Emptied so that the checks below see the new wait and not the earlier failure.
  big.reset();
  wait_for(io, budget, 50, 40, big);
  poll(io);
  EXPECT_FALSE(big) << "the second holder may still give back";
  wait_for(io, budget, 10, 30, small);
  poll(io);
  EXPECT_FALSE(big);
  ASSERT_TRUE(small && small->ok())
      << "all in use is held by waiters: the one that fits goes first";
}

// The 10 bytes are never given back: closing alone ends the wait, and its error shows at the next
// poll.
TEST(MemoryBudgetTest, CloseFailsWaiters) {
  asio::io_context io;
  MemoryBudget budget(10);
  Charge all = take(budget, 10);
  Waited waited;
  wait_for(io, budget, 5, 0, waited);
  poll(io);
  budget.close();
  poll(io);
  ASSERT_TRUE(waited && !waited->ok());
  EXPECT_EQ(waited->error().message(), "memory budget closed");
}

// A block's capacity is charged as it grows, what an allowance set aside is
// used first, and finishing gives back the overshoot.
TEST(GrowableBlockTest, ChargesItsCapacity) {
  MemoryBudget budget(1 << 20);
  GrowableBlock block(take(budget, 1000));
  ASSERT_TRUE(block.append("abc").ok());
  EXPECT_EQ(block.capacity(), 1000u) << "the allowance is used first";
  EXPECT_EQ(budget.used(), 1000u);
  ASSERT_TRUE(block.append(std::string(5000, 'x')).ok());
  EXPECT_EQ(budget.used(), block.capacity());
  EXPECT_GE(block.capacity(), 5003u);

  // 1 MiB on top of the 5003 bytes already there cannot fit a budget of 1 MiB.
  Status too_much = block.append(std::string(1 << 20, 'y'));
  ASSERT_FALSE(too_much.ok());
  EXPECT_EQ(block.size(), 5003u) << "a failed append adds nothing";

  Charge leftover;
  // The buffer keeps a charge for its 5003 bytes, and `leftover` receives the rest, which stays in
  // use until it is dropped.
  Buffer bytes = block.finish(&leftover);
  EXPECT_EQ(bytes.size(), 5003u);
  EXPECT_EQ(bytes.view().substr(0, 4), "abcx");
  EXPECT_EQ(budget.used(), 5003u + leftover.bytes());
  leftover = Charge();
  Buffer shared = bytes.slice(1, 2);
  bytes = Buffer();
  EXPECT_EQ(budget.used(), 5003u) << "a slice keeps the charge";
  shared = Buffer();
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace ad
