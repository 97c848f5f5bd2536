#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace ad {

/// Runs blocking callables (CPU-bound work, file work) off the jobs' thread.
///
/// Threads are started on demand, when no thread is idle, up to
/// `max_threads`; they then stay until join. A thread still ending its last
/// callable is not idle, so work that a Limiter bounds gets a cap of the
/// limiter's permits: a task granted the permit that such a thread just gave
/// back would otherwise start one more thread. Work is taken first come,
/// first served. `submit` may be called from any thread; the pool's state is
/// guarded by one mutex. A callable must not throw: callers that need to
/// report failure wrap their work (an escaping exception is dropped to keep
/// the thread alive). The destructor waits for all queued and running work.
class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Queues `work`; starts a thread when none is idle and the cap allows.
  /// Throws std::system_error only when no thread exists and none can start.
  void submit(std::function<void()> work) AD_EXCLUDES(mu_);

  /// Waits until every queued and running callable has ended, then stops all
  /// threads. Further submissions after join are not allowed.
  void join() AD_EXCLUDES(mu_);

  /// Threads started so far. Any thread; for checks and tests.
  size_t threads_started() const AD_EXCLUDES(mu_);

 private:
  void worker_loop() AD_EXCLUDES(mu_);

  const size_t max_threads_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_ AD_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ AD_GUARDED_BY(mu_);
  // Never lowered: threads stay until join, and none start after it.
  size_t started_ AD_GUARDED_BY(mu_) = 0;
  size_t idle_ AD_GUARDED_BY(mu_) = 0;
  bool stopping_ AD_GUARDED_BY(mu_) = false;
};

}  // namespace ad
