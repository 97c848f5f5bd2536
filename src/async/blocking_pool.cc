/*
 * Runs queued callables on worker threads that share one mutex-guarded queue. Submitting adds a
 * thread only when the idle ones cannot cover the queue. Workers run items unlocked and leave once
 * joining has begun and the queue is empty.
 */
#include "async/blocking_pool.h"

#include <system_error>

namespace ad {

BlockingPool::BlockingPool(size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::submit(std::function<void()> work) {
  MutexLock lock(mu_);
  queue_.push_back(std::move(work));
  // A notified thread counts as idle until it wakes, hence the comparison with the queue's length:
  // with one idle and two queued, 1 >= 2 fails and another thread starts.
  if (idle_ >= queue_.size() || started_ >= max_threads_) {
    cv_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { worker_loop(); });
    ++started_;
  } catch (const std::system_error&) {
    // Out of threads: the ones we have will drain the queue.
    if (started_ == 0) {
      queue_.pop_back();
      throw;
    }
  }
  cv_.notify_one();
}

void BlockingPool::worker_loop() {
  mu_.lock();
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      while (queue_.empty() && !stopping_) cv_.wait(mu_);
      --idle_;
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    mu_.unlock();
    try {
      work();
    } catch (...) {
    }
    mu_.lock();
  }
  mu_.unlock();
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // Joined outside the mutex, which workers need to finish; a repeated join finds no threads.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

size_t BlockingPool::threads_started() const {
  MutexLock lock(mu_);
  return started_;
}

}  // namespace ad
