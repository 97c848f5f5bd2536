/*
 * Checks JSON text without building a value: Boost.JSON's event parser runs over the whole buffer
 * with a handler that accepts each event, so the verdict rests on the parser's error code and on
 * how many bytes it used. Either kind of failure goes through fault, which turns the byte offset
 * into a line and column.
 */
#include "format/json_document.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <string>

#include "base/json_limits.h"

namespace ad {

namespace json = boost::json;

namespace {

// Accepts every event and keeps nothing: the document is only checked.
struct NullHandler {
  // As a size_t, -1 is the largest value, so these limits refuse nothing that fits in memory;
  // nesting is bounded by the parse options instead.
  static constexpr size_t max_array_size = -1;
  static constexpr size_t max_object_size = -1;
  static constexpr size_t max_string_size = -1;
  static constexpr size_t max_key_size = -1;

  // True lets the parser go on; a callback that returned false would stop it.
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(size_t, json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, size_t, json::error_code&) {
    return true;
  }
  bool on_string(json::string_view, size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, size_t, json::error_code&) {
    return true;
  }
  bool on_key(json::string_view, size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) {
    return true;
  }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Parser errors without wording here fall through to the library's own message.
std::string describe(const json::error_code& ec) {
  if (ec == json::error::syntax) return "syntax error";
  if (ec == json::error::incomplete) return "EOF while parsing";
  if (ec == json::error::too_deep) return "recursion limit exceeded";
  if (ec == json::error::exponent_overflow) return "number out of range";
  if (ec == json::error::expected_hex_digit) return "invalid escape";
  if (ec == json::error::illegal_leading_surrogate ||
      ec == json::error::illegal_trailing_surrogate ||
      ec == json::error::expected_utf16_escape) {
    return "lone surrogate in escape";
  }
  return ec.message();
}

// Takes a 0-based byte offset, which may equal the size when the text ends early. For "[1,\n x]"
// and offset 5, one newline at index 3 precedes the fault, so the line is 2 and the column is 5 -
// 4 + 1 = 2.
Error fault(std::string_view bytes, size_t offset, std::string message) {
  std::string_view before = bytes.substr(0, offset);
  size_t line = 1 + std::count(before.begin(), before.end(), '\n');
  size_t line_start = before.rfind('\n');
  size_t column =
      offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return Error(message + " at line " + std::to_string(line) + " column " +
               std::to_string(column));
}

}  // namespace

Status check_json_document(std::string_view bytes) {
  json::parse_options options;
  // Replaces the library's default depth limit, which is lower.
  options.max_depth = kMaxJsonDepth;
  json::basic_parser<NullHandler> parser(options);
  json::error_code ec;
  // With no more input to come the parser stops at the end of the first
  // value; the count it returns is where a fault or trailing text starts.
  size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
  // The error code is tested first, since a fault midway also leaves bytes unused and would
  // otherwise be reported as trailing text.
  if (ec) return fault(bytes, used, describe(ec));
  // For "{} x" the parser uses 3 bytes, the space included, so the fault is at column 4.
  if (used != bytes.size()) return fault(bytes, used, "trailing characters");
  return {};
}

}  // namespace ad
