#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/queued_waiter.h"
#include "async/wait_queue.h"
#include "base/adaptive_rate.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/token_bucket.h"

namespace ad {

/// How a BasicRateGate lets operations through.
struct RateGateOptions {
  /// Passes a second at most (above 0); none: no cap.
  std::optional<double> per_second = std::nullopt;
  /// Whether answers slow the gate down and pause it (answered()).
  bool adaptive = false;
};

namespace rate_gate_detail {

struct Waiter : QueuedWaiter<Status, Waiter> {};

template <class Timer>
struct State final : Waitable<Waiter>,
                     std::enable_shared_from_this<State<Timer>> {
  using Clock = typename Timer::clock_type;
  using Duration = typename Clock::duration;

  State(const boost::asio::any_io_executor& executor, RateGateOptions options)
      : adaptive(options.adaptive),
        control(options.per_second),
        timer(executor) {
    MutexLock lock(mu);
    follow_rate(Clock::now());
  }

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

  void answered(typename Clock::time_point started_at, bool throttled,
                std::optional<Duration> pause) AD_EXCLUDES(mu) {
    if (!adaptive) return;
    std::vector<std::shared_ptr<Waiter>> ready;
    {
      MutexLock lock(mu);
      const auto now = Clock::now();
      if (control.answered(started_at, throttled, now)) follow_rate(now);
      if (throttled && pause && now + *pause > paused_until) {
        paused_total += now + *pause - std::max(now, paused_until);
        paused_until = now + *pause;
      }
      if (queue.closed()) return;
      admit(ready);
    }
    for (auto& waiter : ready) waiter->complete(Status());
  }

  Duration paused() AD_EXCLUDES(mu) {
    MutexLock lock(mu);
    return paused_total;
  }

  // Takes out of the queue, in order, the waiters that may pass now, into
  // `ready`; when some must wait, sets the timer for the first of them.
  void admit(std::vector<std::shared_ptr<Waiter>>& ready) AD_REQUIRES(mu) {
    while (!queue.empty()) {
      const auto now = Clock::now();
      if (now < paused_until) {
        arm(paused_until - now);
        return;
      }
      const Duration wait = bucket ? bucket->take(1, now) : Duration::zero();
      if (wait != Duration::zero()) {
        arm(wait);
        return;
      }
      control.started(now);
      ready.push_back(queue.pop_front());
    }
  }

  // Paces the passes at the control's rate from `now` on.
  void follow_rate(typename Clock::time_point now) AD_REQUIRES(mu) {
    const std::optional<double> rate = control.rate();
    if (!rate) {
      bucket.reset();
    } else if (bucket) {
      bucket->set_rate(*rate, now);
    } else {
      bucket.emplace(*rate, 1, now);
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

  const bool adaptive;
  Mutex mu;
  AdaptiveRate control AD_GUARDED_BY(mu);
  // None while there is no rate.
  std::optional<TokenBucket> bucket AD_GUARDED_BY(mu);
  // No pass before this; and the time paused so far.
  typename Clock::time_point paused_until AD_GUARDED_BY(mu) = {};
  Duration paused_total AD_GUARDED_BY(mu) = {};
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
/// token refilled at that rate. Without a cap, passes go at once, in that
/// order.
///
/// An adaptive gate also hears how the operations were answered
/// (answered): answers that say the server is throttling the run lower its
/// rate, the others raise it again, within the cap (base/adaptive_rate.h);
/// and a throttled answer that names a pause stops every pass until the
/// pause is over.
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
  BasicRateGate(const boost::asio::any_io_executor& timer_executor,
                RateGateOptions options)
      : state_(std::make_shared<rate_gate_detail::State<Timer>>(timer_executor,
                                                                options)) {}
  /// A gate capped at `per_second` (above 0), not adaptive.
  BasicRateGate(const boost::asio::any_io_executor& timer_executor,
                double per_second)
      : BasicRateGate(timer_executor, RateGateOptions{per_second, false}) {}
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

  /// An operation that passed at `started_at` was answered now: `throttled`
  /// (the server says the run goes too fast), and when it names a time to
  /// wait, `pause`. Ignored unless the gate is adaptive. Any thread.
  void answered(typename Timer::clock_type::time_point started_at,
                bool throttled,
                std::optional<typename Timer::clock_type::duration> pause) {
    state_->answered(started_at, throttled, pause);
  }

  /// How long passes have been paused so far, all pauses together. Any
  /// thread.
  typename Timer::clock_type::duration paused() { return state_->paused(); }

  /// Fails every current and later waiter and stops the timer. Any thread.
  void close() { state_->close(); }

 private:
  std::shared_ptr<rate_gate_detail::State<Timer>> state_;
};

/// The program's gate, on the steady clock.
using RateGate = BasicRateGate<boost::asio::steady_timer>;

}  // namespace ad
