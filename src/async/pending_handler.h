#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <type_traits>
#include <utility>

namespace ad {

/// The completion handler of an operation that ends on another thread,
/// which resumes it with an `R`.
///
/// Takes any handler whose executor converts to an any_io_executor (an
/// awaiting coroutine's) and erases its type with
/// boost::asio::any_completion_handler, so that one container holds the
/// waiters of every caller. Keeps the handler's executor with tracked work,
/// so its io_context keeps running while the operation is pending.
///
/// Threads: made, and on_cancel called, on the thread that starts the
/// operation; then `deliver` may be called from any thread, at most once
/// (the owner makes sure of that). Destroying a PendingHandler that was not
/// delivered destroys the handler unresumed (for a coroutine, its frame).
///
/// Move-only and not assignable: any_completion_handler's move assignment
/// in Boost 1.81 wraps the handler in itself until the stack runs out.
template <class R>
class PendingHandler {
 public:
  template <class Handler>
  requires(
      !std::is_same_v<std::decay_t<Handler>,
                      PendingHandler>) explicit PendingHandler(Handler handler)
      : executor_(boost::asio::prefer(
            boost::asio::get_associated_executor(handler),
            boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  PendingHandler(PendingHandler&&) noexcept = default;
  PendingHandler& operator=(PendingHandler&&) = delete;

  /// The execution context of the handler's executor.
  boost::asio::execution_context& context() const {
    return boost::asio::query(executor_, boost::asio::execution::context);
  }

  /// Puts `cancel`, a callable taking a boost::asio::cancellation_type, in
  /// the handler's cancellation slot, when the handler has one; it is
  /// cleared before the handler runs. Call before `deliver`.
  template <class Cancel>
  void on_cancel(Cancel cancel) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.assign(std::move(cancel));
  }

  /// Posts the handler with `result` to its executor, never running it
  /// inline.
  void deliver(R result) {
    // The posted handler now counts as the work the tracked executor held.
    auto executor = std::move(executor_);
    boost::asio::post(executor, [handler = std::move(handler_),
                                 result = std::move(result)]() mutable {
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(result));
    });
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::any_completion_handler<void(R)> handler_;
};

}  // namespace ad
