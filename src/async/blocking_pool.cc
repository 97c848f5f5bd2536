#include "async/blocking_pool.h"

#include <system_error>

namespace ad {

BlockingPool::BlockingPool(size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::submit(std::function<void()> work) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(work));
  if (idle_ >= queue_.size() || live_ >= max_threads_) {
    cv_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { worker_loop(); });
    ++live_;
  } catch (const std::system_error&) {
    // Out of threads: the ones we have will drain the queue.
    if (live_ == 0) {
      queue_.pop_back();
      throw;
    }
  }
  cv_.notify_one();
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
    }
    lock.lock();
  }
  --live_;
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace ad
