#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <memory>
#include <utility>

#include "async/pending_handler.h"

namespace ad {

template <class W>
class WaitQueue;

/// A coroutine waiting in the WaitQueue of a shared resource (a limiter's
/// permits, the memory budget's room) for an `R`; `Self` is the resource's
/// waiter type, derived from this one, which its queue holds. The resource
/// completes each waiter at most once, without its mutex held, from any
/// thread.
template <class R, class Self>
class QueuedWaiter {
 public:
  virtual ~QueuedWaiter() = default;
  /// Resumes the waiter with `result` by posting to its executor.
  virtual void complete(R result) = 0;

 private:
  friend class WaitQueue<Self>;
  // Kept by the queue, under the resource's mutex.
  bool queued_ = false;
  typename std::list<std::shared_ptr<Self>>::iterator position_;
};

/// A shared resource as the coroutines waiting for it see it. The resource's
/// state implements it in the resource's source file, so that neither its
/// queue nor its count shows in the resource's header.
template <class Waiter>
class Waitable {
 public:
  /// Completes `waiter` now or queues it.
  virtual void enqueue(std::shared_ptr<Waiter> waiter) = 0;
  /// Takes `waiter` out of the queue and fails it, unless it left already.
  virtual void cancel(Waiter& waiter) = 0;

 protected:
  ~Waitable() = default;
};

namespace queued_waiter_detail {

template <class Base, class R, class Handler>
class WaiterFor final : public Base {
 public:
  template <class... Args>
  explicit WaiterFor(Handler handler, Args&&... args)
      : Base(std::forward<Args>(args)...), pending_(std::move(handler)) {}
  void complete(R result) override { pending_.deliver(std::move(result)); }

 private:
  PendingHandler<Handler> pending_;
};

// Lives in the awaiting coroutine's cancellation slot; takes the waiter out
// of the resource's queue.
template <class Base>
class CancelWait {
 public:
  CancelWait(std::weak_ptr<Waitable<Base>> resource, std::weak_ptr<Base> waiter)
      : resource_(std::move(resource)), waiter_(std::move(waiter)) {}
  void operator()(boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::none) return;
    auto resource = resource_.lock();
    auto waiter = waiter_.lock();
    if (resource && waiter) resource->cancel(*waiter);
  }

 private:
  std::weak_ptr<Waitable<Base>> resource_;
  std::weak_ptr<Base> waiter_;
};

}  // namespace queued_waiter_detail

/// Awaits an `R` from `resource`: makes a `Base` waiter (built from `args`)
/// around the coroutine's handler, ties it to the coroutine's cancellation
/// slot, and hands it to the resource, which completes it now or queues it.
template <class R, class Base, class... Args>
boost::asio::awaitable<R> await_queued(std::shared_ptr<Waitable<Base>> resource,
                                       Args... args) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(R)>(
      [resource = std::move(resource), args...](auto handler) {
        using Handler = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto waiter =
            std::make_shared<queued_waiter_detail::WaiterFor<Base, R, Handler>>(
                std::move(handler), args...);
        if (slot.is_connected()) {
          slot.template emplace<queued_waiter_detail::CancelWait<Base>>(
              resource, waiter);
        }
        resource->enqueue(std::move(waiter));
      },
      boost::asio::use_awaitable);
}

}  // namespace ad
