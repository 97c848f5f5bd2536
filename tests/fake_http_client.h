#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffer.h"
#include "base/error.h"
#include "http/http_client.h"

namespace ad::testing {

/// What every stream of the fake holds (BodyStream::held): a fixed 1 MiB.
inline constexpr uint64_t kFakeStreamWindow = 1024 * 1024;

/// A body handed over in scripted pieces: one per `next` call, the sizes of
/// `chunks` in turn, over again when they run out (none: the whole body at
/// once), each call resumed through a post; then `error`, when set, else no
/// pieces (marked transient when `transient`). Its `held` is
/// kFakeStreamWindow. Use from one thread.
class FakeBodyStream final : public BodyStream {
 public:
  FakeBodyStream(Buffer body, std::vector<size_t> chunks,
                 std::optional<std::string> error, bool transient = false)
      : body_(std::move(body)),
        chunks_(std::move(chunks)),
        error_(std::move(error)),
        transient_(transient) {}

  boost::asio::awaitable<Result<std::vector<Buffer>>> next() override;
  uint64_t held() const override { return kFakeStreamWindow; }

  /// The bytes handed over so far.
  size_t read() const { return offset_; }

 private:
  const Buffer body_;
  const std::vector<size_t> chunks_;
  const std::optional<std::string> error_;
  const bool transient_;
  size_t offset_ = 0;
  size_t turn_ = 0;
};

/// One scripted answer. With `error` set no head arrives and `send` fails
/// with that message, as the real client does for a refused connection, a
/// failed TLS check, a URL it cannot parse or too many redirects. Otherwise
/// the response has `status`, `headers` and `body`; `body_error`, when set,
/// becomes its `body_status` (the body then being what arrived before it).
///
/// A request with `stream_above` whose answer has a 2xx status and a body
/// larger than that gets the body as a stream instead
/// (HttpResponse::stream), a FakeBodyStream cut by `chunks` that ends with
/// `body_error`.
struct FakeAnswer {
  long status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  Buffer body{};
  std::optional<std::string> body_error{};
  std::optional<std::string> error{};
  /// The URL the client ended at after redirects; empty: the request's.
  std::string final_url{};
  /// The sizes of a stream's pieces (each at least 1).
  std::vector<size_t> chunks{};
  /// Whether `error` and `body_error` are transient (Error::transient), as
  /// the real client marks a refused connection or a body cut short.
  bool transient = false;
};

/// A request as the fake received it.
struct FakeRequest {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  /// Whether the request's `accept_head` refused the head, so that the
  /// body was never read.
  bool dropped = false;
  /// Whether the body was handed over as a stream.
  bool streamed = false;

  /// Value of the first header `name` (compared case-insensitively), or
  /// nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

/// Makes the answer to one request.
using FakeResponder = std::function<FakeAnswer(const FakeRequest&)>;

/// Gives `answers` in turn, one per request, the last one over again once
/// they run out.
FakeResponder in_turn(std::vector<FakeAnswer> answers);

/// Answers as a file server holding `object` does: 200 with the whole
/// object, or for "Range: bytes={first}-{last}" 206 with those bytes and
/// "Content-Range: bytes {first}-{last}/{size}" (416 when `first` lies past
/// the end). Fails the test on any other Range value.
FakeResponder serve_object(Buffer object);

/// An HttpClient answering from a script in memory, for tests of what the
/// callers ask and what they make of each answer. Every request is recorded
/// before it is answered; a request that no script covers fails the test
/// and `send` with "no answer scripted for {method} {url}". `accept_head`
/// is honoured as the real client honours it: when it returns false the
/// body is dropped and `body_status` is "response dropped unread". Bodies
/// are not charged against any memory budget.
///
/// `send` resumes its caller through the caller's executor (a post), never
/// inline, so a test runs its io_context to completion. Use from the one
/// thread running that context; the client must outlive every `send`.
class FakeHttpClient final : public HttpClient {
 public:
  /// Answers every `method` request for exactly `url` with `answer`,
  /// replacing an earlier script for them.
  void answer(std::string method, std::string url, FakeAnswer answer);
  /// The same, the answer made by `responder` for each request.
  void respond(std::string method, std::string url, FakeResponder responder);

  /// Every request so far, oldest first.
  const std::vector<FakeRequest>& requests() const { return requests_; }

  boost::asio::awaitable<Result<HttpResponse>> send(
      HttpRequest request) override;

 private:
  std::map<std::pair<std::string, std::string>, FakeResponder> script_;
  std::vector<FakeRequest> requests_;
};

}  // namespace ad::testing
