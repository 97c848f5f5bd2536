/*
 * Checks how a Limiter hands out, takes back and refuses permits on a Boost.Asio io_context. A
 * test spawns acquire() coroutines whose results land in optionals, so an empty optional means the
 * request is still waiting. Handing a permit to a waiter and resuming that waiter are separate
 * steps, which is why the tests drain the context before they look at a result. Resetting an
 * optional destroys its permit and so returns it.
 */
#include "async/limiter.h"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "async_test_util.h"

namespace ad {
namespace {

namespace asio = boost::asio;
using testing::drain;
using testing::spawn;

// Five requests compete for two permits: 0 and 1 are granted at once, and 2, 3 and 4 follow one at
// a time as permits come back.
TEST(LimiterTest, GrantsInRequestOrderAndCountsReturns) {
  asio::io_context io;
  Limiter limiter(2);
  // Sized up front and never resized, so the elements that pending requests write into stay where
  // they are.
  std::vector<std::optional<Result<Permit>>> permits(5);
  for (auto& permit : permits) spawn(io, limiter.acquire(), permit);
  drain(io);
  ASSERT_TRUE(permits[0].has_value() && permits[1].has_value());
  EXPECT_FALSE(permits[2].has_value());
  EXPECT_EQ(limiter.available(), 0u);

  // Returned permits go to the oldest waiters, whatever thread returns them.
  std::thread([&] { (*permits[1])->release(); }).join();
  drain(io);
  ASSERT_TRUE(permits[2].has_value());
  EXPECT_FALSE(permits[3].has_value());

  // Releasing twice, or destroying a released or moved-from permit, gives
  // back nothing more.
  Permit moved = std::move(**permits[0]);
  (*permits[1])->release();
  // This destroys the moved-from permit, so one real return follows, from moved, and it goes to
  // request 3. Had a repeated release counted, request 4 would be granted too and the checks below
  // would fail.
  permits[0].reset();
  moved.release();
  moved.release();
  drain(io);
  ASSERT_TRUE(permits[3].has_value());
  EXPECT_FALSE(permits[4].has_value());
  EXPECT_EQ(limiter.available(), 0u);

  // Two permits come back with one request left waiting: request 4 takes one and the other stays
  // free, hence the count of 1.
  permits[2].reset();
  permits[3].reset();
  drain(io);
  ASSERT_TRUE(permits[4].has_value() && permits[4]->ok());
  EXPECT_EQ(limiter.available(), 1u);
  permits[4].reset();
  EXPECT_EQ(limiter.available(), 2u);
}

// The limiter is declared before the context and outlives it, since tearing down the suspended
// waiter gives a permit back to the limiter.
TEST(LimiterTest, GrantedPermitOfDestroyedCoroutineIsGivenBack) {
  Limiter limiter(1);
  auto io = std::make_unique<asio::io_context>();
  std::optional<Result<Permit>> holder, waiter;
  spawn(*io, limiter.acquire(), holder);
  spawn(*io, limiter.acquire(), waiter);
  io->poll();
  ASSERT_TRUE(holder.has_value() && holder->ok());

  // The permit passes to the waiter, which never resumes.
  holder.reset();
  // The count stays 0 although the waiter has not run, because the permit is already set aside for
  // it.
  EXPECT_EQ(limiter.available(), 0u);
  // Destroying the context destroys the waiter's coroutine, and the permit set aside for it
  // returns to the count.
  io.reset();
  EXPECT_FALSE(waiter.has_value());
  EXPECT_EQ(limiter.available(), 1u);
}

// The limit is 2^61 - 1; taking one permit and returning it must change the count by exactly one,
// with no wrap or truncation.
TEST(LimiterTest, HoldsTheLargestPermitCount) {
  constexpr uint64_t kMost = (uint64_t{1} << 61) - 1;
  asio::io_context io;
  Limiter limiter(kMost);
  std::optional<Result<Permit>> permit;
  spawn(io, limiter.acquire(), permit);
  io.run();
  ASSERT_TRUE(permit.has_value() && permit->ok());
  EXPECT_EQ(limiter.available(), kMost - 1);
  permit.reset();
  EXPECT_EQ(limiter.available(), kMost);
}

TEST(LimiterTest, TryAcquireTakesOnlyAPermitNobodyWaitsFor) {
  asio::io_context io;
  Limiter limiter(1);
  Permit first = limiter.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(limiter.try_acquire());

  // A returned permit goes to the waiter, not to a later try.
  std::optional<Result<Permit>> waiter;
  spawn(io, limiter.acquire(), waiter);
  drain(io);
  first.release();
  // Tried before the drain on purpose: the waiter has not resumed yet, but the permit is already
  // its own.
  EXPECT_FALSE(limiter.try_acquire());
  drain(io);
  ASSERT_TRUE(waiter.has_value() && waiter->ok());
  waiter.reset();
  EXPECT_EQ(limiter.available(), 1u);

  // Closing refuses new permits without changing the count of free ones, which stays at 1.
  limiter.close();
  EXPECT_FALSE(limiter.try_acquire());
  EXPECT_EQ(limiter.available(), 1u);
}

// The held permit keeps both requests waiting, so each can end only by its own failure. The
// cancellation slot is given to the first request alone; the second is ended by close(). Both
// messages begin with the name passed to the constructor.
TEST(LimiterTest, FailuresNameTheLimiterAsItsUserDoes) {
  asio::io_context io;
  Limiter limiter(1, "test limiter");
  Permit held = limiter.try_acquire();
  asio::cancellation_signal cancel;
  std::optional<Result<Permit>> cancelled, closed;
  spawn(io, limiter.acquire(), cancelled, cancel.slot());
  spawn(io, limiter.acquire(), closed);
  drain(io);
  cancel.emit(asio::cancellation_type::terminal);
  drain(io);
  limiter.close();
  drain(io);
  ASSERT_TRUE(cancelled.has_value() && !cancelled->ok());
  EXPECT_EQ(cancelled->error().message(), "test limiter wait cancelled");
  ASSERT_TRUE(closed.has_value() && !closed->ok());
  EXPECT_EQ(closed->error().message(), "test limiter closed");
}

}  // namespace
}  // namespace ad
