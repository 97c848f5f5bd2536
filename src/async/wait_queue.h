#pragma once

#include <list>
#include <memory>
#include <utility>

#include "async/queued_waiter.h"

namespace ad {

/// The waiters of a shared resource (a limiter's permits, the memory
/// budget's room), in the order in which they came, and whether the resource
/// was closed. `W` is the resource's waiter type, a QueuedWaiter; the queue
/// keeps each waiter's own note of whether and where it is queued, so a
/// waiter leaves in constant time and at most once.
///
/// Not synchronised: the resource's state guards the queue with the mutex
/// that guards its count (AD_GUARDED_BY), and completes the waiters it takes
/// out only after unlocking.
template <class W>
class WaitQueue {
 public:
  using List = std::list<std::shared_ptr<W>>;

  bool closed() const { return closed_; }
  bool empty() const { return waiters_.empty(); }
  /// Precondition: not empty.
  const std::shared_ptr<W>& front() const { return waiters_.front(); }
  /// In order, for a resource that may serve a later waiter first.
  typename List::const_iterator begin() const { return waiters_.begin(); }
  typename List::const_iterator end() const { return waiters_.end(); }

  /// Appends `waiter`. Precondition: the queue is open and `waiter` is new.
  void push(std::shared_ptr<W> waiter) {
    waiter->queued_ = true;
    waiter->position_ = waiters_.insert(waiters_.end(), waiter);
  }

  /// Takes `waiter` out; false when it had left already (served, failed or
  /// cancelled).
  bool remove(W& waiter) {
    if (!waiter.queued_) return false;
    waiter.queued_ = false;
    waiters_.erase(waiter.position_);
    return true;
  }

  /// Takes the first waiter out. Precondition: not empty.
  std::shared_ptr<W> pop_front() {
    std::shared_ptr<W> first = std::move(waiters_.front());
    waiters_.pop_front();
    first->queued_ = false;
    return first;
  }

  /// Closes the queue and takes every waiter out, in order, for the caller
  /// to fail.
  List close() {
    closed_ = true;
    for (auto& waiter : waiters_) waiter->queued_ = false;
    return std::exchange(waiters_, {});
  }

 private:
  List waiters_;
  bool closed_ = false;
};

}  // namespace ad
