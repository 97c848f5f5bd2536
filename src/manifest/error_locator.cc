#include "manifest/error_locator.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/decimal.h"

namespace ad::manifest_fault {

namespace json = boost::json;

namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_structural(char c) {
  return std::string_view("{}[]:,\"").find(c) != std::string_view::npos;
}

// Where a line stands at the byte where the parser stopped, found by reading
// the bytes before it again. The parser accepted those bytes, so this scan
// need not check them.
struct Place {
  enum Expect { kValue, kKey, kColon, kCommaOrEnd, kDone };
  Expect expect = kValue;    // what the grammar wants at `start`
  char container = 0;        // '{' or '[' around `start`; 0 at top level
  size_t depth = 0;          // containers open around `start`
  size_t values = 0;         // values completed in that container
  bool after_comma = false;  // a comma came right before `start`
  bool in_string = false;    // the stop lies in the string opened at `start`
  size_t start = 0;  // first byte of the string or bare token that holds
                     // the stop, else the stop itself
};

Place locate(std::string_view line, size_t stop) {
  struct Frame {
    char kind;
    size_t values;
  };
  std::vector<Frame> frames;
  Place p;
  bool in_token = false;
  bool in_key = false;
  auto value_done = [&] {
    if (frames.empty()) {
      p.expect = Place::kDone;
    } else {
      ++frames.back().values;
      p.expect = Place::kCommaOrEnd;
    }
  };
  for (size_t i = 0; i < stop; ++i) {
    const char c = line[i];
    if (p.in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        p.in_string = false;
        if (in_key) {
          p.expect = Place::kColon;
        } else {
          value_done();
        }
      }
      continue;
    }
    const bool bare = !is_json_space(c) && !is_structural(c);
    if (bare) {
      if (!in_token) p.start = i;
      in_token = true;
      continue;
    }
    if (in_token) {
      in_token = false;
      value_done();
    }
    switch (c) {
      case '"':
        p.in_string = true;
        p.start = i;
        in_key = p.expect == Place::kKey;
        break;
      case '{':
      case '[':
        frames.push_back({c, 0});
        p.expect = c == '{' ? Place::kKey : Place::kValue;
        p.after_comma = false;
        break;
      case '}':
      case ']':
        if (!frames.empty()) frames.pop_back();
        value_done();
        break;
      case ':':
        p.expect = Place::kValue;
        p.after_comma = false;
        break;
      case ',':
        p.expect = !frames.empty() && frames.back().kind == '{' ? Place::kKey
                                                                : Place::kValue;
        p.after_comma = true;
        break;
      default:  // white space
        break;
    }
  }
  if (!p.in_string && !in_token) p.start = stop;
  if (!frames.empty()) {
    p.container = frames.back().kind;
    p.values = frames.back().values;
  }
  p.depth = frames.size();
  return p;
}

// Checks the string opening at `quote` the way the reader decodes it and
// returns its first fault, if any.
std::optional<Fault> check_string(std::string_view line, size_t quote) {
  const size_t n = line.size();
  const Fault eof{"EOF while parsing a string", n};
  // Reads four hex digits at `i`; returns the code unit or the fault.
  auto hex4 = [&](size_t i, unsigned& unit) -> std::optional<Fault> {
    unit = 0;
    for (size_t k = i; k < i + 4; ++k) {
      if (k == n) return eof;
      const char c = line[k];
      int d;
      if (is_ascii_digit(c)) {
        d = c - '0';
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        d = (c | 0x20) - 'a' + 10;
      } else {
        return Fault{"invalid escape", k + 1};
      }
      unit = unit * 16 + d;
    }
    return std::nullopt;
  };
  size_t i = quote + 1;
  for (;;) {
    if (i == n) return eof;
    const unsigned char c = line[i++];
    if (c == '"') return std::nullopt;
    if (c < 0x20) {
      return Fault{
          "control character (\\u0000-\\u001F) found while parsing a string",
          i};
    }
    if (c != '\\') continue;
    if (i == n) return eof;
    const char e = line[i++];
    if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      continue;
    }
    if (e != 'u') return Fault{"invalid escape", i};
    unsigned unit;
    if (auto f = hex4(i, unit)) return f;
    i += 4;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return Fault{"lone leading surrogate in hex escape", i};
    }
    if (unit < 0xD800 || unit > 0xDBFF) continue;
    // A leading surrogate must be followed at once by a trailing one.
    for (char want : {'\\', 'u'}) {
      if (i == n) return eof;
      if (line[i++] != want) return Fault{"unexpected end of hex escape", i};
    }
    if (auto f = hex4(i, unit)) return f;
    i += 4;
    if (unit < 0xDC00 || unit > 0xDFFF) {
      return Fault{"lone leading surrogate in hex escape", i};
    }
  }
}

// Checks the literal (null, true, false) starting at `at`.
std::optional<Fault> check_literal(std::string_view line, size_t at) {
  std::string_view word = line[at] == 'n'   ? "null"
                          : line[at] == 't' ? "true"
                                            : "false";
  for (size_t k = 1; k < word.size(); ++k) {
    const size_t i = at + k;
    if (i == line.size()) return Fault{"EOF while parsing a value", i};
    if (line[i] != word[k]) return Fault{"expected ident", i + 1};
  }
  return std::nullopt;
}

// Checks the number starting at `at` against the JSON grammar.
std::optional<Fault> check_number(std::string_view line, size_t at) {
  const size_t n = line.size();
  const Fault invalid_at_end{"invalid number", n};
  size_t i = at;
  if (line[i] == '-') ++i;
  if (i == n) return invalid_at_end;
  if (line[i] == '0') {
    ++i;
    if (i < n && is_ascii_digit(line[i])) return Fault{"invalid number", i + 1};
  } else if (is_ascii_digit(line[i])) {
    while (i < n && is_ascii_digit(line[i])) ++i;
  } else {
    return Fault{"invalid number", i + 1};
  }
  if (i < n && line[i] == '.') {
    ++i;
    if (i == n) return Fault{"EOF while parsing a value", n};
    if (!is_ascii_digit(line[i])) return Fault{"invalid number", i + 1};
    while (i < n && is_ascii_digit(line[i])) ++i;
  }
  if (i < n && (line[i] == 'e' || line[i] == 'E')) {
    ++i;
    if (i < n && (line[i] == '+' || line[i] == '-')) ++i;
    if (i == n) return invalid_at_end;
    if (!is_ascii_digit(line[i])) return Fault{"invalid number", i + 1};
  }
  return std::nullopt;
}

}  // namespace

Fault diagnose(std::string_view line, size_t stop, json::error_code ec,
               size_t fields) {
  const size_t n = line.size();
  const Place p = locate(line, stop);
  const bool in_record = p.depth == 1;
  // Once an array record has its five fields nothing else may follow.
  if (p.expect == Place::kValue && in_record && p.container == '[' &&
      p.after_comma && p.values == fields) {
    if (p.start < n && line[p.start] == ']') {
      return {"trailing comma", p.start + 1};
    }
    return {"trailing characters", std::min(p.start + 1, n)};
  }
  if (ec == json::error::too_deep)
    return {"recursion limit exceeded", stop + 1};
  if (ec == json::error::exponent_overflow) {
    return {"number out of range", std::min(stop + 1, n)};
  }
  if (p.in_string) {
    if (auto f = check_string(line, p.start)) return *f;
  }
  switch (p.expect) {
    case Place::kValue: {
      const size_t v = p.start;
      if (v == n) {
        const bool list_open = p.container == '[' && !p.after_comma;
        return {list_open ? "EOF while parsing a list"
                          : "EOF while parsing a value",
                n};
      }
      const char c = line[v];
      if (c == 'n' || c == 't' || c == 'f') {
        if (auto f = check_literal(line, v)) return *f;
        break;  // the word is whole; the fault follows it
      }
      if (c == '-' || is_ascii_digit(c)) {
        if (auto f = check_number(line, v)) return *f;
        break;
      }
      // A trailing comma is named only in the record itself; an ignored
      // value is merely missing its element.
      if (c == ']' && p.after_comma && in_record)
        return {"trailing comma", v + 1};
      return {"expected value", v + 1};
    }
    case Place::kKey:
      if (stop == n) {
        return {p.after_comma && in_record ? "EOF while parsing a value"
                                           : "EOF while parsing an object",
                n};
      }
      if (line[stop] == '}' && p.after_comma && in_record) {
        return {"trailing comma", stop + 1};
      }
      return {"key must be a string", stop + 1};
    case Place::kColon:
      if (stop == n) return {"EOF while parsing an object", n};
      return {"expected `:`", stop + 1};
    case Place::kCommaOrEnd:
    case Place::kDone:
      break;
  }
  // A complete value stands before `stop`.
  if (p.container == '{') {
    if (stop == n) return {"EOF while parsing an object", n};
    return {"expected `,` or `}`", stop + 1};
  }
  if (p.container == '[') {
    if (stop == n) return {"EOF while parsing a list", n};
    return {"expected `,` or `]`", stop + 1};
  }
  return {"trailing characters", std::min(stop + 1, n)};
}

size_t anchored_column(std::string_view line, size_t stop, Anchor anchor,
                       size_t column) {
  switch (anchor) {
    case Anchor::kAbsolute:
      return column;
    case Anchor::kStop:
      return stop + column;
    case Anchor::kAfterSpace: {
      size_t i = stop + 1;
      while (i < line.size() && is_json_space(line[i])) ++i;
      return i;
    }
    case Anchor::kString:
      return locate(line, stop).start + column;
  }
  return stop;
}

}  // namespace ad::manifest_fault
