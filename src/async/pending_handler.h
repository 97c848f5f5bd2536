#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <type_traits>
#include <utility>

namespace ad {

/// The completion handler of an operation that ends on another thread.
///
/// Holds the handler with a tracked executor, so the handler's io_context
/// keeps running while the operation is pending. `deliver` posts the handler
/// with its result to that executor, never running it inline; it may be
/// called from any thread, at most once, and the owner makes sure of that.
template <class Handler>
class PendingHandler {
 public:
  explicit PendingHandler(Handler handler)
      : handler_(std::move(handler)),
        executor_(boost::asio::prefer(
            boost::asio::get_associated_executor(handler_),
            boost::asio::execution::outstanding_work.tracked)) {}

  template <class R>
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
  Handler handler_;
  std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>
      executor_;
};

}  // namespace ad
