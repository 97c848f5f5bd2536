#include "http/context_link.h"

#include <utility>

#include "http/curl_engine.h"

namespace ad {

// Registered in every execution context that awaited a request; its
// shutdown (the context going away) shuts the context's link down.
class ContextLinkService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ContextLinkService(boost::asio::execution_context& context)
      : service(context) {}

  const std::shared_ptr<ContextLink>& link() const { return link_; }

 private:
  void shutdown() override { link_->shut_down(); }

  std::shared_ptr<ContextLink> link_ = std::make_shared<ContextLink>();
};

std::shared_ptr<ContextLink> ContextLink::of(
    boost::asio::execution_context& context) {
  return boost::asio::use_service<ContextLinkService>(context).link();
}

bool ContextLink::add(TransferId id,
                      PendingHandler<Budgeted<HttpResponse>> handler,
                      std::weak_ptr<CurlEngine> engine) {
  MutexLock lock(mu_);
  if (!alive_) return false;
  waiters_.emplace(id, Waiter{std::move(handler), std::move(engine)});
  return true;
}

void ContextLink::complete(TransferId id, Budgeted<HttpResponse> result) {
  MutexLock lock(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  Waiter waiter = std::move(it->second);
  waiters_.erase(it);
  if (alive_) waiter.handler.deliver(std::move(result));
}

void ContextLink::shut_down() {
  std::unordered_map<TransferId, Waiter> orphans;
  {
    MutexLock lock(mu_);
    alive_ = false;
    orphans.swap(waiters_);
  }
  for (auto& [transfer, waiter] : orphans) {
    if (auto engine = waiter.engine.lock()) engine->cancel(transfer);
  }
  // Destroys the coroutines waiting in this context, unresumed, while the
  // context can still take the posts that their destruction makes.
  orphans.clear();
}

}  // namespace ad
