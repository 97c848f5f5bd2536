#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffer.h"
#include "base/error.h"

namespace ad {

/// One request header. `sensitive` marks a secret (an Authorization value):
/// it is never shown in any error or debug output. libcurl drops a custom
/// Authorization header on a redirect to another host.
struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;
};

/// Status line and header fields of a final response (never of an interim
/// 1xx or a followed redirect).
struct HttpResponseHead {
  long status = 0;
  /// In arrival order, names as sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;

  /// Value of the first header named `name` (compared case-insensitively,
  /// as HTTP defines), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

/// The body of a response handed over as it arrives, in pieces, in order
/// (see HttpRequest::stream_above).
///
/// The client keeps at most a window of bytes that the reader has not yet
/// let go of, holds that window against its memory budget for the stream's
/// life, and pauses the transfer while the window is full, so a slow reader
/// slows the transfer down instead of making memory grow. The time limit of
/// the request keeps running meanwhile. Discarding the stream before its
/// end stops the transfer.
///
/// Threads: one reader at a time, on any thread; `next` resumes the reader
/// on its own executor, never inline. The stream may outlive the client's
/// io_context but not the client.
class BodyStream {
 public:
  virtual ~BodyStream() = default;

  /// The pieces that arrived since the last call, in order and never empty,
  /// waiting until at least one has arrived or the body has ended. Calling
  /// again lets go of the pieces the last call gave, which frees their
  /// room in the window. Resolves to no pieces once the body has ended
  /// whole, and to an error once it has failed (what HttpResponse's
  /// `body_status` would hold), after every piece that arrived before the
  /// failure was given.
  virtual boost::asio::awaitable<Result<std::vector<Buffer>>> next() = 0;

  /// Bytes the stream holds against the client's memory budget now: name
  /// them as held when waiting for room (MemoryBudget::reserve). Any
  /// thread.
  virtual uint64_t held() const = 0;
};

/// One request. Only "GET" (body ignored) and "POST" are supported.
struct HttpRequest {
  std::string method = "GET";
  /// Absolute http or https URL, used verbatim.
  std::string url;
  /// Sent after the client's defaults; an "accept" header here replaces the
  /// default one.
  std::vector<HttpHeader> headers;
  std::string body;
  /// Optional. Called on the network thread once the final response head is
  /// complete; returning false drops the response unread (the body is never
  /// downloaded and the connection is closed). It may run after the caller
  /// has gone away, so it must own everything it uses; it must not throw.
  std::function<bool(const HttpResponseHead&)> accept_head;
  /// Bytes the caller holds against the client's memory budget while this
  /// request waits for room (see MemoryBudget::reserve).
  uint64_t held = 0;
  /// When set, a final response of status 200 to 299 whose Content-Length
  /// is larger, but not larger than the client's memory budget, is handed
  /// over as soon as its head has arrived (and `accept_head` took it), its
  /// body as a BodyStream (HttpResponse::stream). Other bodies arrive whole,
  /// so a body that can never fit fails as it does without `stream_above`.
  std::optional<uint64_t> stream_above;
};

/// The outcome of a request whose final response head arrived.
struct HttpResponse : HttpResponseHead {
  /// The URL the client ended at, after redirects.
  std::string url;
  /// The whole body, holding its charge against the client's memory
  /// budget; complete only when `body_status` is ok.
  Buffer body;
  /// The client's error when the body could not be read in full (connection
  /// lost, body shorter than announced, time limit, dropped by
  /// `accept_head`, a malformed Content-Length, a body that cannot fit the
  /// memory budget); marked transient (Error::transient) when sending the
  /// request again may do better (a lost connection, a body cut short, the
  /// time limit).
  Status body_status;
  /// Set only for a body streamed as it arrives (HttpRequest::stream_above):
  /// `body` is then empty and `body_status` ok, and the body's bytes and
  /// verdict come from the stream.
  std::shared_ptr<BodyStream> stream;

  /// For a status of 400 to 599, an error naming the status and `url`;
  /// otherwise ok.
  Status error_for_status() const;
};

/// Whether a request header `name: value` can be sent as given: `name`
/// an RFC 9110 token, `value` only visible ASCII, obs-text (bytes 0x80 and
/// up), SP and HTAB, so never CR, LF, NUL or another control that would
/// end or split the field. Blanks at either end are allowed and sent as
/// they are ("Bearer " with an empty key). Fails with "invalid HTTP header
/// name {name quoted}" or "invalid value for HTTP header {name}": never
/// the value, which may be a secret. Pure; any thread.
Status check_header(std::string_view name, std::string_view value);

/// The longest wait that a Retry-After field is obeyed for: an answer that
/// asks for more fails as if it had none to give.
inline constexpr std::chrono::seconds kMaxRetryAfter{300};

/// The wait that the first Retry-After field of `head` asks for at `now`:
/// its number of seconds, or the time until its HTTP date (zero for a date
/// gone by); nothing when there is no such field or it reads as neither.
/// Pure; any thread.
std::optional<std::chrono::seconds> retry_after(
    const HttpResponseHead& head, std::chrono::system_clock::time_point now);

/// The standard reason phrase of `status` ("Not Found"), or nothing.
std::optional<std::string_view> reason_phrase(long status);

/// The three-digit code, a space and the reason phrase ("200 OK"), or
/// "<unknown status code>" in place of the phrase when it has none.
std::string status_text(long status);

/// Sends HTTP requests. The program's client is CurlHttpClient
/// (http/curl_http_client.h); tests script one of their own.
///
/// `send` may be called from any thread, concurrently, by coroutines on any
/// executor; the implementation decides where the work happens and resumes
/// the caller on its own executor. The client must outlive every `send`
/// awaitable it produced until that awaitable has started.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  /// Sends `request` and waits for the whole response. Fails (an error is
  /// returned) when no final response head arrived: a URL that does not
  /// parse, an invalid header, name resolution, connection, TLS, protocol
  /// or redirect failure, the time limit, cancellation ("request
  /// cancelled"); the error is marked transient (Error::transient) when
  /// sending again may do better (name resolution, connect, TLS handshake,
  /// reset, the time limit). Once the head arrived the result is an
  /// `HttpResponse`,
  /// whose `body_status` tells whether the body is complete. A 4xx or 5xx
  /// status is not an error here: see `HttpResponse::error_for_status`.
  virtual boost::asio::awaitable<Result<HttpResponse>> send(
      HttpRequest request) = 0;
};

}  // namespace ad
