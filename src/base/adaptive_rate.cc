/*
 * Keeps sliding one-second windows of starts and of unthrottled answers, and derives from them the
 * rate that a throttled answer lowers and later answers raise.
 */
#include "base/adaptive_rate.h"

#include <algorithm>

namespace ad {

void AdaptiveRate::trim(std::deque<Clock::time_point>& times,
                        Clock::time_point now) {
  while (!times.empty() && now - times.front() >= kWindow) times.pop_front();
}

void AdaptiveRate::started(Clock::time_point now) {
  if (rate()) return;
  started_.push_back(now);
  trim(started_, now);
}

bool AdaptiveRate::answered(Clock::time_point started_at, bool throttled,
                            Clock::time_point now) {
  if (!throttled) {
    taken_.push_back(now);
    trim(taken_, now);
    if (!rate_) return false;
    const double before = *rate_;
    rate_ = *rate_ + (*rate_ < kKept * ceiling_ ? kRecovery : kGrowth);
    if (cap_) rate_ = std::min(*rate_, *cap_);
    return *rate_ != before;
  }
  // `lowered_` begins at the clock's minimum, so the first throttled answer gets past this test.
  if (started_at < lowered_) return false;
  trim(taken_, now);
  trim(started_, now);
  const std::optional<double> before = rate();
  // With 100 answers taken and a rate of 120 this gives max(95, 60) = 95; with none taken, 60.
  double lowered =
      std::max(kKept * static_cast<double>(taken_.size()),
               before.value_or(static_cast<double>(started_.size())) / 2);
  lowered = std::max(lowered, kFloor);
  // An empty window leaves the earlier ceiling, which recovery still needs as its mark.
  if (!taken_.empty()) ceiling_ = static_cast<double>(taken_.size());
  if (cap_) lowered = std::min(lowered, *cap_);
  lowered_ = now;
  started_.clear();
  rate_ = lowered;
  return rate() != before;
}

}  // namespace ad
