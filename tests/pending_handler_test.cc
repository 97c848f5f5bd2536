/*
 * Checks how a type-erased completion handler behaves while it is pending: it keeps its io_context
 * from running out of work, can be delivered from another thread, is queued instead of run inline,
 * and passes cancellation on until it runs. Two tests wrap a plain lambda; the other two suspend a
 * coroutine in wait_in, which parks the handler in an optional for the test to deliver or destroy.
 * The tests drive the io_context by hand with poll() and run(), so each step happens at a known
 * moment.
 */
#include "async/pending_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace ad {
namespace {

namespace asio = boost::asio;

// An operation whose handler goes, erased, to `held`, for the test to
// deliver.
asio::awaitable<int> wait_in(std::optional<PendingHandler<int>>& held) {
  // The initiation lambda captures `held` by reference and fills it as the coroutine suspends, so
  // `held` must outlive the wait.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
      [&held](auto handler) { held.emplace(std::move(handler)); },
      asio::use_awaitable);
}

TEST(PendingHandlerTest, KeepsTheContextRunningUntilDeliveredFromAnyThread) {
  asio::io_context io;
  std::optional<int> got;
  std::thread::id ran_on;
  PendingHandler<int> pending(
      asio::bind_executor(io.get_executor(), [&](int value) {
        got = value;
        ran_on = std::this_thread::get_id();
      }));
  EXPECT_EQ(&pending.context(), &static_cast<asio::execution_context&>(io));
  // poll() stops a context that has no outstanding work, so one that is still not stopped must be
  // counting the handler.
  io.poll();
  EXPECT_FALSE(io.stopped()) << "the pending handler counts as work";
  std::thread network([&] { pending.deliver(7); });
  network.join();
  io.run();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(PendingHandlerTest, DestroyedUndeliveredFreesTheCoroutineAndTheWork) {
  asio::io_context io;
  std::optional<PendingHandler<int>> held;
  // The closure takes the only shared_ptr, so `watch` expires only once the spawned coroutine's
  // state is destroyed.
  auto frame_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = frame_alive;
  bool resumed = false;
  asio::co_spawn(
      io,
      [&, keep = std::move(frame_alive)]() -> asio::awaitable<void> {
        co_await wait_in(held);
        resumed = true;
      },
      asio::detached);
  io.poll();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(watch.expired());
  held.reset();
  io.run();  // returns: nothing holds the context's work any more
  EXPECT_TRUE(watch.expired()) << "the coroutine's frame is destroyed";
  EXPECT_FALSE(resumed);
}

TEST(PendingHandlerTest, NeverRunsTheHandlerInline) {
  asio::io_context io;
  std::optional<PendingHandler<int>> held;
  std::optional<int> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await wait_in(held); },
      asio::detached);
  io.poll();
  ASSERT_TRUE(held.has_value());
  bool ran_inline = true;
  // Posting makes deliver() run inside run(), where a dispatch could call the handler at once;
  // `got` must still be empty right after it.
  asio::post(io, [&] {
    held->deliver(1);
    ran_inline = got.has_value();
  });
  io.run();
  EXPECT_FALSE(ran_inline);
  EXPECT_EQ(got, 1);
}

TEST(PendingHandlerTest, PassesCancellationUntilTheHandlerRuns) {
  using asio::cancellation_type;
  asio::io_context io;
  asio::cancellation_signal signal;
  std::vector<cancellation_type> seen;
  std::optional<int> got;
  PendingHandler<int> pending(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(io, [&](int value) {
        got = value;
        // The operation is over: its cancel function is gone from the slot.
        signal.emit(cancellation_type::terminal);
      })));
  pending.on_cancel([&](cancellation_type type) { seen.push_back(type); });

  signal.emit(cancellation_type::partial);
  EXPECT_EQ(seen, std::vector<cancellation_type>{cancellation_type::partial});
  pending.deliver(3);
  io.run();
  EXPECT_EQ(got, 3);
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace ad
