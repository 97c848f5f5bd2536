#include "manifest/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/debug_quote.h"

namespace ad {
namespace {

namespace json = boost::json;

constexpr size_t kReadBufferSize = 8192;

// Containers may nest 127 deep; the 128th level is refused before the
// parser's own stack can grow without bound.
constexpr size_t kMaxDepth = 127;

// The record's fields, in the order the array form lists them.
enum class Field : uint8_t { kFilingDate, kAccession, kStart, kEnd, kFilename };
constexpr size_t kFieldCount = 5;
constexpr std::string_view kFieldNames[kFieldCount] = {
    "filingDate", "accession", "start", "end", "filename"};

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when no byte of `text` has its high bit set. Eight bytes at a time:
// manifests are almost always ASCII, and this spares the full UTF-8 check.
bool is_ascii(std::string_view text) {
  size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080u) == 0;
}

bool is_structural(char c) {
  return std::string_view("{}[]:,\"").find(c) != std::string_view::npos;
}

// The shortest text that reads back as `v`, always showing a decimal point or
// an exponent: 1.0, 0.001, 1e100, 1.8446744073709552e19.
std::string format_float(double v) {
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0.0";
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(v),
                                  std::chars_format::scientific)
                        .ptr;
  // to_chars gives "d.ddde+XX" with the fewest digits that round-trip.
  std::string_view sci(buf, end - buf);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  if (kk >= length && kk <= 16) {
    out += digits;
    out.append(kk - length, '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// What a failure message says a field, or the record itself, wanted.
std::string_view expected_of(std::optional<Field> field) {
  if (!field) return "struct Job";
  return *field == Field::kStart || *field == Field::kEnd ? "u64" : "a string";
}

// Where, relative to the parser's stop offset, a handler failure is reported.
enum class Anchor {
  kAbsolute,    // `column` as given
  kStop,        // stop offset + `column`
  kAfterSpace,  // the first non-space byte after the stop offset
  kString,      // the string that holds the stop offset: its start + `column`
};

// Builds one `Job` from the parser's events for one line, with no document
// tree. A value at depth 0 is the record; at depth 1 it fills the field
// `target_`; anything deeper sits inside an ignored key's value and is only
// checked for well-formedness by the parser.
class RecordHandler {
 public:
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();

  // Prepares for the record held by `line`, which must outlive the parse.
  void start(std::string_view line) {
    line_ = line;
    job_ = Job{};
    std::fill(std::begin(seen_), std::end(seen_), false);
    depth_ = 0;
    is_array_ = false;
    elements_ = 0;
    target_.reset();
    in_string_ = false;
    text_.clear();
    failure_.clear();
  }

  Job& job() { return job_; }
  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }
  Anchor anchor() const { return anchor_; }
  size_t column() const { return column_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    return container_begin("map", ec);
  }
  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0) is_array_ = true;
    return container_begin("sequence", ec);
  }

  bool on_object_end(size_t, json::error_code& ec) {
    if (--depth_ != 0) return true;
    // filingDate is named first when both are absent.
    for (Field f : {Field::kFilingDate, Field::kAccession}) {
      if (!seen_[index(f)]) {
        return fail(ec, "missing field `" + std::string(name(f)) + "`",
                    Anchor::kStop, 1);
      }
    }
    return true;
  }
  bool on_array_end(size_t, json::error_code& ec) {
    if (--depth_ != 0 || elements_ == kFieldCount) return true;
    return fail(ec,
                "invalid length " + std::to_string(elements_) +
                    ", expected struct Job with 5 elements",
                Anchor::kStop, 1);
  }

  bool on_key_part(std::string_view part, size_t, json::error_code&) {
    if (depth_ == 1) text_.append(part);
    return true;
  }
  bool on_key(std::string_view part, size_t, json::error_code& ec) {
    if (depth_ != 1) return true;
    std::string_view key = part;
    if (!text_.empty()) key = text_.append(part);
    target_ = field_named(key);
    text_.clear();
    if (!target_) return true;
    if (seen_[index(*target_)]) {
      return fail(ec, "duplicate field `" + std::string(name(*target_)) + "`",
                  Anchor::kAfterSpace, 0);
    }
    seen_[index(*target_)] = true;
    return true;
  }

  bool on_string_part(std::string_view part, size_t, json::error_code& ec) {
    if (depth_ > 1) return true;
    if (!in_string_) {
      in_string_ = true;
      if (!element_begin(Anchor::kString, 1, ec)) return false;
    }
    if (wants_value()) text_.append(part);
    return true;
  }
  bool on_string(std::string_view part, size_t, json::error_code& ec) {
    if (depth_ > 1) return true;
    if (!in_string_ && !element_begin(Anchor::kString, 1, ec)) return false;
    in_string_ = false;
    if (!wants_value()) return true;
    std::string_view text = part;
    if (!text_.empty()) text = text_.append(part);
    if (depth_ == 1) {
      switch (*target_) {
        case Field::kFilingDate:
          job_.filingDate.assign(text);
          break;
        case Field::kAccession:
          job_.accession.assign(text);
          break;
        case Field::kFilename:
          job_.filename.emplace(text);
          break;
        case Field::kStart:
        case Field::kEnd:
          return type_error("string " + debug_quote(text), Anchor::kStop, 1,
                            ec);
      }
      text_.clear();
      return true;
    }
    return type_error("string " + debug_quote(text), Anchor::kStop, 1, ec);
  }

  bool on_number_part(std::string_view, json::error_code&) { return true; }

  bool on_int64(int64_t v, std::string_view text, json::error_code& ec) {
    if (!number_begin(text, ec)) return false;
    // The parser reads "01" as 0 followed by a stray digit; a leading zero
    // makes the whole number invalid wherever it stands.
    const size_t end = end_of(text);
    if (end < line_.size() && is_digit(line_[end]) &&
        (text == "0" || text == "-0")) {
      return fail(ec, "invalid number", Anchor::kAbsolute, end + 1);
    }
    if (!wants_value()) return true;
    // -0 has no integer reading of its own; it counts as a float.
    const bool negative_zero = v == 0 && text.front() == '-';
    if (depth_ == 1 && is_u64(*target_) && v >= 0 && !negative_zero) {
      set_u64(static_cast<uint64_t>(v));
      return true;
    }
    std::string found = negative_zero ? "floating point `-0.0`"
                                      : "integer `" + std::to_string(v) + "`";
    if (depth_ == 1 && is_u64(*target_) && v < 0) {
      return fail(ec, "invalid value: " + found + ", expected u64",
                  Anchor::kAbsolute, end);
    }
    return type_error(found, Anchor::kAbsolute, end, ec);
  }

  bool on_uint64(uint64_t v, std::string_view text, json::error_code& ec) {
    if (!number_begin(text, ec)) return false;
    if (!wants_value()) return true;
    if (depth_ == 1 && is_u64(*target_)) {
      set_u64(v);
      return true;
    }
    return type_error("integer `" + std::to_string(v) + "`", Anchor::kAbsolute,
                      end_of(text), ec);
  }

  bool on_double(double approx, std::string_view text, json::error_code& ec) {
    if (!number_begin(text, ec)) return false;
    // Numbers inside ignored values are only checked for syntax, so they
    // may be as large as they like.
    if (!wants_value()) return true;
    // The parser's conversion may be off in the last digit; read the text
    // again, correctly rounded, for the message.
    double v = 0;
    const auto read =
        std::from_chars(text.data(), text.data() + text.size(), v);
    if (read.ec == std::errc::result_out_of_range) {
      if (std::isinf(approx) || std::fabs(approx) >= 1) {
        return fail(ec, "number out of range", Anchor::kAbsolute, end_of(text));
      }
      v = text.front() == '-' ? -0.0 : 0.0;  // underflow reads as zero
    }
    return type_error("floating point `" + format_float(v) + "`",
                      Anchor::kAbsolute, end_of(text), ec);
  }

  bool on_bool(bool b, json::error_code& ec) {
    if (depth_ > 1) return true;
    if (!element_begin(Anchor::kStop, 1, ec)) return false;
    if (!wants_value()) return true;
    // The parser stops at the start of the word; report its end.
    return type_error(b ? "boolean `true`" : "boolean `false`", Anchor::kStop,
                      b ? 4 : 5, ec);
  }

  bool on_null(json::error_code& ec) {
    if (depth_ > 1) return true;
    if (!element_begin(Anchor::kStop, 1, ec)) return false;
    if (!wants_value()) return true;
    if (depth_ == 1 && *target_ != Field::kFilingDate &&
        *target_ != Field::kAccession) {
      return true;  // an optional field left absent
    }
    return type_error("null", Anchor::kStop, 4, ec);
  }

  bool on_comment_part(std::string_view, json::error_code&) { return true; }
  bool on_comment(std::string_view, json::error_code&) { return true; }

 private:
  static size_t index(Field f) { return static_cast<size_t>(f); }
  static std::string_view name(Field f) { return kFieldNames[index(f)]; }
  static bool is_u64(Field f) { return f == Field::kStart || f == Field::kEnd; }

  static std::optional<Field> field_named(std::string_view key) {
    for (size_t i = 0; i < kFieldCount; ++i)
      if (key == kFieldNames[i]) return static_cast<Field>(i);
    return std::nullopt;
  }

  size_t end_of(std::string_view text) const {
    return static_cast<size_t>(text.data() + text.size() - line_.data());
  }

  // True when the current value is the record or fills a field, false when
  // it belongs to an ignored key.
  bool wants_value() const { return depth_ == 0 || target_.has_value(); }

  bool fail(json::error_code& ec, std::string message, Anchor anchor,
            size_t column) {
    failure_ = std::move(message);
    anchor_ = anchor;
    column_ = column;
    // Any code stops the parser; the message lives here.
    ec = boost::system::errc::make_error_code(
        boost::system::errc::invalid_argument);
    return false;
  }

  bool type_error(const std::string& found, Anchor anchor, size_t column,
                  json::error_code& ec) {
    std::optional<Field> field;
    if (depth_ == 1) field = target_;
    return fail(ec,
                "invalid type: " + found + ", expected " +
                    std::string(expected_of(field)),
                anchor, column);
  }

  // A value starts at depth 1 of an array record: it fills the next field.
  // `anchor` and `column` locate its first byte should it be one too many.
  bool element_begin(Anchor anchor, size_t column, json::error_code& ec) {
    if (depth_ != 1 || !is_array_) return true;
    if (elements_ == kFieldCount) {
      return fail(ec, "trailing characters", anchor, column);
    }
    target_ = static_cast<Field>(elements_++);
    return true;
  }

  bool number_begin(std::string_view text, json::error_code& ec) {
    if (depth_ > 1) return true;
    return element_begin(Anchor::kAbsolute, end_of(text) - text.size() + 1, ec);
  }

  bool container_begin(std::string_view kind, json::error_code& ec) {
    if (depth_ == 1) {
      if (!element_begin(Anchor::kStop, 1, ec)) return false;
      // The reader refuses a container before reading into it.
      if (target_) return type_error(std::string(kind), Anchor::kStop, 0, ec);
    }
    ++depth_;
    return true;
  }

  void set_u64(uint64_t v) {
    (*target_ == Field::kStart ? job_.start : job_.end) = v;
  }

  std::string_view line_;
  Job job_;
  bool seen_[kFieldCount] = {};
  size_t depth_ = 0;             // containers open
  bool is_array_ = false;        // the record uses the array form
  size_t elements_ = 0;          // values begun in an array record
  std::optional<Field> target_;  // what a depth-1 value fills; none: ignored
  bool in_string_ = false;       // string parts have begun to arrive
  std::string text_;             // a key or string value arriving in parts
  std::string failure_;
  Anchor anchor_ = Anchor::kStop;
  size_t column_ = 0;
};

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

struct Fault {
  std::string message;
  size_t column;
};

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
      if (is_digit(c)) {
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
    if (i < n && is_digit(line[i])) return Fault{"invalid number", i + 1};
  } else if (is_digit(line[i])) {
    while (i < n && is_digit(line[i])) ++i;
  } else {
    return Fault{"invalid number", i + 1};
  }
  if (i < n && line[i] == '.') {
    ++i;
    if (i == n) return Fault{"EOF while parsing a value", n};
    if (!is_digit(line[i])) return Fault{"invalid number", i + 1};
    while (i < n && is_digit(line[i])) ++i;
  }
  if (i < n && (line[i] == 'e' || line[i] == 'E')) {
    ++i;
    if (i < n && (line[i] == '+' || line[i] == '-')) ++i;
    if (i == n) return invalid_at_end;
    if (!is_digit(line[i])) return Fault{"invalid number", i + 1};
  }
  return std::nullopt;
}

// Names a fault the parser found at byte `stop`. The parser reports most
// faults as a bare syntax error, so the message comes from what stands at
// `stop` and what came before it.
Fault diagnose(std::string_view line, size_t stop, json::error_code ec) {
  const size_t n = line.size();
  const Place p = locate(line, stop);
  const bool in_record = p.depth == 1;
  // Once an array record has its five fields nothing else may follow.
  if (p.expect == Place::kValue && in_record && p.container == '[' &&
      p.after_comma && p.values == kFieldCount) {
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
      if (c == '-' || is_digit(c)) {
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

json::parse_options parser_options() {
  json::parse_options opt;
  opt.max_depth = kMaxDepth;
  // Lines are checked for valid UTF-8 before they are parsed.
  opt.allow_invalid_utf8 = true;
  return opt;
}

// Parses manifest lines into jobs, one parser reused for all lines.
class ManifestParser {
 public:
  ManifestParser() : parser_(parser_options()) {}

  std::vector<Job>& jobs() { return jobs_; }

  // Parses the next line (its LF already removed) and appends its job.
  Status add_line(std::string_view line) {
    ++line_no_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_ascii(line) && !is_valid_utf8(line)) {
      return Error("stream did not contain valid UTF-8");
    }
    RecordHandler& h = parser_.handler();
    parser_.reset();
    h.start(line);
    json::error_code ec;
    const size_t stop = parser_.write_some(false, line.data(), line.size(), ec);
    std::optional<Fault> fault;
    if (h.failed()) {
      fault = Fault{h.failure(), handler_column(line, stop)};
    } else if (ec) {
      fault = diagnose(line, stop, ec);
    } else if (stop < line.size()) {
      fault = Fault{"trailing characters", stop + 1};
    }
    if (fault) {
      return Error(fault->message + " at line 1 column " +
                   std::to_string(fault->column))
          .with_context("invalid manifest record on line " +
                        std::to_string(line_no_));
    }
    jobs_.push_back(std::move(h.job()));
    return {};
  }

 private:
  size_t handler_column(std::string_view line, size_t stop) const {
    const RecordHandler& h = parser_.handler();
    switch (h.anchor()) {
      case Anchor::kAbsolute:
        return h.column();
      case Anchor::kStop:
        return stop + h.column();
      case Anchor::kAfterSpace: {
        size_t i = stop + 1;
        while (i < line.size() && is_json_space(line[i])) ++i;
        return i;
      }
      case Anchor::kString:
        return locate(line, stop).start + h.column();
    }
    return stop;
  }

  json::basic_parser<RecordHandler> parser_;
  std::vector<Job> jobs_;
  size_t line_no_ = 0;
};

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::vector<Job>> read_jobs(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::from_errno(errno);
  struct stat st;
  const uint64_t size =
      ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;

  ManifestParser parser;
  char buf[kReadBufferSize];
  std::string partial;  // a line that runs past the end of the buffer
  bool first = true;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (got == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(got));
    if (first) {
      first = false;
      // Size the list from the whole lines of the first buffer, with a
      // margin: a short guess costs a copy of every job, while capacity
      // never written costs no memory.
      const size_t last_lf = chunk.rfind('\n');
      if (last_lf != std::string_view::npos && size > 0) {
        const auto lines =
            static_cast<uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
        const uint64_t guess = size * lines / (last_lf + 1);
        parser.jobs().reserve(guess + guess / 4 + 1);
      }
    }
    for (;;) {
      const size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      Status status;
      if (partial.empty()) {
        status = parser.add_line(chunk.substr(0, lf));
      } else {
        partial.append(chunk.substr(0, lf));
        status = parser.add_line(partial);
        partial.clear();
      }
      if (!status) return std::move(status).error();
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!partial.empty()) {
    if (Status status = parser.add_line(partial); !status) {
      return std::move(status).error();
    }
  }
  return std::move(parser.jobs());
}

}  // namespace ad
