#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/rate_gate.h"
#include "base/error.h"
#include "http/http_client.h"
#include "http/proxy_env.h"
#include "http/trust_store.h"
#include "memory/memory_budget.h"

namespace ad {

/// The run's total time limit per request.
inline constexpr std::chrono::milliseconds kRequestTimeLimit{300'000};

struct HttpClientConfig {
  /// Jobs in flight at once; bounds the idle connections kept.
  uint64_t max_workers = 1;
  /// The proxies of every request; none by default.
  ProxyEnv proxies = {};
  /// Roots trusted besides the embedded set; none by default.
  ExtraRoots extra_roots = {};
  /// One limit per request, from the start of the connect to the end of the
  /// body.
  std::chrono::milliseconds time_limit = kRequestTimeLimit;
  /// Holds every response body; none: bodies are not accounted.
  std::shared_ptr<MemoryBudget> memory_budget = nullptr;
  /// Passed before each request starts; none: requests start at once.
  std::shared_ptr<RateGate> request_gate = nullptr;
  /// A cap on the body bytes that all requests together receive per
  /// second; none: no cap.
  std::optional<uint64_t> max_bytes_per_second = std::nullopt;
};

class CurlEngine;

/// What a client has sent and been told so far.
struct RequestCounts {
  /// Requests sent, each sending counted: a request sent again (for room in
  /// the memory budget, or after a failure) counts again.
  uint64_t sent = 0;
  /// Answers 429 or 503: the server throttling the run.
  uint64_t throttled = 0;
};

/// The run's one HTTP/1.1 client, the face of a CurlEngine
/// (http/curl_engine.h): a libcurl multi handle (the connection pool, the
/// DNS cache and, through a share handle, the TLS session cache) driven by
/// one network thread that the client owns. Every request uses
/// the fixed settings of the run: User-Agent "velmarik-hub", "accept: */*",
/// the configured time limit (300 s for a run), redirects
/// followed (at most 10, http and https only), no content decoding, TLS
/// verified against the built-in roots plus `extra_roots`. Under a byte
/// cap, a transfer whose body would pass it is paused until the cap has
/// room (http/transfer_pacer.h); its time limit keeps running.
///
/// Threads: `send` may be called from any thread, concurrently, by
/// coroutines on any executor. The network thread alone touches libcurl
/// handles after submission; it hands each finished request back by posting
/// its completion to the awaiting coroutine's executor, so that executor's
/// thread never waits on the network. Submission and cancellation reach the
/// network thread through a mutex-guarded queue and `curl_multi_wakeup`.
///
/// Lifetime rules:
/// - The client must outlive every `send` awaitable it produced until that
///   awaitable has started (the coroutine frame refers to the client). After
///   that a pending request holds the client's shared state, not the client.
/// - A pending request keeps its executor's context busy (outstanding
///   work), as an asio I/O operation does.
/// - Cancelling the awaiting coroutine (its cancellation slot: terminal,
///   partial or total) removes the transfer on the network thread; the
///   coroutine resumes with the error "request cancelled".
/// - Destroying the execution context of an awaiting coroutine while its
///   request is pending destroys the coroutine unresumed; the transfer is
///   abandoned and nothing is posted to that context afterwards.
/// - Destroying the client removes every transfer, then stops and joins the
///   network thread; pending requests complete with an error. Destroy it on
///   a thread that is not the network thread (anything but an `accept_head`
///   callback).
class CurlHttpClient final : public HttpClient {
 public:
  /// Builds the trusted root store (the embedded roots plus the extra
  /// roots' file, when given) and starts the network thread. Fails when the
  /// extra file cannot be read or holds no valid certificate (the message
  /// starts with the setting that named it), or when libcurl or the thread
  /// cannot be set up.
  static Result<std::shared_ptr<CurlHttpClient>> create(
      const HttpClientConfig& config);

  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  /// HttpClient::send. Each request that is sent, a request sent again
  /// for room included, first passes the request gate, when there is one
  /// (a redirect that libcurl follows does not); a gate that fails fails
  /// the request with its error. The gate hears every final head: whether
  /// it throttled the run (429 or 503), and the pause its Retry-After asks
  /// for when that is at most kMaxRetryAfter (RateGate::answered). Once the
  /// final head arrived:
  /// bodies are held within the memory budget: a Content-Length is charged
  /// in full before the body is read, a body of unknown length as it
  /// arrives. A body that can never fit fails with the budget's error in
  /// `body_status`; one that does not fit now is dropped, and the request is
  /// sent again once that much room is free (waiting in the budget's queue
  /// with `request.held`; retry_for_room, memory/budgeted.h). A body that
  /// streams (`request.stream_above`) is charged its window instead
  /// (http/body_channel.h) before a byte of it is read, in the same way.
  boost::asio::awaitable<Result<HttpResponse>> send(
      HttpRequest request) override;

  /// The counts so far. Any thread.
  RequestCounts counts() const;

 private:
  explicit CurlHttpClient(std::shared_ptr<CurlEngine> engine);

  std::shared_ptr<CurlEngine> engine_;
};

/// "libcurl {version}" and "OpenSSL {version}", the libraries the client
/// runs on (see library_version). Pure; any thread.
std::vector<std::string> http_library_versions();

}  // namespace ad
