/*
 * Builds one response head line by line and reads the announced body length from it. Each status
 * line discards what was gathered before, so interim and redirect heads vanish when the next
 * response starts. The blank line that ends a final head sets `done_`, after which feed changes
 * nothing.
 */
#include "http/response_head.h"

#include <string>

#include "base/debug_quote.h"
#include "base/decimal.h"
#include "base/text.h"

namespace ad {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool ResponseHeadParser::feed(std::string_view line) {
  if (done_) return false;
  if (line.starts_with("HTTP/")) {
    head_ = HttpResponseHead();
    has_location_ = false;
    size_t space = line.find(' ');
    if (space != line.npos) {
      std::string_view code = line.substr(space + 1, 3);
      // "HTTP/1.1 200 OK" gives "200". An unreadable code becomes 0, which the blank line below
      // treats like an interim status.
      head_.status = static_cast<long>(parse_decimal(code).value_or(0));
    }
    return false;
  }
  std::string_view field = trim_blanks(line);
  if (field.empty()) {
    if (head_.status < 200) return false;
    // A 304, or a 3xx without Location, is not followed and so falls through as final.
    if (head_.status >= 300 && head_.status < 400 && has_location_) {
      return false;
    }
    done_ = true;
    return true;
  }
  // Tests `line`, since `field` has already lost its leading blank.
  if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    std::string& value = head_.headers.back().second;
    value += ' ';
    value += field;
    return false;
  }
  size_t colon = field.find(':');
  if (colon == field.npos) return false;
  std::string_view name = field.substr(0, colon);
  if (iequals(name, "location")) has_location_ = true;
  head_.headers.emplace_back(std::string(name),
                             std::string(trim_blanks(field.substr(colon + 1))));
  return false;
}

Result<std::optional<uint64_t>> ResponseHeadParser::content_length() const {
  std::optional<uint64_t> length;
  for (const auto& [name, value] : head_.headers) {
    if (!iequals(name, "content-length")) continue;
    std::string_view rest = value;
    for (;;) {
      const size_t comma = rest.find(',');
      std::optional<uint64_t> n =
          parse_decimal(trim_blanks(rest.substr(0, comma)));
      if (!n) {
        return Error("malformed response: invalid Content-Length " +
                     debug_quote(value));
      }
      // Repeats must agree across fields as well as within one: "5, 5" gives 5, "5, 6" fails.
      if (length && *length != *n) {
        return Error("malformed response: conflicting Content-Length values");
      }
      length = n;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return length;
}

}  // namespace ad
