#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "async/queued_waiter.h"
#include "async/wait_queue.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/token_bucket.h"

namespace ad {

namespace rate_gate_detail {

struct Waiter : QueuedWaiter<Status, Waiter> {};

template <class Timer>
struct State final : Waitable<Waiter>,
                     std::enable_shared_from_this<State<Timer>> {
  using Clock = typename Timer::clock_type;
  using Duration = typename Clock::duration;

  State(const boost::asio::any_io_executor& executor, double per_second)
      : bucket(per_second, 1, Clock::now()), timer(executor) {}

  void enqueue(std::shared_ptr<Waiter> waiter) override AD_EXCLUDES(mu) {
    std::vector<std::shared_ptr<Waiter>> ready;
    bool closed = false;
    {
      MutexLock lock(mu);
      closed = queue.closed();
      if (!closed) {
        queue.push(waiter);
        admit(ready);
      }
    }
    if (closed) waiter->complete(Error("request rate gate closed"));
    for (auto& w : ready) w->complete(Status());
  }

  void cancel(Waiter& waiter) override AD_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (!queue.remove(waiter)) return;
    }
    waiter.complete(Error("request rate wait cancelled"));
  }

  void close() AD_EXCLUDES(mu) {
    typename WaitQueue<Waiter>::List waiters;
    {
      MutexLock lock(mu);
      waiters = queue.close();
      timer.cancel();
    }
    for (auto& waiter : waiters) {
      waiter->complete(Error("request rate gate closed"));
    }
  }

  // Takes out of the queue, in order, the waiters that may pass now, into
  // `ready`; when some must wait, sets the timer for the first of them.
  void admit(std::vector<std::shared_ptr<Waiter>>& ready) AD_REQUIRES(mu) {
    while (!queue.empty()) {
      const Duration wait = bucket.take(1, Clock::now());
      if (wait != Duration::zero()) {
        arm(wait);
        return;
      }
      ready.push_back(queue.pop_front());
    }
  }

  void arm(Duration wait) AD_REQUIRES(mu) {
    if (armed) return;
    armed = true;
    timer.expires_after(wait);
    timer.async_wait(
        [weak = this->weak_from_this()](const boost::system::error_code&) {
          if (auto self = weak.lock()) self->on_timer();
        });
  }

  void on_timer() AD_EXCLUDES(mu) {
    std::vector<std::shared_ptr<Waiter>> ready;
    {
      MutexLock lock(mu);
      armed = false;
      if (queue.closed()) return;
      admit(ready);
    }
    for (auto& waiter : ready) waiter->complete(Status());
  }

  Mutex mu;
  TokenBucket bucket AD_GUARDED_BY(mu);
  WaitQueue<Waiter> queue AD_GUARDED_BY(mu);
  // Whether the timer waits for the first waiter's turn.
  bool armed AD_GUARDED_BY(mu) = false;
  Timer timer AD_GUARDED_BY(mu);
};

}  // namespace rate_gate_detail

/// Lets operations start at most `per_second` times a second, run-wide:
/// each start awaits pass(), and passes go strictly in the order in which
/// they were asked for, one at a time (no burst: the i-th pass comes at
/// least (i - 1) / per_second after the first), as a token bucket of one
/// token refilled at that rate.
///
/// Waiting never blocks a thread: a timer on the executor given at
/// construction wakes the gate when the first waiter's turn comes, and each
/// waiter is resumed by posting to its own executor. `Timer` is an Asio
/// waitable timer (steady_timer in the program; tests drive one of their
/// own), whose clock the gate reads.
///
/// Thread-safe: one mutex guards the bucket, the queue and the timer; pass()
/// may be awaited from any executor. Close or destroy the gate before the
/// timer's execution context goes away.
template <class Timer>
class BasicRateGate {
 public:
  /// `per_second` above 0.
  BasicRateGate(const boost::asio::any_io_executor& timer_executor,
                double per_second)
      : state_(std::make_shared<rate_gate_detail::State<Timer>>(timer_executor,
                                                                per_second)) {}
  /// Closes the gate.
  ~BasicRateGate() { close(); }
  BasicRateGate(const BasicRateGate&) = delete;
  BasicRateGate& operator=(const BasicRateGate&) = delete;

  /// Resolves once every earlier waiter has passed and the rate allows
  /// one more. Fails with "request rate gate closed" after close(), and with
  /// "request rate wait cancelled" when the awaiting coroutine is cancelled
  /// while it waits.
  boost::asio::awaitable<Status> pass() {
    return await_queued<Status, rate_gate_detail::Waiter>(
        std::shared_ptr<Waitable<rate_gate_detail::Waiter>>(state_));
  }

  /// Fails every current and later waiter and stops the timer. Any thread.
  void close() { state_->close(); }

 private:
  std::shared_ptr<rate_gate_detail::State<Timer>> state_;
};

/// The program's gate, on the steady clock.
using RateGate = BasicRateGate<boost::asio::steady_timer>;

}  // namespace ad
