/*
 * Looks up response fields, words statuses and checks request headers, as functions of their
 * arguments with no shared state. retry_after builds on the header lookup and turns the field it
 * finds into a wait counted from the caller's `now`. error_for_status puts the text of status_text
 * into its message, and status_text takes its phrase from the table in reason_phrase. check_header
 * stands apart: it runs for each header while a request is prepared, before an easy handle is
 * taken.
 */
#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/debug_quote.h"
#include "base/decimal.h"
#include "base/text.h"

namespace ad {

// Scans in arrival order, so the first of several equal names wins. The view points into `headers`
// and dangles once the head is destroyed or that entry changes.
std::optional<std::string_view> HttpResponseHead::header(
    std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Judges the status alone: `body_status` is not consulted, so ok here does not mean the body
// arrived whole.
Status HttpResponse::error_for_status() const {
  if (status >= 400 && status <= 499) {
    return Error("HTTP client error " + status_text(status) + " for " + url);
  }
  if (status >= 500 && status <= 599) {
    return Error("HTTP server error " + status_text(status) + " for " + url);
  }
  return {};
}

Status check_header(std::string_view name, std::string_view value) {
  static constexpr std::string_view kTokenSpecials = "!#$%&'*+-.^_`|~";
  auto token_char = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z') ||
           kTokenSpecials.find(c) != kTokenSpecials.npos;
  };
  if (name.empty() || !std::all_of(name.begin(), name.end(), token_char)) {
    return Error("invalid HTTP header name " + debug_quote(name));
  }
  auto value_byte = [](char ch) {
    // char may be signed, and then a byte such as 0xE9 would be negative and fail the test against
    // 0x20; as unsigned it is 233 and passes.
    const auto c = static_cast<unsigned char>(ch);
    return c == ' ' || c == '\t' || (c > 0x20 && c != 0x7f);
  };
  if (!std::all_of(value.begin(), value.end(), value_byte)) {
    return Error("invalid value for HTTP header " + std::string(name));
  }
  return {};
}

std::optional<std::chrono::seconds> retry_after(
    const HttpResponseHead& head, std::chrono::system_clock::time_point now) {
  std::optional<std::string_view> value = head.header("retry-after");
  // all_of holds for an empty range, so without the empty test a blank field would be taken for a
  // number.
  if (!value || value->empty()) return std::nullopt;
  if (std::all_of(value->begin(), value->end(), is_ascii_digit)) {
    // More seconds than 64 bits hold are still more than anyone waits for.
    const uint64_t seconds = parse_decimal(*value).value_or(UINT64_MAX);
    // The count is signed: UINT64_MAX cast straight to 64 bits would become -1, so the value is
    // capped first.
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<uint64_t>(seconds, INT64_MAX)));
  }
  // libcurl's reader of HTTP dates takes the three forms HTTP allows.
  const time_t at = curl_getdate(std::string(*value).c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(at) - now;
  // Rounds up so that the wait does not end before the date: 2.3 s ahead gives 3 s, while a date 5
  // s gone gives -5 s and is raised to zero.
  return std::max(std::chrono::ceil<std::chrono::seconds>(wait),
                  std::chrono::seconds::zero());
}

// The views refer to string literals, so they stay valid for the whole run. A code without a case,
// such as 306, gives nothing.
std::optional<std::string_view> reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return std::nullopt;
  }
}

std::string status_text(long status) {
  char code[32];
  // Pads to three digits, so 0 gives "000 ". A 64-bit long takes at most 20 characters, which with
  // the space and the NUL fits in 32.
  std::snprintf(code, sizeof code, "%03ld ", status);
  return code +
         std::string(reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace ad
