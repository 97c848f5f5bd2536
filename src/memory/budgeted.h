#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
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

/// How retry_for_room sizes the next allowance after an attempt that found
/// no room: at least what the attempt wanted and `factor` times the last
/// allowance, at most `most`.
struct RoomGrowth {
  uint64_t factor = 1;
  /// An attempt that found no room with this much ends the retries with its
  /// own result.
  uint64_t most = UINT64_MAX;
};

/// Runs `attempt(Charge allowance)`, an awaitable of a Budgeted<T>, first
/// with `first`; while an attempt stops for want of room, waits for a larger
/// allowance (MemoryBudget::reserve, naming `held`, the bytes the caller
/// holds meanwhile; sized by `growth`) and runs it again. Resolves to the
/// result of the last attempt, or, when the wait for room fails (see
/// MemoryBudget::reserve for its errors), to `give_up(result, error)` of
/// that attempt's result and the wait's error.
///
/// An attempt that finds no room should give back what it holds before it
/// ends: its result is kept while the next allowance is awaited. Await on
/// the jobs' executor; `budget` must outlive the call.
template <class T, class Attempt, class GiveUp>
boost::asio::awaitable<Result<T>> retry_for_room(MemoryBudget& budget,
                                                 uint64_t held, Charge first,
                                                 RoomGrowth growth,
                                                 Attempt attempt,
                                                 GiveUp give_up) {
  Charge allowance = std::move(first);
  for (;;) {
    const uint64_t given = allowance.bytes();
    // Named, not a temporary of the co_await: see async/run_blocking.h.
    boost::asio::awaitable<Budgeted<T>> run = attempt(std::move(allowance));
    Budgeted<T> done = co_await std::move(run);
    if (done.wanted == 0 || given >= growth.most) {
      co_return std::move(done.result);
    }
    const uint64_t grown =
        given > UINT64_MAX / growth.factor ? UINT64_MAX : given * growth.factor;
    const uint64_t need = std::min(std::max(done.wanted, grown), growth.most);
    Result<Charge> room = co_await budget.reserve(need, held);
    if (!room.ok()) {
      co_return give_up(std::move(done.result), std::move(room).error());
    }
    allowance = std::move(*room);
  }
}

}  // namespace ad
