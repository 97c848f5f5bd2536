#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <utility>

#include "async/blocking_pool.h"
#include "async/limiter.h"
#include "async/run_blocking.h"
#include "base/error.h"
#include "memory/budgeted.h"
#include "memory/charge.h"
#include "memory/memory_budget.h"

namespace ad {

/// Work whose input is smaller than kInlineWorkBytes and whose output is
/// known up front and at most kInlineOutputBytes runs on the jobs' thread
/// (run_inline): decoding it costs less than a hand-off to the pool and
/// back. The output bound keeps a small input that expands to megabytes
/// from stalling every other job.
inline constexpr uint64_t kInlineWorkBytes = 64 * 1024;
inline constexpr uint64_t kInlineOutputBytes = 1024 * 1024;

/// Runs blocking work within `budget`: reserves `first` bytes (waiting for
/// room, naming `held`, the bytes of the work's input, which the caller
/// holds meanwhile), then runs `make_work(allowance)` through run_blocking,
/// or through run_inline when it is small (above; `first` 0 means the output
/// is not known). Work that ran out of room part-way gives everything back
/// and runs again (retry_for_room) with the larger of what it wanted and
/// twice the last allowance, up to what the budget leaves beside `held`;
/// work that needs more than the budget fails with the budget's error.
///
/// `make_work(Charge)` returns a callable for run_blocking whose result is a
/// Budgeted<T>. Await on the jobs' executor; the arguments must outlive the
/// call.
template <class T, class MakeWork>
boost::asio::awaitable<Result<T>> run_within_budget(
    MemoryBudget& budget, Limiter& limiter, BlockingPool& pool, uint64_t first,
    uint64_t held, MakeWork make_work) {
  Result<Charge> allowance = co_await budget.reserve(first, held);
  if (!allowance) co_return std::move(allowance).error();
  // Never more than the budget leaves beside what the caller holds: beyond
  // that the work fails on its own, naming the limit.
  const RoomGrowth doubling{
      .factor = 2,
      .most = budget.limit() > held ? budget.limit() - held : budget.limit()};
  auto attempt = [&](Charge allowance) {
    const uint64_t need = allowance.bytes();
    auto work = make_work(std::move(allowance));
    return held < kInlineWorkBytes && need > 0 && need <= kInlineOutputBytes
               ? run_inline(limiter, std::move(work))
               : run_blocking(limiter, pool, std::move(work));
  };
  auto give_up = [](Result<T>, Error error) -> Result<T> { return error; };
  co_return co_await retry_for_room<T>(budget, held, std::move(*allowance),
                                       doubling, std::move(attempt),
                                       std::move(give_up));
}

}  // namespace ad
