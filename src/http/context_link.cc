/*
 * Keeps each awaited request's handler under its transfer id, in a table tied to the execution
 * context, until the result is delivered.
 */
#include "http/context_link.h"

#include <utility>

#include "http/curl_engine.h"

namespace ad {

std::shared_ptr<ContextLink> ContextLink::of(
    boost::asio::execution_context& context) {
  return context_owned<ContextLink>(context);
}

bool ContextLink::add(TransferId id,
                      PendingHandler<Budgeted<HttpResponse>> handler,
                      std::weak_ptr<CurlEngine> engine) {
  // Holding the engine weakly keeps this callback from extending its life; if the engine is gone,
  // cancelling is skipped.
  return waiters_.add(id, handler, [engine = std::move(engine), id] {
    if (auto live = engine.lock()) live->cancel(id);
  });
}

void ContextLink::complete(TransferId id, Budgeted<HttpResponse> result) {
  waiters_.deliver(id, std::move(result));
}

}  // namespace ad
