/*
 * Grants permits from a count, or from one holder straight to the next waiter, under one mutex. A
 * request takes a counted permit or queues; releasing a Permit serves the front waiter before
 * raising the count. Cancelling and closing take waiters out of the queue and fail them. Waiters
 * are completed only after the mutex is released, and each Permit shares ownership of the state,
 * so it can be returned after the Limiter is gone.
 */
#include "async/limiter.h"

#include "async/wait_queue.h"
#include "base/thread_annotations.h"

namespace ad {
namespace limiter_detail {

struct State final : Waitable<Waiter>, std::enable_shared_from_this<State> {
  State(uint64_t permits, const std::string& name)
      : closed(name + " closed"),
        cancelled(name + " wait cancelled"),
        available(permits) {}

  // Hands a returned permit to the first waiter, else counts it.
  static void give_back(const std::shared_ptr<State>& self) {
    std::shared_ptr<Waiter> next;
    {
      MutexLock lock(self->mu);
      if (self->waiters.empty()) {
        ++self->available;
        return;
      }
      // The count stays as it is, since the permit changes hands directly: with 0 available and
      // two waiting, the first gets it and available remains 0, so a newcomer cannot overtake the
      // second.
      next = self->waiters.pop_front();
    }
    next->complete(Permit(self));
  }

  void enqueue(std::shared_ptr<Waiter> waiter) override {
    bool closed_now;
    {
      MutexLock lock(mu);
      closed_now = waiters.closed();
      if (!closed_now) {
        // A count above zero means the queue is empty: give_back serves
        // waiters before counting.
        if (available > 0) {
          --available;
        } else {
          waiters.push(std::move(waiter));
          return;
        }
      }
    }
    if (closed_now) {
      waiter->complete(Error(closed));
    } else {
      waiter->complete(Permit(shared_from_this()));
    }
  }

  static Permit try_take(const std::shared_ptr<State>& self) {
    {
      MutexLock lock(self->mu);
      // See enqueue: a count above zero means nobody waits.
      if (self->waiters.closed() || self->available == 0) return Permit();
      --self->available;
    }
    return Permit(self);
  }

  void cancel(Waiter& waiter) override {
    {
      MutexLock lock(mu);
      // Whoever takes the waiter out of the queue under the mutex completes it. If a grant or
      // close got there first, removal fails and the cancellation does nothing, which keeps
      // completion to once.
      if (!waiters.remove(waiter)) return;
    }
    waiter.complete(Error(cancelled));
  }

  void close() {
    WaitQueue<Waiter>::List failed;
    {
      MutexLock lock(mu);
      failed = waiters.close();
    }
    for (auto& waiter : failed) waiter->complete(Error(closed));
  }

  // The failures, in the user's words.
  const std::string closed;
  const std::string cancelled;
  mutable Mutex mu;
  uint64_t available AD_GUARDED_BY(mu);
  WaitQueue<Waiter> waiters AD_GUARDED_BY(mu);
};

}  // namespace limiter_detail

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Permit::release() {
  // Moving the pointer out first empties this Permit, so a second release returns nothing, and the
  // local keeps the state alive through give_back even when this was its last owner.
  if (auto state = std::move(state_)) {
    limiter_detail::State::give_back(state);
  }
}

Limiter::Limiter(uint64_t permits, std::string name)
    : state_(std::make_shared<limiter_detail::State>(permits, name)) {}

Limiter::~Limiter() { close(); }

std::shared_ptr<Waitable<limiter_detail::Waiter>> Limiter::waitable() const {
  return state_;
}

Permit Limiter::try_acquire() {
  return limiter_detail::State::try_take(state_);
}

void Limiter::close() { state_->close(); }

uint64_t Limiter::available() const {
  MutexLock lock(state_->mu);
  return state_->available;
}

}  // namespace ad
