#pragma once

#include <boost/asio/execution_context.hpp>
#include <memory>
#include <unordered_map>

#include "async/pending_handler.h"
#include "base/thread_annotations.h"
#include "http/transfer.h"

namespace ad {

class CurlEngine;

/// The tie between one execution context and the requests that coroutines
/// running in it await: their handlers, by transfer, until each result is
/// handed over. A service registered in the context (the way Asio's own I/O
/// objects tie into it) shuts the link down with the context: from then on
/// nothing is posted to it, the pending transfers are cancelled, and their
/// coroutines are destroyed unresumed.
///
/// Owned by that service and by every started transfer (Transfer::link), so
/// a transfer that outlives the context still finds it (shut down).
/// Thread-safe: one mutex guards the handlers and whether the context is
/// alive; a handler is posted under it, so the context cannot shut down
/// between the check and the post.
class ContextLink {
 public:
  /// The link of `context`, made and registered on first use. Any thread.
  static std::shared_ptr<ContextLink> of(
      boost::asio::execution_context& context);

  /// Keeps `handler` for transfer `id` of `engine`, which is told to cancel
  /// the transfer should the context shut down first. False, with `handler`
  /// destroyed, when the context is shutting down already. Any thread.
  bool add(TransferId id, PendingHandler<Budgeted<HttpResponse>> handler,
           std::weak_ptr<CurlEngine> engine) AD_EXCLUDES(mu_);

  /// Posts `result` to the handler of transfer `id`, unless the context
  /// shut down (its handler is gone then). Any thread.
  void complete(TransferId id, Budgeted<HttpResponse> result) AD_EXCLUDES(mu_);

 private:
  friend class ContextLinkService;

  struct Waiter {
    PendingHandler<Budgeted<HttpResponse>> handler;
    std::weak_ptr<CurlEngine> engine;
  };

  // Called once, by the service, as the context shuts down.
  void shut_down() AD_EXCLUDES(mu_);

  Mutex mu_;
  bool alive_ AD_GUARDED_BY(mu_) = true;
  std::unordered_map<TransferId, Waiter> waiters_ AD_GUARDED_BY(mu_);
};

}  // namespace ad
