#pragma once

#include <boost/asio/execution_context.hpp>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "async/pending_handler.h"
#include "base/thread_annotations.h"

namespace ad {

/// The one `T` of `context`, made on first use and kept by a service
/// registered in the context (the way Asio's own I/O objects tie into it),
/// which calls T::shut_down() as the context shuts down. The context's
/// scheduler is registered before any such service and so shuts down after
/// it: what was posted to the context before shut_down() is destroyed with
/// the context's other work. The `T` is owned by the service and by every
/// holder of the pointer, so a late caller still finds it. Any thread.
template <class T>
std::shared_ptr<T> context_owned(boost::asio::execution_context& context);

/// The handlers of operations that end on other threads, waiting by `Key`
/// in one execution context (its context_owned ContextWaiters) until each
/// is delivered.
///
/// Once the context shuts down (shut_down()), nothing is posted to it: a
/// handler is posted under the mutex, so the context cannot shut down
/// between the check that the handler still waits and the post. Each
/// handler waiting then has its `on_orphan` called, and is destroyed
/// unresumed (for a coroutine, its frame) while the context can still take
/// the posts that the destruction makes.
///
/// Thread-safe: one mutex guards the handlers and whether the context is
/// alive. Callers may hold a lock of their own when they call add() or
/// deliver(), since neither calls out of this class under the mutex but to
/// post; on_orphan hooks run, and handlers are destroyed, without it.
template <class Key, class R>
class ContextWaiters {
 public:
  /// Takes `handler` over and keeps it under `key`, at which no other
  /// handler waits; `on_orphan` is called should the context shut down
  /// before delivery. False when the context is shutting down already:
  /// `handler` stays with the caller then.
  bool add(Key key, PendingHandler<R>& handler, std::function<void()> on_orphan)
      AD_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!alive_) return false;
    waiters_.emplace(std::move(key),
                     Waiter{std::move(handler), std::move(on_orphan)});
    return true;
  }

  /// Posts `result` to the handler waiting under `key` and forgets it;
  /// nothing when none waits there (the context shut down).
  void deliver(const Key& key, R result) AD_EXCLUDES(mu_) {
    typename Map::node_type taken;
    MutexLock lock(mu_);
    auto it = waiters_.find(key);
    if (it == waiters_.end()) return;
    taken = waiters_.extract(it);
    taken.mapped().handler.deliver(std::move(result));
    // `taken`, with its hook, goes after the mutex.
  }

  /// Called once, as the context shuts down (context_owned).
  void shut_down() AD_EXCLUDES(mu_) {
    Map orphans;
    {
      MutexLock lock(mu_);
      alive_ = false;
      orphans.swap(waiters_);
    }
    for (auto& [key, waiter] : orphans) {
      if (waiter.on_orphan) waiter.on_orphan();
    }
    // Destroys the handlers unresumed.
    orphans.clear();
  }

 private:
  struct Waiter {
    PendingHandler<R> handler;
    std::function<void()> on_orphan;
  };
  using Map = std::unordered_map<Key, Waiter>;

  Mutex mu_;
  bool alive_ AD_GUARDED_BY(mu_) = true;
  Map waiters_ AD_GUARDED_BY(mu_);
};

namespace context_detail {

template <class T>
class Service : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit Service(boost::asio::execution_context& context)
      : service(context) {}

  const std::shared_ptr<T> owned = std::make_shared<T>();

 private:
  void shutdown() override { owned->shut_down(); }
};

}  // namespace context_detail

template <class T>
std::shared_ptr<T> context_owned(boost::asio::execution_context& context) {
  return boost::asio::use_service<context_detail::Service<T>>(context).owned;
}

}  // namespace ad
