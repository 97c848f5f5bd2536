#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "fetch/retry.h"
#include "http/http_client.h"

namespace ad {

/// Where the XBRL download-link service answers.
struct XbrlEndpoint {
  static constexpr const char* kDefault =
      "https://api.velmarik.com/v3/get-s3-link";

  /// The full endpoint URL, used verbatim: https only, since the API key
  /// goes with every request.
  std::string url = kDefault;
};

/// Asks the service at `endpoint_url` for a download URL of `object_key`
/// with a POST, sent again as `retrier` allows (with_retries; none: one
/// request; a 404 is an answer, never retried), carrying "Authorization: Bearer
/// {api_key}" (sensitive), "Content-Type: application/json" and the body
/// {"path":"{object_key}"}. Resolves to the URL, to nothing when the service
/// answers 404 (whatever the body), or fails, checking in this order, with:
/// - "XBRL download-link request failed for {object_key}" over the cause
///   when no response head arrived, or when `api_key` cannot be a header
///   value (nothing is sent then);
/// - "XBRL download-link request rejected for {object_key}" over the
///   client's status error for any other status of 400 to 599;
/// - the client's error alone when the body could not be read in full;
/// - "error decoding response body" over the JSON error when the body is
///   not one JSON document;
/// - "XBRL download-link response has no download_url" when "success" is
///   true but "data"."download_url" is not a string;
/// - "XBRL download-link request failed for {object_key}: {error}" when
///   "success" is not the literal true, {error} being the "error" member as
///   compact JSON (null when missing).
/// With a retrier, every error but the API key's ends with the attempts
/// made (after_attempts). The API key never appears in any message. Runs on
/// the caller's executor; `client` and `retrier` must outlive the call.
boost::asio::awaitable<Result<std::optional<std::string>>> xbrl_download_url(
    HttpClient& client, std::string endpoint_url, std::string api_key,
    std::string object_key, Retrier* retrier = nullptr);

}  // namespace ad
