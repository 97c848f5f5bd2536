#pragma once

// Requests that fail in a way that may pass later are sent again: this is
// the one place that decides which failures those are, how long to wait
// before the next attempt, and how many attempts a request gets.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "http/http_client.h"

namespace ad {

/// The back-off: the wait before the k-th retry of a request is drawn
/// evenly from zero up to kBackoffBase × 2^(k − 1), at most kBackoffCap
/// ("full jitter"), unless the answer's Retry-After names the wait.
inline constexpr std::chrono::milliseconds kBackoffBase{1000};
inline constexpr std::chrono::milliseconds kBackoffCap{30000};

/// What an attempt of a request failed with, as far as sending it again
/// goes.
struct AttemptFault {
  /// The client's error was transient (Error::transient): a failure to
  /// connect, a reset or the time limit before the head, a body cut short.
  bool transient = false;
  /// The answer's status; 0 when none arrived.
  long status = 0;
  /// The wait the answer's Retry-After asks for, when it has one.
  std::optional<std::chrono::seconds> retry_after = std::nullopt;
};

/// The fault of an attempt whose answer, with `head`, would not do: its
/// status, and the wait its Retry-After asks for now. Any thread.
AttemptFault answer_fault(const HttpResponseHead& head);

/// The fault of an attempt that the client failed (no head, or a body that
/// did not arrive whole): whether `error` is transient. Pure.
AttemptFault client_fault(const Error& error);

/// Whether a request that failed with `fault` may pass when it is sent
/// again: a transient failure, or status 408, 429, 500, 502, 503 or 504.
/// Pure; any thread.
bool retryable(const AttemptFault& fault);

/// The wait before retry `retry` (1 for the first) of a request whose last
/// attempt failed with `fault` (retryable): the Retry-After, when there is
/// one, or nothing when that is beyond kMaxRetryAfter (the request fails);
/// else `unit` (in [0, 1)) of min(kBackoffCap, kBackoffBase × 2^(retry −
/// 1)), rounded down to the millisecond. Pure; any thread.
std::optional<std::chrono::milliseconds> backoff(uint64_t retry,
                                                 const AttemptFault& fault,
                                                 double unit);

/// `error` with " after {attempts} attempts" (" after 1 attempt") at the end
/// of its innermost message, so that its joined text ends with it. Pure.
Error after_attempts(Error error, uint64_t attempts);

/// One attempt of a request: its result and, when it failed as the request
/// (no answer came, or the answer would not do), what it failed with. A
/// failure without a fault (no request was sent, or one came whole and
/// something after it failed, a decoder say) is neither retried nor
/// counted.
template <class T>
struct Attempted {
  Attempted(T value) : result(std::move(value)) {}
  Attempted(Result<T> r, std::optional<AttemptFault> f = std::nullopt)
      : result(std::move(r)), fault(std::move(f)) {}
  Attempted(Error error, std::optional<AttemptFault> f = std::nullopt)
      : result(std::move(error)), fault(std::move(f)) {}

  Result<T> result;
  std::optional<AttemptFault> fault;
};

/// The retries of a run: how many each request may have beyond its first
/// attempt, how a wait between attempts is made (`Sleep`: in the program a
/// timer on the awaiting coroutine's executor, which blocks no thread) and
/// where the jitter's random numbers come from (`Unit`, in [0, 1)); it
/// counts the retries made.
///
/// Shared by every job of the run. Thread-safe: the random numbers are
/// drawn under a mutex, the count is atomic.
class Retrier {
 public:
  using Sleep =
      std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
  using Unit = std::function<double()>;

  /// `retries` at least 1; waits on a steady timer, random numbers from a
  /// generator seeded by the system.
  explicit Retrier(uint64_t retries);
  Retrier(uint64_t retries, Sleep sleep, Unit unit);

  /// Retries made so far, every request's together. Any thread.
  uint64_t made() const { return made_.load(std::memory_order_relaxed); }

  /// After attempt `attempt` (1 for the first) of a request failed with
  /// `fault`: the wait before the next attempt (backoff), counted as a
  /// retry; or nothing when the request must fail now (not retryable, no
  /// retries left, a Retry-After beyond the maximum). Any thread.
  std::optional<std::chrono::milliseconds> next_wait(uint64_t attempt,
                                                     const AttemptFault& fault)
      AD_EXCLUDES(mu_);

  /// Waits `wait`. Await on the jobs' executor.
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds wait) const {
    return sleep_(wait);
  }

 private:
  const uint64_t retries_;
  const Sleep sleep_;
  Mutex mu_;
  Unit unit_ AD_GUARDED_BY(mu_);
  std::atomic<uint64_t> made_{0};
};

/// Runs `attempt()`, an awaitable of an Attempted<T>, and runs it again,
/// after the back-off, while it fails with a fault that `retrier` lets it
/// retry; resolves to the last result. With a retrier, a failure with a
/// fault ends with the number of attempts made (after_attempts). Without
/// one (retries are off) `attempt` runs once and its result stands as it
/// is. Whatever the failed attempt held is let go of before the wait.
///
/// Await on the jobs' executor; `retrier` must outlive the call.
template <class T, class Attempt>
boost::asio::awaitable<Result<T>> with_retries(Retrier* retrier,
                                               Attempt attempt) {
  for (uint64_t made = 1;; ++made) {
    std::optional<std::chrono::milliseconds> wait;
    {
      // Named, not a temporary of the co_await: see async/run_blocking.h.
      boost::asio::awaitable<Attempted<T>> run = attempt();
      Attempted<T> done = co_await std::move(run);
      if (done.result.ok() || !done.fault || retrier == nullptr) {
        co_return std::move(done.result);
      }
      wait = retrier->next_wait(made, *done.fault);
      if (!wait) co_return after_attempts(std::move(done.result).error(), made);
    }
    co_await retrier->sleep(*wait);
  }
}

}  // namespace ad
