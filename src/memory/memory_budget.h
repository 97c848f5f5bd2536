#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "async/queued_waiter.h"
#include "base/error.h"
#include "memory/charge.h"

namespace ad {

/// Names the environment variable that sets the memory budget in bytes.
inline constexpr const char* kMemoryBudgetVar = "VELMARIK_MEMORY_BUDGET";

/// The budget of a run that sets none: half of what the process may use,
/// the least of physical memory, the cgroup's memory limit (v2 or v1) and
/// the address space and data limits; at least 1. Reads /sys files; call at
/// start-up.
uint64_t default_memory_budget();

/// The error of a holder of `total` bytes that can never fit a budget of
/// `limit` bytes: "{total} bytes exceed the memory budget of {limit} bytes
/// (VELMARIK_MEMORY_BUDGET)". What the budget says when asked for too much,
/// and what a producer that never holds its output whole (a stream) says when
/// that output outgrows the budget. Pure; any thread.
Error exceeds_memory_budget(uint64_t total, uint64_t limit);

namespace budget_detail {

/// A coroutine waiting for `bytes` of room while it holds `held`.
struct Waiter : QueuedWaiter<Result<Charge>, Waiter> {
  Waiter(uint64_t bytes, uint64_t held) : bytes(bytes), held(held) {}
  const uint64_t bytes;
  const uint64_t held;
};

}  // namespace budget_detail

/// The one ceiling on the bytes that a run's jobs hold: bodies, documents,
/// link-service answers. Holders take Charges from it, up front where a size
/// is known and step by step where it is not (Charge::grow_to).
///
/// reserve() waits, first come first served, until the bytes fit. A job
/// that holds bytes while it waits names them (`held`), so the budget can
/// tell when every byte in use belongs to a waiter: nothing would ever come
/// back then, so a later waiter that fits goes first, and when none fits the
/// one that asks for the most is failed so that the others go on. Holders that
/// are not waiting always end by giving their bytes back or by waiting, so no
/// wait lasts forever.
///
/// Thread-safe: one mutex guards the count and the queue. A waiter is
/// resumed by posting to its own executor, never inline. Charges keep the
/// budget's state alive and may outlive the MemoryBudget object. Close or
/// destroy it before the io_context of its waiters goes away.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit);
  /// Closes the budget.
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  uint64_t limit() const;
  /// Bytes held now. Any thread; for checks and tests.
  uint64_t used() const;
  /// The most bytes held at once so far. Any thread; for checks and tests.
  uint64_t peak() const;

  /// A Charge of `bytes` taken now when they fit, ahead of any waiter (see
  /// Charge::grow_to for the errors and wanted()).
  Result<Charge> try_take(uint64_t bytes);

  /// Resolves to a Charge of `bytes` once they fit and every earlier waiter
  /// was served. `held`: bytes the caller holds against this budget and
  /// keeps while it waits. Fails at once with "{n} bytes exceed the memory
  /// budget of {limit} bytes (VELMARIK_MEMORY_BUDGET)" when `bytes`, or
  /// `bytes` and `held` together (n), can never fit; with "no room for
  /// {bytes} more bytes while waiting jobs hold the rest of the memory
  /// budget of {limit} bytes (VELMARIK_MEMORY_BUDGET)" when this waiter is
  /// the one given up to end a standstill; "memory budget closed" after
  /// close(); "memory budget wait cancelled" when the awaiting coroutine is
  /// cancelled.
  boost::asio::awaitable<Result<Charge>> reserve(uint64_t bytes, uint64_t held);

  /// Fails every current and later waiter. Charges stay valid. Any thread.
  void close();

 private:
  // The state as its waiters see it.
  std::shared_ptr<Waitable<budget_detail::Waiter>> waitable() const;

  std::shared_ptr<budget_detail::State> state_;
};

inline boost::asio::awaitable<Result<Charge>> MemoryBudget::reserve(
    uint64_t bytes, uint64_t held) {
  return await_queued<Result<Charge>, budget_detail::Waiter>(waitable(), bytes,
                                                             held);
}

}  // namespace ad
