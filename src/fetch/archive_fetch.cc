#include "fetch/archive_fetch.h"

#include <algorithm>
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
  auto visible = [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); };
  if (!range || !std::all_of(range->begin(), range->end(), visible)) {
    return Error("missing Content-Range: " + url);
  }
  std::string expected =
      "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/";
  if (!range->starts_with(expected)) {
    return Error("unexpected Content-Range " + debug_quote(*range) +
                 "; expected " + debug_quote(expected) + ": " + url);
  }
  return std::nullopt;
}

}  // namespace

Error wrong_range_length(const std::string& url) {
  return Error("range response had the wrong length: " + url);
}

boost::asio::awaitable<Result<Buffer>> get_full(HttpClient& client,
                                                std::string url) {
  Result<FetchedBody> body =
      co_await fetch_full(client, std::move(url), std::nullopt);
  if (!body.ok()) co_return std::move(body).error();
  co_return std::move(body->bytes);
}

boost::asio::awaitable<Result<FetchedBody>> fetch_full(
    HttpClient& client, std::string url, std::optional<uint64_t> stream_above) {
  HttpRequest request;
  request.url = url;
  request.stream_above = stream_above;
  Result<HttpResponse> sent = co_await client.send(std::move(request));
  if (!sent.ok()) {
    co_return std::move(sent).error().with_context("request failed: " + url);
  }
  HttpResponse& response = *sent;
  if (Status status = response.error_for_status(); !status.ok()) {
    co_return std::move(status).error().with_context("unsuccessful response: " +
                                                     url);
  }
  if (!response.body_status.ok())
    co_return std::move(response.body_status).error();
  co_return FetchedBody{std::move(response.body), std::move(response.stream)};
}

boost::asio::awaitable<Result<Buffer>> get_range(HttpClient& client,
                                                 std::string url,
                                                 uint64_t start, uint64_t end) {
  Result<FetchedBody> body =
      co_await fetch_range(client, std::move(url), start, end, std::nullopt);
  if (!body.ok()) co_return std::move(body).error();
  co_return std::move(body->bytes);
}

boost::asio::awaitable<Result<FetchedBody>> fetch_range(
    HttpClient& client, std::string url, uint64_t start, uint64_t end,
    std::optional<uint64_t> stream_above) {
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
    co_return std::move(sent).error().with_context("range request failed: " +
                                                   url);
  }
  HttpResponse& response = *sent;
  if (std::optional<Error> bad = check_range_head(response, start, end, url)) {
    co_return std::move(*bad);
  }
  if (!response.body_status.ok())
    co_return std::move(response.body_status).error();
  if (response.stream)
    co_return FetchedBody{Buffer(), std::move(response.stream)};
  if (response.body.size() != end - start) co_return wrong_range_length(url);
  co_return FetchedBody{std::move(response.body), nullptr};
}

}  // namespace ad
