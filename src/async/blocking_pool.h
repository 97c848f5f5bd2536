#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ad {

/// Runs blocking callables (CPU-bound work, file work) off the jobs' thread.
///
/// Threads are started on demand, only when no thread is idle, up to
/// `max_threads`; they then stay until join, so the pool holds as many threads
/// as work ever ran at once. Work is taken first come, first served. `submit`
/// may be called from any thread; the pool's state is guarded by one mutex. A
/// callable must not throw: callers that need to report failure wrap their work
/// (an escaping exception is dropped to keep the thread alive). The destructor
/// waits for all queued and running work.
class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Queues `work`; starts a thread when none is idle and the cap allows.
  /// Throws std::system_error only when no thread exists and none can start.
  void submit(std::function<void()> work);

  /// Waits until every queued and running callable has ended, then stops all
  /// threads. Further submissions after join are not allowed.
  void join();

 private:
  void worker_loop();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace ad
