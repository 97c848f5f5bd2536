#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "fetch/retry.h"

namespace ad::testing {

/// A Retrier of `retries` that never sleeps: each wait is added to `waits`
/// (which must outlive it) and ends through a post; every jitter draws
/// `unit`.
inline std::shared_ptr<Retrier> recording_retrier(
    uint64_t retries, std::vector<std::chrono::milliseconds>& waits,
    double unit = 0.5) {
  return std::make_shared<Retrier>(
      retries,
      [&waits](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
        waits.push_back(wait);
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
      },
      [unit] { return unit; });
}

}  // namespace ad::testing
