// check_json_document over arbitrary bytes. It must accept exactly what
// boost::json::parse (no depth limit to speak of) accepts and nests at most
// 127 levels deep; whatever it accepts is valid UTF-8; a refusal names a line
// and column inside the input.
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/json_document.h"
#include "fuzz_util.h"

namespace {

using fuzz::require;

// The deepest nesting of arrays and objects, counting brackets outside
// strings. Only meaningful for text that parses.
size_t nesting_depth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Reads "{fault} at line {L} column {C}" and checks that L and C point into
// `text` (C may stand one past the end of its line).
void check_position(std::string_view text, const std::string& message) {
  const size_t at = message.rfind(" at line ");
  require(at != std::string::npos && at > 0, "refusal names no position");
  size_t line = 0, column = 0;
  char tail = 0;
  require(std::sscanf(message.c_str() + at, " at line %zu column %zu%c", &line,
                      &column, &tail) == 2,
          "refusal position is malformed");
  size_t start = 0;
  for (size_t l = 1; l < line; ++l) {
    start = text.find('\n', start);
    require(start != std::string_view::npos, "refusal line is past the end");
    ++start;
  }
  const size_t end = std::min(text.find('\n', start), text.size());
  require(line >= 1 && column >= 1 && column <= end - start + 1,
          "refusal column is outside its line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ad::Status ours = ad::check_json_document(text);

  boost::json::parse_options deep;
  deep.max_depth = size + 1;
  boost::json::error_code ec;
  boost::json::monotonic_resource arena;
  static_cast<void>(boost::json::parse(text, ec, &arena, deep));
  const bool expected = !ec && nesting_depth(text) <= 127;

  require(ours.ok() == expected,
          "check_json_document disagrees with boost::json::parse");
  if (ours.ok()) {
    require(!fuzz::utf8_fault(text), "accepted a document that is not UTF-8");
  } else {
    require(ours.error().chain().size() == 1, "refusal has a cause chain");
    check_position(text, ours.error().message());
  }
  return 0;
}
