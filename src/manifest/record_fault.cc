#include "manifest/record_fault.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/decimal.h"

namespace ad {

namespace json = boost::json;
using Where = RecordFault::Where;
using namespace words;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A byte of a number or of true, false or null.
bool is_bare(char c) {
  return !is_space(c) &&
         std::string_view("{}[]:,\"").find(c) == std::string_view::npos;
}

// The true, false or null that starts with the byte at `at`.
std::string_view word_at(std::string_view line, size_t at) {
  return line[at] == 'n' ? "null" : line[at] == 't' ? "true" : "false";
}

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  const char lower = static_cast<char>(c | 0x20);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The opening quote of the string that holds byte `at`, if one does. The
// parser accepted the bytes before `at`, and outside strings it accepts no
// backslash: every quote that no backslash escapes ends or opens a string.
std::optional<size_t> string_around(std::string_view line, size_t at) {
  std::optional<size_t> open;
  for (size_t i = 0; i < at; ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      open = open ? std::nullopt : std::optional(i);
    }
  }
  return open;
}

// A fault the reader reports through byte `at` (the line's end at the most).
RecordFault through(std::string_view words, size_t at) {
  return {say(words), Where::kThrough, at};
}

// What the reader expected where the parser stopped.
enum class Expect { kValue, kKey, kColon, kCommaOrEnd };

struct AtStop {
  Expect expect = Expect::kValue;
  bool after_comma = false;
  std::optional<size_t> string;  // the opening quote of the string at the stop
  std::string_view run;  // else the bytes of a number or word up to the stop
  size_t start = 0;      // the first byte of that string or run
};

// Where `at` is once the white space before it is skipped.
size_t skip_space_back(std::string_view line, size_t at) {
  while (at > 0 && is_space(line[at - 1])) --at;
  return at;
}

// The byte before `at` that is not white space, or '\0' at the line's start.
char byte_before(std::string_view line, size_t at) {
  at = skip_space_back(line, at);
  return at == 0 ? '\0' : line[at - 1];
}

// What stands at the parser's stop: a string, a number or word, or the gap
// between them, and what the reader expected there, from the handler's nesting
// and what precedes the stop. The bytes up to the stop were accepted, so the
// byte before a value or key tells what came before it.
AtStop at_stop(std::string_view line, size_t stop, const Seen& seen) {
  AtStop p;
  p.string = string_around(line, stop);
  p.start = stop;
  if (p.string) {
    p.start = *p.string;
  } else {
    while (p.start > 0 && is_bare(line[p.start - 1])) --p.start;
    p.run = line.substr(p.start, stop - p.start);
  }
  switch (byte_before(line, p.start)) {
    case ',':
      p.after_comma = true;
      p.expect = seen.in_array ? Expect::kValue : Expect::kKey;
      break;
    case '{':
      p.expect = Expect::kKey;
      break;
    case '[':
    case ':':
    case '\0':
      p.expect = Expect::kValue;
      break;
    case '"': {
      // A string ended there: a key when it began where a key may.
      const size_t quote = skip_space_back(line, p.start) - 1;
      const char opener =
          byte_before(line, string_around(line, quote).value_or(0));
      const bool key = opener == '{' || (opener == ',' && !seen.in_array);
      p.expect = key ? Expect::kColon : Expect::kCommaOrEnd;
      break;
    }
    default:  // the end of a container, number or word
      p.expect = Expect::kCommaOrEnd;
  }
  return p;
}

// True when `run` is a number that ends in a digit, or a whole word.
bool is_whole(std::string_view run) {
  return !run.empty() && (is_ascii_digit(run.back()) || run == "true" ||
                          run == "false" || run == "null");
}

// The first fault of the string that opens at `quote`, found by decoding it
// as the reader does: the parser names these faults coarsely, and where it
// stops differs from where the reader reports them.
std::optional<RecordFault> string_fault(std::string_view line, size_t quote) {
  const size_t n = line.size();
  const RecordFault eof = through(kEofString, n);
  // Reads the four hex digits at `i` into `unit`.
  auto hex4 = [&](size_t i, unsigned& unit) -> std::optional<RecordFault> {
    unit = 0;
    for (size_t k = i; k < i + 4; ++k) {
      if (k == n) return eof;
      const int digit = hex_value(line[k]);
      if (digit < 0) return through(kInvalidEscape, k);
      unit = unit * 16 + digit;
    }
    return std::nullopt;
  };
  size_t i = quote + 1;
  for (;;) {
    if (i == n) return eof;
    const unsigned char c = line[i++];
    if (c == '"') return std::nullopt;
    if (c < 0x20) return through(kControlCharacter, i - 1);
    if (c != '\\') continue;
    if (i == n) return eof;
    const char escape = line[i++];
    if (std::string_view("\"\\/bfnrt").find(escape) != std::string_view::npos) {
      continue;
    }
    if (escape != 'u') return through(kInvalidEscape, i - 1);
    unsigned unit;
    if (auto f = hex4(i, unit)) return f;
    i += 4;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return through(kLoneLeadingSurrogate, i - 1);
    }
    if (unit < 0xD800 || unit > 0xDBFF) continue;
    // A leading surrogate must be followed at once by a trailing one.
    for (char want : {'\\', 'u'}) {
      if (i == n) return eof;
      if (line[i++] != want) return through(kUnexpectedEndOfHexEscape, i - 1);
    }
    if (auto f = hex4(i, unit)) return f;
    i += 4;
    if (unit < 0xDC00 || unit > 0xDFFF) {
      return through(kLoneLeadingSurrogate, i - 1);
    }
  }
}

// The fault of the true, false or null that starts at `at`: the parser
// stops at its first byte, the reader at the first byte that differs.
std::optional<RecordFault> word_fault(std::string_view line, size_t at) {
  const std::string_view word = word_at(line, at);
  for (size_t i = at + 1; i < at + word.size(); ++i) {
    if (i == line.size()) return through(kEofValue, i);
    if (line[i] != word[i - at]) return through(kExpectedIdent, i);
  }
  return std::nullopt;
}

}  // namespace

std::string say(std::string_view text,
                std::initializer_list<std::string_view> details) {
  std::string out;
  size_t from = 0;
  for (std::string_view detail : details) {
    const size_t mark = text.find("{}", from);
    assert(mark != std::string_view::npos);
    out.append(text.substr(from, mark - from));
    out.append(detail);
    from = mark + 2;
  }
  out.append(text.substr(from));
  return out;
}

std::string float_text(double v) {
  char buf[64];
  const double size = std::fabs(v);
  if (v == 0 || (size >= 1e-5 && size < 1e16)) {
    std::string out(
        buf,
        std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  // Scientific notation as to_chars writes it, "1.5e-07" or "1e+16", with
  // neither the plus sign nor the exponent's leading zeros.
  std::string out(buf, std::to_chars(buf, buf + sizeof buf, v,
                                     std::chars_format::scientific)
                           .ptr);
  const size_t e = out.find('e');
  const size_t digits = out.find_first_not_of('0', e + 2);
  return out.substr(0, e + 1) + (out[e + 1] == '-' ? "-" : "") +
         out.substr(digits);
}

std::string RecordFault::message(std::string_view line, size_t stop) const {
  const size_t n = line.size();
  size_t column = 0;
  switch (where) {
    case Where::kThrough:
      column = std::min(at + 1, n);
      break;
    case Where::kBefore:
      column = at;
      break;
    case Where::kThroughStop:
      column = std::min(stop + 1, n);
      break;
    case Where::kBeforeStop:
      column = stop;
      break;
    case Where::kThroughWord:
      column = stop + word_at(line, stop).size();
      break;
    case Where::kPastSpace:
      column = stop + 1;
      while (column < n && is_space(line[column])) ++column;
      break;
    case Where::kThroughQuote:
      column = string_around(line, stop).value_or(stop) + 1;
      break;
  }
  return say(kAtColumn, {what, std::to_string(column)});
}

RecordFault syntax_fault(std::string_view line, size_t stop,
                         json::error_code ec, const Seen& seen) {
  const size_t n = line.size();
  const AtStop p = at_stop(line, stop, seen);
  const bool in_record = seen.depth == 1;
  // A whole number or word that runs up to the stop was read, and the fault
  // follows it; a number whose exponent overflowed there was not.
  const bool run_read = is_whole(p.run) && ec != json::error::exponent_overflow;
  // Once an array record has its five fields nothing else may follow,
  // unless the last of them is what runs up to the stop.
  if (p.expect == Expect::kValue && in_record && seen.in_array &&
      p.after_comma && seen.fields_full && !run_read) {
    const bool comma = p.start < n && line[p.start] == ']';
    return through(comma ? kTrailingComma : kTrailingCharacters, p.start);
  }
  if (ec == json::error::too_deep) return through(kRecursionLimit, stop);
  if (ec == json::error::exponent_overflow) {
    return through(kNumberOutOfRange, stop);
  }
  if (p.string) {
    if (auto f = string_fault(line, *p.string)) return *f;
  }
  switch (p.expect) {
    case Expect::kValue: {
      const size_t v = p.start;
      if (v == n) {
        const bool list_open = seen.in_array && !p.after_comma;
        return through(list_open ? kEofList : kEofValue, n);
      }
      const char c = line[v];
      if (c == 'n' || c == 't' || c == 'f') {
        if (auto f = word_fault(line, v)) return *f;
        break;  // the word is whole; the fault follows it
      }
      if (c == '-' || is_ascii_digit(c)) {
        if (run_read) break;
        // The parser stopped inside the number.
        const bool eof = stop == n && p.run.back() == '.';
        return through(eof ? kEofValue : kInvalidNumber, stop);
      }
      // A trailing comma is named only in the record itself; an ignored
      // value is merely missing its element.
      if (c == ']' && p.after_comma && in_record) {
        return through(kTrailingComma, v);
      }
      return through(kExpectedValue, v);
    }
    case Expect::kKey: {
      const bool trailing_comma = p.after_comma && in_record;
      if (stop == n) return through(trailing_comma ? kEofValue : kEofObject, n);
      if (line[stop] == '}' && trailing_comma) {
        return through(kTrailingComma, stop);
      }
      return through(kKeyMustBeAString, stop);
    }
    case Expect::kColon:
      return through(stop == n ? kEofObject : kExpectedColon, stop);
    case Expect::kCommaOrEnd:
      break;
  }
  // A whole value stands before the stop.
  if (seen.depth == 0) return through(kTrailingCharacters, stop);
  if (stop == n) return through(seen.in_array ? kEofList : kEofObject, n);
  return through(
      seen.in_array ? kExpectedCommaOrBracket : kExpectedCommaOrBrace, stop);
}

}  // namespace ad
