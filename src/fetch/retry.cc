/*
 * Decides whether a failed request is sent again, and after how long. answer_fault and
 * client_fault sum up a failure; Retrier::next_wait weighs it against the retry limit and turns it
 * into a wait through backoff, or into nothing, which ends the request.
 */
#include "fetch/retry.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <memory>
#include <random>
#include <string>

namespace ad {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> timer_sleep(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // A cancelled wait ends the same way: the caller is being abandoned.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Retrier::Unit system_unit() {
  // std::function copies its target, so the engine is shared to keep copies on one sequence. It
  // has no lock of its own: next_wait calls it under mu_.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] {
    return std::uniform_real_distribution<double>(0, 1)(*engine);
  };
}

}  // namespace

AttemptFault answer_fault(const HttpResponseHead& head) {
  // Retry-After may be a date, hence the wall clock.
  return {.transient = false,
          .status = head.status,
          .retry_after = retry_after(head, std::chrono::system_clock::now())};
}

AttemptFault client_fault(const Error& error) {
  // Status 0 matches no case in retryable, which leaves the decision to `transient`.
  return {.transient = error.transient(), .status = 0, .retry_after = {}};
}

bool retryable(const AttemptFault& fault) {
  switch (fault.status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return fault.transient;
  }
}

std::optional<std::chrono::milliseconds> backoff(uint64_t retry,
                                                 const AttemptFault& fault,
                                                 double unit) {
  if (fault.retry_after) {
    if (*fault.retry_after > kMaxRetryAfter) return std::nullopt;
    return *fault.retry_after;
  }
  const double cap = static_cast<double>(kBackoffCap.count());
  // Retry 1 is bounded by 1000 ms, retry 3 by 4000, and retry 6 by 30000 instead of 32000. `retry`
  // must be at least 1, or `retry - 1` wraps; the limit of 64 keeps the exponent within int.
  const double bound = std::min(
      cap, std::ldexp(static_cast<double>(kBackoffBase.count()),
                      static_cast<int>(std::min<uint64_t>(retry - 1, 64))));
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::floor(unit * bound)));
}

Error after_attempts(Error error, uint64_t attempts) {
  error.end_with(" after " + std::to_string(attempts) +
                 (attempts == 1 ? " attempt" : " attempts"));
  return error;
}

Retrier::Retrier(uint64_t retries)
    : Retrier(retries, &timer_sleep, system_unit()) {}

Retrier::Retrier(uint64_t retries, Sleep sleep, Unit unit)
    : retries_(retries), sleep_(std::move(sleep)), unit_(std::move(unit)) {}

std::optional<std::chrono::milliseconds> Retrier::next_wait(
    uint64_t attempt, const AttemptFault& fault) {
  // With retries_ at 2, attempts 1 and 2 may be followed by another and the third is final.
  if (attempt > retries_ || !retryable(fault)) return std::nullopt;
  double unit = 0;
  {
    MutexLock lock(mu_);
    unit = unit_();
  }
  std::optional<std::chrono::milliseconds> wait = backoff(attempt, fault, unit);
  // Counted when the wait is granted, before the next attempt starts.
  if (wait) made_.fetch_add(1, std::memory_order_relaxed);
  return wait;
}

}  // namespace ad
