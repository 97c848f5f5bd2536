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
#include <optional>
#include <thread>
#include <vector>

namespace ad {
namespace {

namespace asio = boost::asio;

// An operation whose handler goes, erased, to `held`, for the test to
// deliver.
asio::awaitable<int> wait_in(std::optional<PendingHandler<int>>& held) {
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
  std::thread network;
  // Started from within run(), which returns only once the handler ran:
  // the pending handler counts as work.
  asio::post(io, [&] { network = std::thread([&] { pending.deliver(7); }); });
  io.run();
  network.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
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
  std::optional<PendingHandler<int>> held;
  std::vector<cancellation_type> seen;
  std::optional<int> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await wait_in(held);
        // The operation is over: its cancel function is gone from the slot.
        signal.emit(cancellation_type::terminal);
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.poll();
  ASSERT_TRUE(held.has_value());
  held->on_cancel([&](cancellation_type type) { seen.push_back(type); });

  // Emitted on the context's thread, as co_spawn passes it on there.
  asio::post(io, [&] { signal.emit(cancellation_type::terminal); });
  io.poll();
  EXPECT_EQ(seen, std::vector<cancellation_type>{cancellation_type::terminal});
  held->deliver(3);
  io.run();
  EXPECT_EQ(got, 3);
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace ad
