#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "async/blocking_pool.h"
#include "async/limiter.h"
#include "async/pending_handler.h"
#include "base/error.h"

namespace ad {

namespace run_blocking_detail {

/// "blocking task failed: {what}".
Error task_failed(std::string_view what);
/// Hands `task` to `pool`; "blocking pool refused the task: {what}" when
/// submit throws.
Status submit(BlockingPool& pool, std::function<void()> task);
/// "blocking task abandoned": the awaiting coroutine was cancelled.
Error abandoned();

// Runs `work` once, turning an escaping exception into task_failed, and
// destroys it (its inputs) before returning.
template <class R, class Work>
R invoke(Work work) {
  try {
    return std::move(work)();
  } catch (const std::exception& e) {
    return task_failed(e.what());
  } catch (...) {
    return task_failed("unknown exception");
  }
}

// One run_blocking call, shared by the pool task (strong) and the awaiting
// coroutine's cancellation slot (weak). The result goes to whichever of
// "work ended" and "coroutine cancelled" happens first; the other is a no-op.
template <class Work, class R>
class Operation {
 public:
  Operation(PendingHandler<R> handler, Permit permit, Work work)
      : handler_(std::move(handler)),
        permit_(std::move(permit)),
        work_(std::move(work)) {}

  // Ties a new operation to the coroutine's cancellation and hands it to
  // `pool`.
  static void start(BlockingPool& pool, PendingHandler<R> handler,
                    Permit permit, Work work) {
    auto op = std::make_shared<Operation>(std::move(handler), std::move(permit),
                                          std::move(work));
    op->handler_.on_cancel([weak = std::weak_ptr<Operation>(op)](
                               boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto live = weak.lock()) live->finish(abandoned());
    });
    // std::function must be copyable: the move-only state rides in `op`.
    Status submitted = submit(pool, [op] { op->run(); });
    if (!submitted.ok()) op->refused(std::move(submitted).error());
  }

  // The pool dropped the task without running it.
  ~Operation() {
    permit_.release();
    finish(task_failed("dropped before it ran"));
  }

  // On the blocking thread: run the work, free its inputs, give the permit
  // back, then deliver.
  void run() {
    R result = invoke<R>(std::move(*work_));
    work_.reset();
    permit_.release();
    finish(std::move(result));
  }

  void refused(Error error) {
    work_.reset();
    permit_.release();
    finish(std::move(error));
  }

  void finish(R result) {
    if (done_.exchange(true)) return;
    handler_.deliver(std::move(result));
  }

 private:
  PendingHandler<R> handler_;
  Permit permit_;
  std::optional<Work> work_;
  std::atomic<bool> done_{false};
};

template <class R, class Work>
auto async_run(BlockingPool& pool, Permit permit, Work work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(R)>(
      [&pool, permit = std::move(permit),
       work = std::move(work)](auto handler) mutable {
        Operation<Work, R>::start(pool, PendingHandler<R>(std::move(handler)),
                                  std::move(permit), std::move(work));
      },
      boost::asio::use_awaitable);
}

}  // namespace run_blocking_detail

/// Runs `work` on `pool` while holding one permit of `limiter`, and resolves
/// to the work's own result, value or error, unchanged.
///
/// `work` is a callable (it may be move-only) returning some Result<T>; it
/// owns all its inputs, runs exactly once on a pool thread, and is destroyed
/// there once it has run, so its inputs never come back to the caller's
/// thread. The permit is taken before the work is queued and given back on
/// the pool thread as soon as the work ends, before the result is posted
/// back to the awaiting coroutine's executor.
///
/// Fails with the limiter's error when no permit is granted (closed, or the
/// wait cancelled); with "blocking task failed: {what}" when the work throws
/// or the pool drops it unrun; with "blocking pool refused the task: {what}"
/// when the pool cannot take it. Cancelling the awaiting coroutine after the
/// work was queued resolves to "blocking task abandoned" at once; the work
/// still runs to its end, gives its permit back, and its result is dropped.
///
/// Await from a coroutine on the limiter's executor. `limiter` and `pool`
/// must outlive the call; the coroutine's io_context must outlive the work
/// (join the pool first).
///
/// Build `work` into a named variable and move it in, never as a temporary
/// inside the co_await expression: g++ 12 can destroy such temporaries
/// twice. The same holds for whatever any co_await in this code awaits.
template <class Work, class R = std::invoke_result_t<Work&&>>
requires std::is_constructible_v<R, Error> boost::asio::awaitable<R>
run_blocking(Limiter& limiter, BlockingPool& pool, Work work) {
  Result<Permit> permit = co_await limiter.acquire();
  if (!permit.ok()) co_return std::move(permit).error();
  co_return co_await run_blocking_detail::async_run<R>(pool, std::move(*permit),
                                                       std::move(work));
}

/// As run_blocking, but runs `work` on the awaiting coroutine's own thread
/// once the permit is granted: for work too small to pay for a hand-off to
/// the pool and back. The permit comes from the same limiter, in the same
/// order; when one is free (so nobody waits) it is taken without
/// suspending, and nothing is posted at all. The permit is given back, and
/// `work` with its inputs destroyed, as soon as the work ends.
///
/// Fails with the limiter's error when no permit is granted, and with
/// "blocking task failed: {what}" when the work throws. The work runs to
/// its end without the coroutine suspending, so a cancellation that comes
/// meanwhile is seen at the coroutine's next suspension; one that came
/// before is seen by the limiter's wait, as with run_blocking.
///
/// Await from a coroutine on the limiter's executor; `limiter` must outlive
/// the call. Build `work` into a named variable, as for run_blocking.
template <class Work, class R = std::invoke_result_t<Work&&>>
requires std::is_constructible_v<R, Error> boost::asio::awaitable<R> run_inline(
    Limiter& limiter, Work work) {
  const auto cancel = co_await boost::asio::this_coro::cancellation_state;
  Permit permit;
  if (cancel.cancelled() == boost::asio::cancellation_type::none) {
    permit = limiter.try_acquire();
  }
  if (!permit) {
    Result<Permit> granted = co_await limiter.acquire();
    if (!granted.ok()) co_return std::move(granted).error();
    permit = std::move(*granted);
  }
  R result = run_blocking_detail::invoke<R>(std::move(work));
  permit.release();
  co_return result;
}

}  // namespace ad
