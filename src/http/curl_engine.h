#pragma once

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "async/pending_handler.h"
#include "async/rate_gate.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "http/curl_http_client.h"
#include "http/easy_pool.h"
#include "http/easy_setup.h"
#include "http/transfer.h"
#include "http/transfer_pacer.h"
#include "http/trust_store.h"
#include "memory/charge.h"
#include "memory/memory_budget.h"

namespace ad {

/// The network thread as a capability, so that the analysis checks that
/// its own state is touched only by code that runs on it: the thread holds
/// it for its whole life.
class AD_CAPABILITY("role") ThreadRole {
 public:
  void enter() AD_ACQUIRE() {}
  void leave() AD_RELEASE() {}
};

/// The HTTP client's engine: one libcurl multi handle (the connection pool
/// and DNS cache; TLS sessions through a share handle) driven by one
/// network thread, which alone touches a transfer's easy handle between
/// submission and completion.
///
/// Takes transfers prepared on the caller's thread (`prepare`) and started
/// with the handler of the coroutine that awaits them (`start`); hands each
/// result to that handler through its context's link (http/context_link.h),
/// which posts it to the coroutine's executor, so that executor's thread
/// never waits on the network.
///
/// Owns the multi and share handles, the network thread, every started
/// transfer until it finishes, the idle easy handles, the trusted roots and
/// the settings of the run. Shared (shared_ptr) by the client and by
/// whatever cancels transfers through a weak_ptr (cancellation slots,
/// context links).
///
/// Transfers end with libcurl's error text, "request cancelled" or "HTTP
/// client shut down before the request finished" when no final head
/// arrived (see Transfer::result for the rest).
///
/// Threads: every public function may be called from any thread but the
/// network thread (which runs only this class's code and libcurl's
/// callbacks, accept_head among them). The submission and cancellation
/// queues are guarded by a mutex and reach the network thread through
/// curl_multi_wakeup.
///
/// Under a byte cap the network thread's loop paces the bodies: a transfer
/// whose bytes the cap has no room for is paused by its write callback and
/// resumed by the loop once it has (http/transfer_pacer.h), since only that
/// thread may call curl_easy_pause on an active handle; the loop's poll
/// waits no longer than until the next paused transfer is due. The request
/// gate (a rate cap on request starts) is the engine's, but the sending
/// coroutine passes it before `start`, so that no request waits on the
/// network thread.
///
/// A streamed body (http/body_channel.h) is paused the same way by its
/// write callback while the reader's window is full; the reader's side asks
/// for it to go on through `resume`, a third queue beside submission and
/// cancellation. A transfer has one pause at a time, owned by whichever of
/// the stream and the pacer refused its bytes last: the write callback asks
/// the stream first, so bytes the pacer counted are always taken, and a
/// transfer resumed by one of them that the other still refuses is paused
/// again, now owned by that other. Once its response was handed over, a
/// streamed transfer ends by giving its stream the verdict that the
/// response's `body_status` would have held; its context link hears no
/// more of it.
class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  /// Builds the trusted root store (the embedded roots plus the extra
  /// roots' file, when given) and starts the network thread. Fails when the
  /// extra file cannot be used (the message starts with the setting that
  /// named it), or when libcurl or the thread cannot be set up.
  static Result<std::shared_ptr<CurlEngine>> create(
      const HttpClientConfig& config);

  /// Stops the network thread (see shutdown), then frees the handles.
  ~CurlEngine();
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  /// The budget that holds the bodies, or null.
  const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }
  /// What each request passes before it starts, or null.
  const std::shared_ptr<RateGate>& request_gate() const {
    return request_gate_;
  }

  /// Counts a request sent, and whether an answer throttled the run, for
  /// counts(). Any thread.
  void count_sent() { sent_.fetch_add(1, std::memory_order_relaxed); }
  void count_throttled() { throttled_.fetch_add(1, std::memory_order_relaxed); }
  RequestCounts counts() const {
    return {sent_.load(std::memory_order_relaxed),
            throttled_.load(std::memory_order_relaxed)};
  }

  /// A transfer for `request` (prepare_transfer) whose body draws on
  /// `allowance`.
  Result<std::unique_ptr<Transfer>> prepare(HttpRequest request,
                                            Charge allowance);

  /// Ties `transfer` to `handler` (its cancellation slot cancels the
  /// transfer) and hands it to the network thread. A transfer started on a
  /// context that is shutting down is dropped, and its handler destroyed.
  void start(std::unique_ptr<Transfer> transfer,
             PendingHandler<Budgeted<HttpResponse>> handler) AD_EXCLUDES(mu_);

  /// Asks the network thread to end transfer `id` with "request cancelled"
  /// if it is still active.
  void cancel(TransferId id) AD_EXCLUDES(mu_);

  /// Asks the network thread to resume transfer `id` if it is still active
  /// (curl_easy_pause with CURLPAUSE_CONT).
  void resume(TransferId id) AD_EXCLUDES(mu_);

  /// Ends every transfer with "HTTP client shut down before the request
  /// finished" and joins the network thread. Idempotent.
  void shutdown() AD_EXCLUDES(mu_);

 private:
  struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };
  struct ShareCleanup {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
  };

  CurlEngine() = default;
  Status init(const HttpClientConfig& config);

  // The network thread's loop.
  void run() AD_EXCLUDES(mu_);
  // Puts `transfer` into the multi handle.
  void add(std::unique_ptr<Transfer> transfer) AD_REQUIRES(network_);
  // Takes active transfer `id` out and ends it with `message`.
  void abort(TransferId id, const char* message) AD_REQUIRES(network_);
  // Finishes the transfers libcurl reports done.
  void collect_done() AD_REQUIRES(network_);
  // Resumes the paused transfers whose turn under the byte cap has come.
  void resume_due() AD_REQUIRES(network_);
  // How long the loop may wait for the network: until the next paused
  // transfer is due, at most kPollTimeoutMs.
  int poll_timeout_ms() AD_REQUIRES(network_);
  // Destroys `transfer`, keeping its easy handle for a later request, then
  // hands `result` to its waiter, or to its stream when the waiter had its
  // response already (the body's status, or `result`'s error).
  void finish(std::unique_ptr<Transfer> transfer,
              Budgeted<HttpResponse> result);

  std::shared_ptr<MemoryBudget> budget_;
  std::shared_ptr<RateGate> request_gate_;
  // Counters only: no order with anything else.
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> throttled_{0};
  X509StorePtr roots_;
  TransferSettings settings_;
  // Declared before the pool: easy handles that used the share keep it in
  // use, so they go first.
  std::unique_ptr<CURLSH, ShareCleanup> share_;
  // curl_multi_wakeup is the one call other threads make on it.
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  EasyPool idle_easy_;
  std::thread thread_;

  Mutex mu_;
  std::vector<std::unique_ptr<Transfer>> submitted_ AD_GUARDED_BY(mu_);
  std::vector<TransferId> cancelled_ AD_GUARDED_BY(mu_);
  std::vector<TransferId> resumed_ AD_GUARDED_BY(mu_);
  bool stopping_ AD_GUARDED_BY(mu_) = false;

  ThreadRole network_;
  // The run's byte cap, when there is one.
  std::optional<TransferPacer> pacer_ AD_GUARDED_BY(network_);
  // Every transfer handed to libcurl; the easy handle of each is in
  // `multi_`.
  std::unordered_map<TransferId, std::unique_ptr<Transfer>> active_
      AD_GUARDED_BY(network_);
};

}  // namespace ad
