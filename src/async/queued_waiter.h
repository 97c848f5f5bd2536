#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <memory>
#include <optional>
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
  /// Resumes the waiter with `result` by posting to its executor.
  void complete(R result) { handler_->deliver(std::move(result)); }

  /// Set once, by await_queued, before the waiter is queued.
  void set_handler(PendingHandler<R> handler) {
    handler_.emplace(std::move(handler));
  }

 private:
  friend class WaitQueue<Self>;
  std::optional<PendingHandler<R>> handler_;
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

/// Awaits an `R` from `resource`: makes a `Base` waiter (built from `args`)
/// around the coroutine's handler, ties it to the coroutine's cancellation
/// slot (which takes the waiter out of the queue through the resource's
/// `cancel`), and hands it to the resource, which completes it now or
/// queues it.
template <class R, class Base, class... Args>
boost::asio::awaitable<R> await_queued(std::shared_ptr<Waitable<Base>> resource,
                                       Args... args) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(R)>(
      [resource = std::move(resource), args...](auto handler) {
        PendingHandler<R> pending(std::move(handler));
        auto waiter = std::make_shared<Base>(args...);
        pending.on_cancel(
            [weak_resource = std::weak_ptr<Waitable<Base>>(resource),
             weak_waiter = std::weak_ptr<Base>(waiter)](
                boost::asio::cancellation_type type) {
              if (type == boost::asio::cancellation_type::none) return;
              auto live_resource = weak_resource.lock();
              auto live_waiter = weak_waiter.lock();
              if (live_resource && live_waiter) {
                live_resource->cancel(*live_waiter);
              }
            });
        waiter->set_handler(std::move(pending));
        resource->enqueue(std::move(waiter));
      },
      boost::asio::use_awaitable);
}

}  // namespace ad
