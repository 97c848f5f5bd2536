#pragma once

#include <algorithm>
#include <chrono>

namespace ad {

/// A token bucket: tokens come at `rate` a second, up to `burst` held at
/// once. A take of `n` waits until there are `n` tokens, or a full bucket
/// when `n` is more than `burst`: then the bucket goes into debt, which
/// later tokens pay first, so that the rate holds over time whatever the
/// sizes taken. The clock is the caller's, so the arithmetic is tested
/// without waiting.
///
/// A plain value. Not synchronised: one thread at a time.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  /// Full at `now`. `rate` and `burst` are above 0.
  TokenBucket(double rate, double burst, Clock::time_point now)
      : rate_(rate), burst_(burst), tokens_(burst), at_(now) {}

  /// Takes `n` tokens at `now` and returns zero, or takes nothing and
  /// returns how long until the take can be made (wait_for).
  Clock::duration take(double n, Clock::time_point now) {
    const Clock::duration wait = wait_for(n, now);
    if (wait == Clock::duration::zero()) tokens_ -= n;
    return wait;
  }

  /// How long from `now` until a take of `n` can be made; zero when it can
  /// be made now. Takes nothing.
  Clock::duration wait_for(double n, Clock::time_point now) {
    refill(now);
    const double needed = std::min(n, burst_);
    if (tokens_ >= needed) return Clock::duration::zero();
    // Rounded up, so that a caller that waits this long can take.
    const auto wait = std::chrono::ceil<Clock::duration>(
        std::chrono::duration<double>((needed - tokens_) / rate_));
    return std::max(wait, Clock::duration(1));
  }

  /// From `now` on, tokens come at `rate` (above 0); those that came before
  /// came at the old rate.
  void set_rate(double rate, Clock::time_point now) {
    refill(now);
    rate_ = rate;
  }

  /// Takes `n` tokens at `now` whether or not they are there: what is
  /// missing is debt that later tokens pay first.
  void take_anyway(double n, Clock::time_point now) {
    refill(now);
    tokens_ -= n;
  }

 private:
  void refill(Clock::time_point now) {
    if (now <= at_) return;
    const double seconds = std::chrono::duration<double>(now - at_).count();
    tokens_ = std::min(burst_, tokens_ + seconds * rate_);
    at_ = now;
  }

  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point at_;
};

}  // namespace ad
