#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "async/blocking_pool.h"
#include "async/limiter.h"
#include "async/run_blocking.h"
#include "base/error.h"
#include "memory/charge.h"
#include "memory/memory_budget.h"

namespace ad {

/// What blocking work that draws on the memory budget hands back: its
/// result, and when it stopped because the budget had no room at that
/// moment, the bytes it wanted (the work may start over once they fit).
template <class T>
struct Budgeted {
  Budgeted(Error error) : result(std::move(error)) {}
  Budgeted(Result<T> r, const Charge& allowance)
      : result(std::move(r)), wanted(result.ok() ? 0 : allowance.wanted()) {}

  Result<T> result;
  uint64_t wanted = 0;
};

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
/// and runs again with the larger of what it wanted and twice the last
/// allowance, up to what the budget leaves beside `held`; work that needs
/// more than the budget fails with the budget's error.
///
/// `make_work(Charge)` returns a callable for run_blocking whose result is a
/// Budgeted<T>. Await on the jobs' executor; the arguments must outlive the
/// call.
template <class T, class MakeWork>
boost::asio::awaitable<Result<T>> run_within_budget(
    MemoryBudget& budget, Limiter& limiter, BlockingPool& pool, uint64_t first,
    uint64_t held, MakeWork make_work) {
  // Never more than the budget leaves beside what the caller holds: beyond
  // that the work fails on its own, naming the limit.
  const uint64_t most =
      budget.limit() > held ? budget.limit() - held : budget.limit();
  uint64_t need = first;
  for (;;) {
    Result<Charge> allowance = co_await budget.reserve(need, held);
    if (!allowance) co_return std::move(allowance).error();
    // Named, not a temporary of the co_await: see async/run_blocking.h.
    auto work = make_work(std::move(*allowance));
    std::optional<Budgeted<T>> done;
    if (held < kInlineWorkBytes && need > 0 && need <= kInlineOutputBytes) {
      done.emplace(co_await run_inline(limiter, std::move(work)));
    } else {
      done.emplace(co_await run_blocking(limiter, pool, std::move(work)));
    }
    if (done->wanted == 0 || need >= most) co_return std::move(done->result);
    const uint64_t doubled = need > UINT64_MAX / 2 ? UINT64_MAX : need * 2;
    need = std::min(std::max(done->wanted, doubled), most);
  }
}

}  // namespace ad
