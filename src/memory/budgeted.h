#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/error.h"
#include "memory/charge.h"
#include "memory/memory_budget.h"

namespace ad {

/// What work that draws on the memory budget hands back: its result, and
/// `wanted`, which is 0 unless the work stopped because the budget had no
/// room at that moment: then it is the bytes the work wanted
/// (Charge::wanted), and the work may start over once that much is free
/// (retry_for_room). The result stands when it does not.
template <class T>
struct Budgeted {
  Budgeted(Error error) : result(std::move(error)) {}
  Budgeted(Result<T> r, uint64_t wanted)
      : result(std::move(r)), wanted(wanted) {}
  /// Takes `wanted` from the allowance the work drew on, when it failed.
  Budgeted(Result<T> r, const Charge& allowance)
      : result(std::move(r)), wanted(result.ok() ? 0 : allowance.wanted()) {}

  Result<T> result;
  uint64_t wanted = 0;
};

/// An allowance of no bytes on `budget`, for work that grows its Charge as it
/// goes: taken at once, ahead of any waiter, since nothing always fits.
inline Charge empty_allowance(MemoryBudget& budget) {
  Result<Charge> none = budget.try_take(0);
  return std::move(*none);  // cannot fail: 0 bytes never exceed the limit
}

/// What to wait for before the next attempt of retry_while_no_room:
/// `bytes` of room, naming `held`, the bytes the caller holds meanwhile
/// (MemoryBudget::reserve).
struct RoomWait {
  uint64_t bytes;
  uint64_t held;
};

/// The one loop of work that stops when the memory budget has no room for
/// it yet. Runs `attempt(Charge room)`, an awaitable of a Budgeted<T>, first
/// with `first`; while an attempt stops for want of room, asks
/// `next(given, wanted)` (the bytes of the room that attempt was given, and
/// its Budgeted::wanted) for a RoomWait, waits for that room and runs the
/// attempt again with it; a `next` that answers nothing ends the loop with
/// that attempt's result. Resolves to the result of the last attempt, or,
/// when the wait for room fails (see MemoryBudget::reserve for its errors),
/// to `give_up(result, error)` of that attempt's result and the wait's
/// error.
///
/// Work takes room in one of two ways, and `next` follows it:
/// - work that can start over gives back all it holds when it stops, and
///   is given a whole allowance, larger than the last (retry_for_room: the
///   roads' blocking work, filing/budgeted_work.h, and the HTTP engine's
///   bodies);
/// - work that cannot start over, as its input is gone once taken, keeps
///   what it holds and is given the room it lacks, to add to it (the
///   decoders of a streamed body, filing/stream_document.cc), naming what
///   it holds by then.
///
/// Await on the jobs' executor; `budget` must outlive the call.
template <class T, class Attempt, class Next, class GiveUp>
boost::asio::awaitable<Result<T>> retry_while_no_room(MemoryBudget& budget,
                                                      Charge first,
                                                      Attempt attempt,
                                                      Next next,
                                                      GiveUp give_up) {
  Charge room = std::move(first);
  for (;;) {
    const uint64_t given = room.bytes();
    // Named, not a temporary of the co_await: see async/run_blocking.h.
    boost::asio::awaitable<Budgeted<T>> run = attempt(std::move(room));
    Budgeted<T> done = co_await std::move(run);
    if (done.wanted == 0) co_return std::move(done.result);
    const std::optional<RoomWait> wait = next(given, done.wanted);
    if (!wait) co_return std::move(done.result);
    Result<Charge> got = co_await budget.reserve(wait->bytes, wait->held);
    if (!got.ok()) {
      co_return give_up(std::move(done.result), std::move(got).error());
    }
    room = std::move(*got);
  }
}

/// How retry_for_room sizes the next allowance after an attempt that found
/// no room: at least what the attempt wanted and `factor` times the last
/// allowance, at most `most`.
struct RoomGrowth {
  uint64_t factor = 1;
  /// An attempt that found no room with this much ends the retries with its
  /// own result.
  uint64_t most = UINT64_MAX;
};

/// retry_while_no_room for work that starts over: while an attempt stops
/// for want of room, waits for a larger allowance (sized by `growth`,
/// naming `held`) and runs it again.
///
/// An attempt that finds no room should give back what it holds before it
/// ends: its result is kept while the next allowance is awaited.
template <class T, class Attempt, class GiveUp>
boost::asio::awaitable<Result<T>> retry_for_room(MemoryBudget& budget,
                                                 uint64_t held, Charge first,
                                                 RoomGrowth growth,
                                                 Attempt attempt,
                                                 GiveUp give_up) {
  auto next = [held, growth](uint64_t given,
                             uint64_t wanted) -> std::optional<RoomWait> {
    if (given >= growth.most) return std::nullopt;
    const uint64_t grown =
        given > UINT64_MAX / growth.factor ? UINT64_MAX : given * growth.factor;
    return RoomWait{std::min(std::max(wanted, grown), growth.most), held};
  };
  return retry_while_no_room<T>(budget, std::move(first), std::move(attempt),
                                std::move(next), std::move(give_up));
}

}  // namespace ad
