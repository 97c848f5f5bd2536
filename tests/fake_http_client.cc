/*
 * Plays back scripted HTTP answers from memory. A request is recorded on entry, resumed through a
 * post, looked up by exact method and URL, and passed to the responder found there. The answer
 * then becomes an error, a dropped body, a stream or a whole body, tested in that order. A
 * streamed body is cut up only as its reader pulls, and the record made on entry is marked later
 * with what became of the body.
 */
#include "fake_http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cinttypes>
#include <cstdio>

#include "base/text.h"

namespace ad::testing {

namespace asio = boost::asio;

std::optional<std::string_view> FakeRequest::header(
    std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

asio::awaitable<Result<std::vector<Buffer>>> FakeBodyStream::next() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (offset_ < body_.size()) {
    const size_t left = body_.size() - offset_;
    // With sizes {4, 1} a 10-byte body goes out as 4, 1, 4 and 1 bytes. A size of 0 would give an
    // empty piece and leave offset_ where it was.
    const size_t size = chunks_.empty()
                            ? left
                            : std::min(left, chunks_[turn_++ % chunks_.size()]);
    Buffer piece = body_.slice(offset_, size);
    offset_ += size;
    co_return std::vector<Buffer>{std::move(piece)};
  }
  // Reached only once every byte is handed over. Nothing here changes state, so further calls give
  // the same end again.
  if (error_) {
    Error error(*error_);
    if (transient_) co_return std::move(error).as_transient();
    co_return error;
  }
  co_return std::vector<Buffer>();
}

FakeResponder in_turn(std::vector<FakeAnswer> answers) {
  // The counter sits behind a shared pointer because the lambda's own captures are const, and
  // copies of the responder then share one position.
  auto next = std::make_shared<size_t>(0);
  return [answers = std::move(answers), next](const FakeRequest&) {
    // Two answers give the indices 0, 1, 1 and so on. The list must not be empty, or size() - 1
    // wraps around.
    const size_t i = std::min(*next, answers.size() - 1);
    ++*next;
    return answers[i];
  };
}

FakeResponder serve_object(Buffer object) {
  return [object](const FakeRequest& request) {
    std::optional<std::string_view> range = request.header("range");
    if (!range) return FakeAnswer{.body = object};
    uint64_t first = 0, last = 0;
    int end = 0;
    const std::string value(*range);
    // %n is not counted in the result, so 2 means that both numbers were read. Comparing end with
    // the length refuses trailing text: "bytes=0-3,5-6" stops at 9 of 13 characters. An open range
    // such as "bytes=5-" reads only one number.
    if (std::sscanf(value.c_str(), "bytes=%" SCNu64 "-%" SCNu64 "%n", &first,
                    &last, &end) != 2 ||
        static_cast<size_t>(end) != value.size() || last < first) {
      ADD_FAILURE() << "unexpected Range " << value;
      return FakeAnswer{.status = 400};
    }
    const uint64_t size = object.size();
    // This also catches an empty object, for which size - 1 below would wrap around.
    if (first >= size) {
      return FakeAnswer{
          .status = 416,
          .headers = {{"Content-Range", "bytes */" + std::to_string(size)}}};
    }
    // For 10 bytes, "bytes=8-20" is cut to 8-9, and the slice is 2 bytes long.
    last = std::min(last, size - 1);
    return FakeAnswer{
        .status = 206,
        .headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(last) + "/" +
                                          std::to_string(size)}},
        .body = object.slice(first, last - first + 1)};
  };
}

void FakeHttpClient::answer(std::string method, std::string url,
                            FakeAnswer answer) {
  respond(std::move(method), std::move(url),
          [answer = std::move(answer)](const FakeRequest&) { return answer; });
}

void FakeHttpClient::respond(std::string method, std::string url,
                             FakeResponder responder) {
  script_[{std::move(method), std::move(url)}] = std::move(responder);
}

asio::awaitable<Result<HttpResponse>> FakeHttpClient::send(
    HttpRequest request) {
  // An index and not a reference: another send may grow requests_ while this one is suspended,
  // which can move its elements.
  const size_t index = requests_.size();
  requests_.push_back(
      {request.method, request.url, request.headers, request.body});
  // A real transfer completes through the executor's queue; so does this.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);

  auto scripted = script_.find({request.method, request.url});
  if (scripted == script_.end()) {
    std::string message =
        "no answer scripted for " + request.method + " " + request.url;
    ADD_FAILURE() << message;
    co_return Error(std::move(message));
  }
  FakeAnswer answer = scripted->second(requests_[index]);
  // What the real client marks transient, as the script says.
  auto client_error = [&answer](std::string text) {
    Error error(std::move(text));
    return answer.transient ? std::move(error).as_transient() : error;
  };
  if (answer.error) co_return client_error(std::move(*answer.error));

  HttpResponse response;
  response.status = answer.status;
  response.headers = std::move(answer.headers);
  response.url =
      answer.final_url.empty() ? request.url : std::move(answer.final_url);
  // Asked before the body is placed, so the callback sees status, headers and URL only. A refusal
  // is still a successful Result; body_status alone carries the error.
  if (request.accept_head && !request.accept_head(response)) {
    requests_[index].dropped = true;
    // The real client's wording for a body that accept_head dropped.
    response.body_status = Error("response dropped unread");
    co_return response;
  }
  // The limit itself does not stream: 10 bytes with a limit of 10 arrive whole.
  if (request.stream_above && answer.status >= 200 && answer.status <= 299 &&
      answer.body.size() > *request.stream_above) {
    requests_[index].streamed = true;
    response.stream = std::make_shared<FakeBodyStream>(
        std::move(answer.body), std::move(answer.chunks),
        std::move(answer.body_error), answer.transient);
    co_return response;
  }
  // Here chunks has no effect, and a body_error leaves the bytes in place beside it.
  response.body = std::move(answer.body);
  if (answer.body_error)
    response.body_status = client_error(*answer.body_error);
  co_return response;
}

}  // namespace ad::testing
