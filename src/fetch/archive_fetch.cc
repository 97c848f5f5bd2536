/*
 * Fetches archive objects over HTTP, whole or by byte range. fetch_full and fetch_range each make
 * one attempt and pair a failed request with a fault that says whether it may be sent again.
 * get_full and get_range wrap such an attempt in a closure, which whole_body hands to
 * with_retries. They pass no stream threshold, because they resolve to a Buffer and would lose a
 * body that came as a stream.
 */
#include "fetch/archive_fetch.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/debug_quote.h"

namespace ad {

namespace {

// The head checks of get_range in their order, or nothing when they pass.
// Runs on the network thread (to drop a bad response unread) and again in
// the fetch (to say why).
std::optional<Error> check_range_head(const HttpResponseHead& head,
                                      uint64_t start, uint64_t end,
                                      const std::string& url) {
  if (head.status != 206) {
    return Error("expected HTTP 206, got " + status_text(head.status) + ": " +
                 url);
  }
  std::optional<std::string_view> range = head.header("content-range");
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below 0x20,
  // otherwise above 0x7e.
  auto visible = [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); };
  if (!range || !std::all_of(range->begin(), range->end(), visible)) {
    return Error("missing Content-Range: " + url);
  }
  // `end` is exclusive but the header's last byte is inclusive: 0 and 100 give "bytes 0-99/". The
  // closing slash keeps "bytes 0-990/" from matching. The total size after it is not checked.
  std::string expected =
      "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/";
  if (!range->starts_with(expected)) {
    return Error("unexpected Content-Range " + debug_quote(*range) +
                 "; expected " + debug_quote(expected) + ": " + url);
  }
  return std::nullopt;
}

// The body of a fetch that `retrier` retries, held whole.
boost::asio::awaitable<Result<Buffer>> whole_body(
    Retrier* retrier,
    std::function<boost::asio::awaitable<Attempted<FetchedBody>>()> attempt) {
  Result<FetchedBody> body =
      co_await with_retries<FetchedBody>(retrier, std::move(attempt));
  if (!body.ok()) co_return std::move(body).error();
  co_return std::move(body->bytes);
}

}  // namespace

Error wrong_range_length(const std::string& url) {
  return Error("range response had the wrong length: " + url);
}

boost::asio::awaitable<Result<Buffer>> get_full(HttpClient& client,
                                                std::string url,
                                                Retrier* retrier) {
  // Capturing by reference holds because `url` lives in this coroutine's frame, which stays until
  // whole_body has finished. Each attempt then copies it into its own parameter.
  auto attempt = [&client, &url] {
    return fetch_full(client, url, std::nullopt);
  };
  // Named, not a temporary of the co_await: see async/run_blocking.h.
  auto body = whole_body(retrier, std::move(attempt));
  co_return co_await std::move(body);
}

boost::asio::awaitable<Attempted<FetchedBody>> fetch_full(
    HttpClient& client, std::string url, std::optional<uint64_t> stream_above) {
  HttpRequest request;
  request.url = url;
  request.stream_above = stream_above;
  Result<HttpResponse> sent = co_await client.send(std::move(request));
  if (!sent.ok()) {
    // The fault is read before the error is moved out below.
    AttemptFault fault = client_fault(sent.error());
    co_return Attempted<FetchedBody>(
        std::move(sent).error().with_context("request failed: " + url), fault);
  }
  HttpResponse& response = *sent;
  // An answer did arrive, so its status and Retry-After decide on a retry, not the client's error.
  if (Status status = response.error_for_status(); !status.ok()) {
    co_return Attempted<FetchedBody>(
        std::move(status).error().with_context("unsuccessful response: " + url),
        answer_fault(response));
  }
  // The head was good but the body broke off, so the client's error decides, as when no answer
  // came.
  if (!response.body_status.ok()) {
    AttemptFault fault = client_fault(response.body_status.error());
    co_return Attempted<FetchedBody>(std::move(response.body_status).error(),
                                     fault);
  }
  co_return FetchedBody{std::move(response.body), std::move(response.stream)};
}

boost::asio::awaitable<Result<Buffer>> get_range(HttpClient& client,
                                                 std::string url,
                                                 uint64_t start, uint64_t end,
                                                 Retrier* retrier) {
  auto attempt = [&client, &url, start, end] {
    return fetch_range(client, url, start, end, std::nullopt);
  };
  // Named, not a temporary of the co_await: see async/run_blocking.h.
  auto body = whole_body(retrier, std::move(attempt));
  co_return co_await std::move(body);
}

boost::asio::awaitable<Attempted<FetchedBody>> fetch_range(
    HttpClient& client, std::string url, uint64_t start, uint64_t end,
    std::optional<uint64_t> stream_above) {
  // Returned without a fault, so with_retries neither repeats it nor adds an attempt count. The
  // check also keeps `end - 1` below from wrapping when `end` is 0.
  if (start >= end) {
    co_return Error("invalid byte range " + std::to_string(start) + "-" +
                    std::to_string(end) + " for " + url);
  }
  HttpRequest request;
  request.url = url;
  request.headers.push_back({"Range", "bytes=" + std::to_string(start) + "-" +
                                          std::to_string(end - 1)});
  request.stream_above = stream_above;
  // Owns copies: the check may run after this coroutine is gone.
  request.accept_head = [start, end, url](const HttpResponseHead& head) {
    return !check_range_head(head, start, end, url).has_value();
  };
  Result<HttpResponse> sent = co_await client.send(std::move(request));
  if (!sent.ok()) {
    AttemptFault fault = client_fault(sent.error());
    co_return Attempted<FetchedBody>(
        std::move(sent).error().with_context("range request failed: " + url),
        fault);
  }
  HttpResponse& response = *sent;
  // Checked ahead of body_status, so that a response refused by its head is reported for that
  // reason and not as a body that could not be read.
  if (std::optional<Error> bad = check_range_head(response, start, end, url)) {
    co_return Attempted<FetchedBody>(std::move(*bad), answer_fault(response));
  }
  if (!response.body_status.ok()) {
    AttemptFault fault = client_fault(response.body_status.error());
    co_return Attempted<FetchedBody>(std::move(response.body_status).error(),
                                     fault);
  }
  // A stream's length is not known yet, so the size check below is left to its reader.
  if (response.stream)
    co_return FetchedBody{Buffer(), std::move(response.stream)};
  // A wrong length carries the fault of a 206 answer, which retryable turns down: it fails at
  // once, though the message still gets its attempt count.
  if (response.body.size() != end - start) {
    co_return Attempted<FetchedBody>(wrong_range_length(url),
                                     answer_fault(response));
  }
  co_return FetchedBody{std::move(response.body), nullptr};
}

}  // namespace ad
