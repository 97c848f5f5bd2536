#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "async/blocking_pool.h"
#include "base/error.h"

namespace ad {

/// The run's threads. `io()` carries the driver and every job; it is run by
/// the thread that calls `block_on` (the main thread), so jobs interleave
/// only where they wait. The blocking pool runs CPU-bound work, at most one
/// thread for each permit that bounds it and never more than
/// kMaxBlockingThreads.
///
/// Made and destroyed on the main thread; the executors it hands out are
/// thread-safe.
class Runtime {
 public:
  static constexpr size_t kMaxBlockingThreads = 512;

  /// Fails with the system's reason when the runtime cannot be made.
  static Result<std::unique_ptr<Runtime>> create();

  ~Runtime();

  boost::asio::io_context& io() { return io_; }

  /// Makes the blocking pool for work that holds one of `permits` while it
  /// runs: with more threads than permits, a submission that comes while a
  /// thread is giving its permit back would start a thread that then idles.
  /// Threads start on demand. Call once, on the main thread.
  BlockingPool& start_blocking(uint64_t permits);

  /// Runs `task` on io() from the calling thread until it ends, then stops
  /// io() so that abandoned jobs go no further. An exception escaping the
  /// task becomes an error.
  Status block_on(boost::asio::awaitable<Status> task);

  /// Waits for work already running on the blocking pool and stops its
  /// threads.
  void shutdown();

 private:
  Runtime() = default;

  boost::asio::io_context io_{1};
  std::optional<BlockingPool> blocking_;
};

}  // namespace ad
