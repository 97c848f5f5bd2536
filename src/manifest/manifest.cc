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
#include "base/decimal.h"
#include "manifest/error_locator.h"

namespace ad {
namespace {

namespace json = boost::json;
using manifest_fault::Anchor;
using manifest_fault::anchored_column;
using manifest_fault::diagnose;
using manifest_fault::Fault;

constexpr size_t kReadBufferSize = 8192;

// Containers may nest 127 deep; the 128th level is refused before the
// parser's own stack can grow without bound.
constexpr size_t kMaxDepth = 127;

// The record's fields, in the order the array form lists them.
enum class Field : uint8_t { kFilingDate, kAccession, kStart, kEnd, kFilename };
constexpr size_t kFieldCount = 5;
constexpr std::string_view kFieldNames[kFieldCount] = {
    "filingDate", "accession", "start", "end", "filename"};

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
    if (end < line_.size() && is_ascii_digit(line_[end]) &&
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
      fault = Fault{h.failure(),
                    anchored_column(line, stop, h.anchor(), h.column())};
    } else if (ec) {
      fault = diagnose(line, stop, ec, kFieldCount);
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
