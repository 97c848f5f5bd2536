#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"

namespace ad {

namespace budget_detail {
struct State;
}  // namespace budget_detail

/// Bytes held against a MemoryBudget, given back when the Charge shrinks or
/// is destroyed, on whatever thread that happens.
///
/// A default-made Charge belongs to no budget: it grows without limit and
/// accounts nothing (tools and tests that need no ceiling). Move-only; a
/// moved-from Charge holds nothing. Not synchronised: one owner at a time
/// (the budget behind it is synchronised).
class Charge {
 public:
  Charge() = default;
  Charge(Charge&& other) noexcept;
  Charge& operator=(Charge&& other) noexcept;
  ~Charge() { shrink_to(0); }

  uint64_t bytes() const { return bytes_; }
  /// The budget's limit; UINT64_MAX when this Charge belongs to no budget.
  uint64_t limit() const;

  /// Makes this Charge hold at least `total` bytes, taking the difference
  /// from the budget when it fits now, ahead of any coroutine waiting for
  /// room (a holder that grows in steps must not wait behind the jobs that
  /// wait for it). Fails with "{total} bytes exceed the memory budget of
  /// {limit} bytes (VELMARIK_MEMORY_BUDGET)" when `total` can never fit, or
  /// with "no room for {total} bytes in the memory budget of {limit} bytes"
  /// when it does not fit now; then wanted() is `total`.
  Status grow_to(uint64_t total);

  /// Gives back what is held beyond `total`.
  void shrink_to(uint64_t total);

  /// Takes over the bytes of `other`, which belongs to the same budget
  /// (room reserved for a holder that waited for it), and clears wanted().
  void merge(Charge other);

  /// Moves `n` of this Charge's bytes into a new Charge of the same budget.
  /// Precondition: n <= bytes().
  Charge split(uint64_t n);

  /// The total that the last failed grow_to found no room for now, else 0
  /// (until the next grow_to or merge): waiting for room, then starting
  /// over or merging it in, is the way on (Budgeted and
  /// retry_while_no_room, memory/budgeted.h).
  uint64_t wanted() const { return wanted_; }

 private:
  friend struct budget_detail::State;
  Charge(std::shared_ptr<budget_detail::State> state, uint64_t bytes)
      : state_(std::move(state)), bytes_(bytes) {}

  std::shared_ptr<budget_detail::State> state_;
  uint64_t bytes_ = 0;
  uint64_t wanted_ = 0;
};

}  // namespace ad
