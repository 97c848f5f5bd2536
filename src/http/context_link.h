#pragma once

#include <boost/asio/execution_context.hpp>
#include <memory>

#include "async/context_waiters.h"
#include "async/pending_handler.h"
#include "http/transfer.h"

namespace ad {

class CurlEngine;

/// The tie between one execution context and the requests that coroutines
/// running in it await: their handlers, by transfer, until each result is
/// handed over (ContextWaiters). Once the context shuts down, nothing is
/// posted to it, the pending transfers are cancelled, and their coroutines
/// are destroyed unresumed.
///
/// Owned by the context (context_owned) and by every started transfer
/// (Transfer::link), so a transfer that outlives the context still finds it
/// (shut down). Thread-safe, as ContextWaiters.
class ContextLink {
 public:
  /// The link of `context`, made and registered on first use. Any thread.
  static std::shared_ptr<ContextLink> of(
      boost::asio::execution_context& context);

  /// Keeps `handler` for transfer `id` of `engine`, which is told to cancel
  /// the transfer should the context shut down first. False, with `handler`
  /// destroyed, when the context is shutting down already. Any thread.
  bool add(TransferId id, PendingHandler<Budgeted<HttpResponse>> handler,
           std::weak_ptr<CurlEngine> engine);

  /// Posts `result` to the handler of transfer `id`, unless the context
  /// shut down (its handler is gone then). Any thread.
  void complete(TransferId id, Budgeted<HttpResponse> result);

  /// Called by the context as it shuts down (context_owned).
  void shut_down() { waiters_.shut_down(); }

 private:
  ContextWaiters<TransferId, Budgeted<HttpResponse>> waiters_;
};

}  // namespace ad
