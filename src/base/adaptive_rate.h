#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace ad {

/// The request rate of a run that its server throttles (answers 429 or
/// 503), so that the run as a whole slows down and then comes back:
/// - A throttled answer lowers the rate to kKept of the answers the server
///   did not throttle in the last second (what it took), but never below
///   half the rate before (with no rate yet, the requests started in the
///   last second), so that one answer costs at most half. Answers to
///   requests started before the last lowering belong to the crowd that
///   caused it and lower it no further.
/// - Every answer not throttled raises the rate: by kRecovery requests a
///   second while it is below kKept of what the server took when it last
///   took any (so by about kRecovery × 100 % a second while requests go at
///   the rate), and by kGrowth above that, where it probes slowly for
///   room, since every throttled answer costs the whole run its pause.
/// - The rate stays within kFloor and `cap`.
/// Until the first throttled answer there is no rate but the cap.
///
/// A plain value; the clock is the caller's, so the arithmetic is tested
/// without waiting. Not synchronised: one thread at a time.
class AdaptiveRate {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr double kKept = 0.95;
  static constexpr double kRecovery = 1.0 / 100;
  static constexpr double kGrowth = 1.0 / 800;
  static constexpr double kFloor = 1;
  /// How far back "the last second" reaches.
  static constexpr Clock::duration kWindow = std::chrono::seconds(1);

  /// `cap`, when set, is at least kFloor.
  explicit AdaptiveRate(std::optional<double> cap) : cap_(cap) {}

  /// Requests a second that may start now; nothing: no limit.
  std::optional<double> rate() const { return rate_ ? rate_ : cap_; }

  /// A request started at `now`.
  void started(Clock::time_point now);

  /// The answer to a request started at `started_at` came at `now`,
  /// `throttled` or not. Returns whether rate() changed.
  bool answered(Clock::time_point started_at, bool throttled,
                Clock::time_point now);

 private:
  // Drops the times in `times` from before the window that ends at `now`.
  static void trim(std::deque<Clock::time_point>& times, Clock::time_point now);

  std::optional<double> cap_;
  std::optional<double> rate_;
  Clock::time_point lowered_ = Clock::time_point::min();
  // What the server took in the second before the last lowering that found
  // it taking any.
  double ceiling_ = 0;
  // Kept only while there is no rate: what the first lowering halves.
  std::deque<Clock::time_point> started_;
  std::deque<Clock::time_point> taken_;
};

}  // namespace ad
