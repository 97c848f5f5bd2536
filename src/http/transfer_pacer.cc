#include "http/transfer_pacer.h"

#include <algorithm>

namespace ad {

namespace {

// The most the bucket saves up: 20 ms worth, so that the rate holds within
// a few percent over a second, yet a wait rounded up to the network loop's
// millisecond loses no bytes.
constexpr double kBurstSeconds = 0.02;

}  // namespace

TransferPacer::TransferPacer(uint64_t bytes_per_second, Clock::time_point now)
    : bucket_(
          static_cast<double>(bytes_per_second),
          std::max(1.0, static_cast<double>(bytes_per_second) * kBurstSeconds),
          now) {}

bool TransferPacer::admit(Id id, size_t bytes, Clock::time_point now) {
  const double n = static_cast<double>(bytes);
  if (resuming_ == id) {
    bucket_.take_anyway(n, now);
    return true;
  }
  // Behind the paused ones, whatever the bucket holds.
  if (paused_.empty() && bucket_.take(n, now) == Clock::duration::zero()) {
    return true;
  }
  paused_.push_back({id, bytes});
  return false;
}

std::optional<TransferPacer::Id> TransferPacer::resume_due(
    Clock::time_point now) {
  if (paused_.empty()) return std::nullopt;
  const Paused first = paused_.front();
  if (bucket_.wait_for(static_cast<double>(first.bytes), now) !=
      Clock::duration::zero()) {
    return std::nullopt;
  }
  paused_.pop_front();
  resuming_ = first.id;
  return first.id;
}

std::optional<TransferPacer::Clock::duration> TransferPacer::until_due(
    Clock::time_point now) {
  if (paused_.empty()) return std::nullopt;
  return bucket_.wait_for(static_cast<double>(paused_.front().bytes), now);
}

void TransferPacer::forget(Id id) {
  std::erase_if(paused_, [id](const Paused& p) { return p.id == id; });
}

}  // namespace ad
