#pragma once

// Driving coroutines from a test: start them, run what is ready, run to the
// end.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace ad::testing {

/// Starts `task` on `io`; its result lands in `out` when it resumes.
template <class R>
void spawn(boost::asio::io_context& io, boost::asio::awaitable<R> task,
           std::optional<R>& out, boost::asio::cancellation_slot slot = {}) {
  auto store = [](boost::asio::awaitable<R> task,
                  std::optional<R>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(task));
  };
  boost::asio::co_spawn(
      io, store(std::move(task), out),
      boost::asio::bind_cancellation_slot(slot, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      }));
}

/// Runs `task` on `io` until `io` runs out of work, and returns its result.
template <class R>
R run_to_end(boost::asio::io_context& io, boost::asio::awaitable<R> task) {
  std::optional<R> out;
  spawn(io, std::move(task), out);
  io.run();
  io.restart();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

/// Runs what is ready. Waiters keep `io` busy, so run() would not return.
inline void drain(boost::asio::io_context& io) {
  io.poll();
  io.restart();
}

}  // namespace ad::testing
