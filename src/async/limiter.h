#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "async/queued_waiter.h"
#include "base/error.h"

namespace ad {

namespace limiter_detail {
struct State;
struct Waiter;
}  // namespace limiter_detail

/// One permit of a Limiter, given back when the Permit is released or
/// destroyed, on whatever thread that happens. Move-only; an empty
/// (default-made or moved-from) Permit gives nothing back. Keeps the
/// limiter's state alive, so it may outlive the Limiter object.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
  Permit& operator=(Permit&& other) noexcept;
  ~Permit() { release(); }

  /// Gives the permit back now; later calls do nothing.
  void release();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend struct limiter_detail::State;
  explicit Permit(std::shared_ptr<limiter_detail::State> state)
      : state_(std::move(state)) {}

  std::shared_ptr<limiter_detail::State> state_;
};

/// A fair counting semaphore for coroutines: permits go to waiters strictly
/// in the order in which they asked.
///
/// `acquire` is awaited on the coroutines' executor (the jobs' thread); a
/// Permit may be given back from any thread (blocking work gives its permit
/// back where it ran). One mutex guards the count and the queue of waiters;
/// a waiter is resumed by posting to its own executor, never inline, so
/// giving a permit back never runs a coroutine on the releasing thread.
///
/// The executors of the waiting coroutines must outlive their waits: destroy
/// or close the Limiter before the io_context it serves.
class Limiter {
 public:
  /// Up to 2^64 - 1 permits. `name` names the limiter in its failures, as
  /// its user calls it.
  explicit Limiter(uint64_t permits, std::string name = "limiter");
  /// Closes the limiter; outstanding Permits stay valid.
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  /// Resolves to one permit once every earlier waiter has had one. Fails
  /// with "{name} closed" once close() has run, and with "{name} wait
  /// cancelled" when the awaiting coroutine is cancelled while it waits;
  /// either way it holds no permit. A permit granted to a coroutine that is
  /// destroyed before it resumes is given back.
  boost::asio::awaitable<Result<Permit>> acquire();

  /// A permit now when one is free (so nobody waits), else an empty Permit,
  /// as also once close() has run. Never waits, never posts. Any thread.
  Permit try_acquire();

  /// Fails every current waiter and every later acquire. Permits already
  /// granted stay valid and may still be given back. Any thread.
  void close();

  /// Permits not held by anyone. Any thread; for checks and tests.
  uint64_t available() const;

 private:
  // The state as its waiters see it.
  std::shared_ptr<Waitable<limiter_detail::Waiter>> waitable() const;

  std::shared_ptr<limiter_detail::State> state_;
};

namespace limiter_detail {

/// A coroutine waiting for a permit.
struct Waiter : QueuedWaiter<Result<Permit>, Waiter> {};

}  // namespace limiter_detail

inline boost::asio::awaitable<Result<Permit>> Limiter::acquire() {
  return await_queued<Result<Permit>, limiter_detail::Waiter>(waitable());
}

}  // namespace ad
