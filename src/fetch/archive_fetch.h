#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/buffer.h"
#include "base/error.h"
#include "fetch/retry.h"
#include "http/http_client.h"

namespace ad {

/// A body as a fetch got it: whole in `bytes`, or, when the caller allowed
/// it and the body is larger than the size it named, arriving in `stream`
/// (HttpRequest::stream_above), whose end gives the body's verdict.
struct FetchedBody {
  Buffer bytes;
  std::shared_ptr<BodyStream> stream;
};

/// "range response had the wrong length: {url}": a range body that does not
/// hold exactly the bytes asked for. Pure; any thread.
Error wrong_range_length(const std::string& url);

/// Fetches the whole object at `url` (used verbatim) with a GET and no
/// added header, sent again as `retrier` allows (with_retries; none: one
/// request). Resolves to its body, possibly empty, or fails with:
/// - "request failed: {url}" over the client's error when no response head
///   arrived;
/// - "unsuccessful response: {url}" over the client's status error for a
///   status of 400 to 599;
/// - the client's error alone when the body could not be read in full;
/// with a retrier, each ending with the attempts made (after_attempts).
/// Runs on the caller's executor; `client` and `retrier` must outlive the
/// call.
boost::asio::awaitable<Result<Buffer>> get_full(HttpClient& client,
                                                std::string url,
                                                Retrier* retrier = nullptr);

/// One attempt of get_full, with what it failed with; a body larger than
/// `stream_above`, when set, comes as a stream: the errors that need the
/// whole body are the stream's then.
boost::asio::awaitable<Attempted<FetchedBody>> fetch_full(
    HttpClient& client, std::string url, std::optional<uint64_t> stream_above);

/// Fetches bytes [start, end) of the object at `url` with a GET carrying
/// "Range: bytes={start}-{end - 1}", sent again as `retrier` allows (as
/// get_full). Resolves to exactly end - start bytes, or fails, checking in
/// this order, with:
/// - "invalid byte range {start}-{end} for {url}" when start >= end (no
///   request is made);
/// - "range request failed: {url}" over the client's error when no
///   response head arrived;
/// - "expected HTTP 206, got {code} {reason}: {url}" for any other status;
/// - "missing Content-Range: {url}" when the header is absent or holds a
///   byte outside 0x20-0x7E and tab;
/// - "unexpected Content-Range {value}; expected {prefix}: {url}" (both
///   quoted) unless the value starts with "bytes {start}-{end - 1}/";
/// - the client's error alone when the body could not be read in full;
/// - "range response had the wrong length: {url}";
/// with a retrier, each but the first ending with the attempts made. A
/// response failing the status or Content-Range check is dropped before
/// its body is downloaded. Runs on the caller's executor; `client` and
/// `retrier` must outlive the call.
boost::asio::awaitable<Result<Buffer>> get_range(HttpClient& client,
                                                 std::string url,
                                                 uint64_t start, uint64_t end,
                                                 Retrier* retrier = nullptr);

/// One attempt of get_range, with what it failed with; a body larger than
/// `stream_above`, when set, comes as a stream: whoever reads it checks,
/// after the stream's own verdict, that it held end - start bytes
/// (wrong_range_length).
boost::asio::awaitable<Attempted<FetchedBody>> fetch_range(
    HttpClient& client, std::string url, uint64_t start, uint64_t end,
    std::optional<uint64_t> stream_above);

}  // namespace ad
