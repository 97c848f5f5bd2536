#include "http/curl_http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "async/pending_handler.h"
#include "base/text.h"
#include "http/curl_engine.h"
#include "memory/budgeted.h"

namespace ad {

namespace {

// A body given up for want of room is fetched again with room for what it
// wanted; the budget itself refuses what can never fit.
constexpr RoomGrowth kAsWanted{.factor = 1, .most = UINT64_MAX};

// Counts a throttling answer, and tells the gate, when there is one, how
// the server answered a request that passed it at `started_at`.
void note_answer(CurlEngine& engine, const HttpResponseHead& head,
                 std::chrono::steady_clock::time_point started_at) {
  const bool throttled = head.status == 429 || head.status == 503;
  if (throttled) engine.count_throttled();
  const std::shared_ptr<RateGate>& gate = engine.request_gate();
  if (!gate) return;
  std::optional<std::chrono::steady_clock::duration> pause;
  if (throttled) {
    std::optional<std::chrono::seconds> wait =
        retry_after(head, std::chrono::system_clock::now());
    if (wait && *wait <= kMaxRetryAfter) pause = *wait;
  }
  gate->answered(started_at, throttled, pause);
}

// Sends `request` once, its body drawing on `allowance`, once it passed the
// request gate: counted where it is sent, so that a request sent again
// counts too. A body given up for want of room is dropped here, on the
// caller's thread, before the caller waits for room: its bytes count against
// the budget too.
boost::asio::awaitable<Budgeted<HttpResponse>> send_once(
    std::shared_ptr<CurlEngine> engine, const HttpRequest& request,
    Charge allowance) {
  Result<std::unique_ptr<Transfer>> prepared =
      engine->prepare(request, std::move(allowance));
  if (!prepared.ok()) co_return std::move(prepared).error();
  if (const std::shared_ptr<RateGate>& gate = engine->request_gate()) {
    if (Status passed = co_await gate->pass(); !passed.ok()) {
      co_return std::move(passed).error();
    }
  }
  // When it passed the gate, as this coroutine sees it: the gate tells the
  // answers to requests it let through before it slowed down from the
  // later ones by this.
  const auto started_at = std::chrono::steady_clock::now();
  engine->count_sent();
  // Named, not temporaries of the co_await: see async/run_blocking.h.
  auto initiation = [engine,
                     transfer = std::move(*prepared)](auto handler) mutable {
    engine->start(std::move(transfer),
                  PendingHandler<Budgeted<HttpResponse>>(std::move(handler)));
  };
  auto operation =
      boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                  void(Budgeted<HttpResponse>)>(
          std::move(initiation), boost::asio::use_awaitable);
  Budgeted<HttpResponse> done = co_await std::move(operation);
  if (done.result.ok()) note_answer(*engine, *done.result, started_at);
  if (done.wanted != 0) done.result->body = Buffer();
  co_return done;
}

}  // namespace

CurlHttpClient::CurlHttpClient(std::shared_ptr<CurlEngine> engine)
    : engine_(std::move(engine)) {}

CurlHttpClient::~CurlHttpClient() { engine_->shutdown(); }

Result<std::shared_ptr<CurlHttpClient>> CurlHttpClient::create(
    const HttpClientConfig& config) {
  Result<std::shared_ptr<CurlEngine>> engine = CurlEngine::create(config);
  if (!engine.ok()) return std::move(engine).error();
  return std::shared_ptr<CurlHttpClient>(
      new CurlHttpClient(std::move(*engine)));
}

boost::asio::awaitable<Result<HttpResponse>> CurlHttpClient::send(
    HttpRequest request) {
  std::shared_ptr<CurlEngine> engine = engine_;
  const std::shared_ptr<MemoryBudget>& budget = engine->budget();
  if (!budget) {
    auto once = send_once(engine, request, Charge());
    co_return (co_await std::move(once)).result;
  }
  auto attempt = [&engine, &request](Charge allowance) {
    return send_once(engine, request, std::move(allowance));
  };
  auto give_up = [](Result<HttpResponse> response, Error error) {
    response->body_status = std::move(error).with_context(kBodyDoesNotFit);
    return response;
  };
  auto retries = retry_for_room<HttpResponse>(
      *budget, request.held, empty_allowance(*budget), kAsWanted,
      std::move(attempt), std::move(give_up));
  co_return co_await std::move(retries);
}

RequestCounts CurlHttpClient::counts() const { return engine_->counts(); }

std::vector<std::string> http_library_versions() {
  return {
      library_version("libcurl", curl_version_info(CURLVERSION_NOW)->version,
                      LIBCURL_VERSION),
      library_version("OpenSSL", OpenSSL_version(OPENSSL_VERSION_STRING),
                      OPENSSL_VERSION_STR)};
}

}  // namespace ad
