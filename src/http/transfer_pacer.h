#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/token_bucket.h"

namespace ad {

/// Holds the body bytes that all transfers together receive to a rate, for
/// an engine that can pause a transfer and resume it later (libcurl's
/// CURL_WRITEFUNC_PAUSE and curl_easy_pause). Transfers are named by ids
/// that the caller never reuses.
///
/// A transfer that brings bytes asks admit(): yes, and the bytes are
/// counted; or no, and the caller pauses it. Paused transfers resume first
/// paused first: once the bucket can pay for the first one's bytes,
/// resume_due() names it, and while the caller resumes it (until
/// end_resume) every admit of it is a yes, the bytes counted as debt that
/// later bytes pay first. So the rate holds over time whatever the sizes,
/// and a transfer that is let through once is not overtaken by one that
/// came later.
///
/// The bucket holds at most 20 ms worth of bytes (at least one byte): after
/// a quiet spell no more than that, or one delivery, goes at once.
///
/// A plain value; the caller's clock. Not synchronised: the network thread.
class TransferPacer {
 public:
  using Clock = TokenBucket::Clock;
  using Id = uint64_t;

  TransferPacer(uint64_t bytes_per_second, Clock::time_point now);

  /// Whether transfer `id` may take `bytes` at `now`; when not, it is
  /// queued, and the caller must pause it.
  bool admit(Id id, size_t bytes, Clock::time_point now);

  /// The first paused transfer when the bucket can pay for its bytes at
  /// `now`, taken out of the queue: the caller resumes it now, then calls
  /// end_resume(). Nothing when none is due.
  std::optional<Id> resume_due(Clock::time_point now);
  void end_resume() { resuming_.reset(); }

  /// How long from `now` until the first paused transfer is due; nothing
  /// when none is paused.
  std::optional<Clock::duration> until_due(Clock::time_point now);

  /// Takes transfer `id` out of the queue (it ended while paused).
  void forget(Id id);

 private:
  struct Paused {
    Id id;
    size_t bytes;
  };

  TokenBucket bucket_;
  std::deque<Paused> paused_;
  std::optional<Id> resuming_;
};

}  // namespace ad
