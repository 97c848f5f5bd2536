#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/http_client.h"

namespace ad {

/// Gathers the final response head from the header lines of one transfer,
/// as libcurl hands them over: every status line, field line and blank
/// line of every response on the way, interim 1xx ones and followed
/// redirects included, each line with or without its CRLF.
///
/// A status line ("HTTP/...") starts a head afresh. A blank line ends it;
/// the head is final unless its status is below 200 (interim) or it is a
/// 3xx with a Location field (a redirect the client follows). Field values
/// lose surrounding blanks; an obsolete folded line (starting with a blank)
/// continues the previous value after one space; a line without a colon is
/// skipped. Lines after the final head (trailers) are ignored.
///
/// Owns the head it builds. Not thread-safe: one transfer, one thread.
class ResponseHeadParser {
 public:
  /// Takes one line; true exactly when that line completed the final head.
  /// Throws std::bad_alloc when the head cannot be kept.
  bool feed(std::string_view line);

  /// Whether the final head is complete.
  bool done() const { return done_; }

  /// The head being gathered, or the final one once `done`. A transfer
  /// that libcurl ended well has its final head here even when it looked
  /// like a redirect that libcurl chose not to follow.
  const HttpResponseHead& head() const { return head_; }
  /// Moves the head out; the parser keeps an empty one.
  HttpResponseHead take() { return std::exchange(head_, {}); }

  /// The body length the head announces, if any. Every Content-Length
  /// field, and every comma-separated value in one, must be the same number
  /// of at most 64 bits, else the body's end is in doubt and this fails with
  /// "malformed response: invalid Content-Length {value quoted}" or
  /// "malformed response: conflicting Content-Length values".
  Result<std::optional<uint64_t>> content_length() const;

 private:
  HttpResponseHead head_;
  bool has_location_ = false;
  bool done_ = false;
};

}  // namespace ad
