#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "async/blocking_pool.h"
#include "base/error.h"

namespace ad {

/// The run's threads. `io()` carries the driver and every job; it is run by
/// the thread that calls `block_on` (the main thread), so jobs interleave
/// only where they wait. `workers()` has one thread per processor for
/// network and timer work handed off the main thread. `blocking()` runs
/// CPU-bound work, at most 512 threads.
///
/// Made and destroyed on the main thread; the executors it hands out are
/// thread-safe.
class Runtime {
 public:
  static constexpr size_t kMaxBlockingThreads = 512;

  /// Starts the worker threads. Fails with the system's reason when threads
  /// cannot be created.
  static Result<std::unique_ptr<Runtime>> create();

  ~Runtime();

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& workers() { return *workers_; }
  BlockingPool& blocking() { return blocking_; }

  /// Runs `task` on io() from the calling thread until it ends, then stops
  /// io() so that abandoned jobs go no further. An exception escaping the
  /// task becomes an error.
  Status block_on(boost::asio::awaitable<Status> task);

  /// Waits for work already running on the blocking pool, then stops the
  /// worker threads.
  void shutdown();

 private:
  Runtime(std::unique_ptr<boost::asio::thread_pool> workers);

  boost::asio::io_context io_{1};
  std::unique_ptr<boost::asio::thread_pool> workers_;
  BlockingPool blocking_{kMaxBlockingThreads};
};

}  // namespace ad
