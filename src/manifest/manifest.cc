#include "manifest/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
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
#include "base/json_limits.h"
#include "manifest/record_fault.h"

namespace ad {
namespace {

namespace json = boost::json;
using Where = RecordFault::Where;

constexpr size_t kReadBufferSize = 8192;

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

// What a failure message says a field, or the record itself, wanted.
std::string_view expected_of(std::optional<Field> field) {
  if (!field) return words::kExpectRecord;
  return *field == Field::kStart || *field == Field::kEnd
             ? words::kExpectU64
             : words::kExpectString;
}

// Builds one `Job` from the parser's events for one line, with no document
// tree. A value at depth 0 is the record; at depth 1 it fills the field
// `target_`; anything deeper sits inside an ignored key's value and is only
// checked for well-formedness by the parser. A refused record leaves its
// RecordFault, placed relative to where the parser stops.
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
    arrays_.reset();
    is_array_ = false;
    elements_ = 0;
    target_.reset();
    in_string_ = false;
    text_.clear();
    fault_.reset();
  }

  Job& job() { return job_; }
  const std::optional<RecordFault>& fault() const { return fault_; }

  // What the handler saw, for naming a fault that the parser found.
  Seen seen() const {
    // A string still arriving is no whole field yet.
    return {depth_, depth_ > 0 && arrays_[depth_],
            is_array_ && elements_ == kFieldCount && !in_string_};
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    return container_begin(false, ec);
  }
  bool on_array_begin(json::error_code& ec) {
    return container_begin(true, ec);
  }

  bool on_object_end(size_t, json::error_code& ec) {
    if (--depth_ != 0) return true;
    // filingDate is named first when both are absent.
    for (Field f : {Field::kFilingDate, Field::kAccession}) {
      if (!seen_[index(f)]) {
        return fail(ec, say(words::kMissingField, {name(f)}),
                    Where::kThroughStop);
      }
    }
    return true;
  }
  bool on_array_end(size_t, json::error_code& ec) {
    if (--depth_ != 0 || elements_ == kFieldCount) return true;
    return fail(ec, say(words::kInvalidLength, {std::to_string(elements_)}),
                Where::kThroughStop);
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
      return fail(ec, say(words::kDuplicateField, {name(*target_)}),
                  Where::kPastSpace);
    }
    seen_[index(*target_)] = true;
    return true;
  }

  bool on_string_part(std::string_view part, size_t, json::error_code& ec) {
    if (depth_ > 1) return true;
    if (!in_string_) {
      in_string_ = true;
      if (!element_begin(Where::kThroughQuote, ec)) return false;
    }
    if (wants_value()) text_.append(part);
    return true;
  }
  bool on_string(std::string_view part, size_t, json::error_code& ec) {
    if (depth_ > 1) return true;
    if (!in_string_ && !element_begin(Where::kThroughQuote, ec)) return false;
    in_string_ = false;
    if (!wants_value()) return true;
    std::string_view text = part;
    if (!text_.empty()) text = text_.append(part);
    if (depth_ == 1 && !is_u64(*target_)) {
      switch (*target_) {
        case Field::kFilingDate:
          job_.filingDate.assign(text);
          break;
        case Field::kAccession:
          job_.accession.assign(text);
          break;
        default:
          job_.filename.emplace(text);
          break;
      }
      text_.clear();
      return true;
    }
    // The parser stands on the closing quote.
    return type_error(say(words::kString, {debug_quote(text)}),
                      Where::kThroughStop, 0, ec);
  }

  bool on_number_part(std::string_view, json::error_code&) { return true; }

  bool on_int64(int64_t v, std::string_view text, json::error_code& ec) {
    if (!number_begin(text, ec)) return false;
    // The parser reads "01" as 0 followed by a stray digit; a leading zero
    // makes the whole number invalid wherever it stands.
    const size_t end = end_of(text);
    if (end < line_.size() && is_ascii_digit(line_[end]) &&
        (text == "0" || text == "-0")) {
      return fail(ec, say(words::kInvalidNumber), Where::kThrough, end);
    }
    if (!wants_value()) return true;
    // -0 has no integer reading of its own; it counts as a float.
    const bool negative_zero = v == 0 && text.front() == '-';
    if (depth_ == 1 && is_u64(*target_) && v >= 0 && !negative_zero) {
      set_u64(static_cast<uint64_t>(v));
      return true;
    }
    std::string found = negative_zero
                            ? say(words::kFloat, {"-0.0"})
                            : say(words::kInteger, {std::to_string(v)});
    if (depth_ == 1 && is_u64(*target_) && v < 0) {
      return fail(ec, say(words::kInvalidValue, {found, expected_of(target_)}),
                  Where::kBefore, end);
    }
    return type_error(found, Where::kBefore, end, ec);
  }

  bool on_uint64(uint64_t v, std::string_view text, json::error_code& ec) {
    if (!number_begin(text, ec)) return false;
    if (!wants_value()) return true;
    if (depth_ == 1 && is_u64(*target_)) {
      set_u64(v);
      return true;
    }
    return type_error(say(words::kInteger, {std::to_string(v)}), Where::kBefore,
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
        return fail(ec, say(words::kNumberOutOfRange), Where::kBefore,
                    end_of(text));
      }
      v = text.front() == '-' ? -0.0 : 0.0;  // underflow reads as zero
    }
    return type_error(say(words::kFloat, {float_text(v)}), Where::kBefore,
                      end_of(text), ec);
  }

  bool on_bool(bool b, json::error_code& ec) {
    if (depth_ > 1) return true;
    if (!element_begin(Where::kThroughStop, ec)) return false;
    if (!wants_value()) return true;
    // The parser stands on the word's first byte.
    return type_error(say(words::kBoolean, {b ? "true" : "false"}),
                      Where::kThroughWord, 0, ec);
  }

  bool on_null(json::error_code& ec) {
    if (depth_ > 1) return true;
    if (!element_begin(Where::kThroughStop, ec)) return false;
    if (!wants_value()) return true;
    if (depth_ == 1 && *target_ != Field::kFilingDate &&
        *target_ != Field::kAccession) {
      return true;  // an optional field left absent
    }
    return type_error(say(words::kNull), Where::kThroughWord, 0, ec);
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

  bool fail(json::error_code& ec, std::string what, Where where,
            size_t at = 0) {
    fault_ = RecordFault{std::move(what), where, at};
    // Any code stops the parser; the fault lives here.
    ec = boost::system::errc::make_error_code(
        boost::system::errc::invalid_argument);
    return false;
  }

  bool type_error(const std::string& found, Where where, size_t at,
                  json::error_code& ec) {
    std::optional<Field> field;
    if (depth_ == 1) field = target_;
    return fail(ec, say(words::kInvalidType, {found, expected_of(field)}),
                where, at);
  }

  // A value starts at depth 1 of an array record: it fills the next field.
  // `where` and `at` place its first byte should it be one too many.
  bool element_begin(Where where, json::error_code& ec, size_t at = 0) {
    if (depth_ != 1 || !is_array_) return true;
    if (elements_ == kFieldCount) {
      return fail(ec, say(words::kTrailingCharacters), where, at);
    }
    target_ = static_cast<Field>(elements_++);
    return true;
  }

  bool number_begin(std::string_view text, json::error_code& ec) {
    if (depth_ > 1) return true;
    return element_begin(Where::kThrough, ec, end_of(text) - text.size());
  }

  bool container_begin(bool is_array, json::error_code& ec) {
    if (depth_ == 0) is_array_ = is_array;
    if (depth_ == 1) {
      if (!element_begin(Where::kThroughStop, ec)) return false;
      // The reader refuses a container before reading into it.
      if (target_) {
        return type_error(say(is_array ? words::kSequence : words::kMap),
                          Where::kBeforeStop, 0, ec);
      }
    }
    arrays_[++depth_] = is_array;
    return true;
  }

  void set_u64(uint64_t v) {
    (*target_ == Field::kStart ? job_.start : job_.end) = v;
  }

  std::string_view line_;
  Job job_;
  bool seen_[kFieldCount] = {};
  size_t depth_ = 0;                       // containers open
  std::bitset<kMaxJsonDepth + 1> arrays_;  // which of them are arrays, by depth
  bool is_array_ = false;                  // the record uses the array form
  size_t elements_ = 0;                    // values begun in an array record
  std::optional<Field> target_;  // what a depth-1 value fills; none: ignored
  bool in_string_ = false;       // string parts have begun to arrive
  std::string text_;             // a key or string value arriving in parts
  std::optional<RecordFault> fault_;
};

json::parse_options parser_options() {
  json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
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
      return Error(say(words::kNotUtf8));
    }
    RecordHandler& h = parser_.handler();
    parser_.reset();
    h.start(line);
    json::error_code ec;
    const size_t stop = parser_.write_some(false, line.data(), line.size(), ec);
    if (h.fault()) return refuse(*h.fault(), line, stop);
    if (ec) return refuse(syntax_fault(line, stop, ec, h.seen()), line, stop);
    if (stop < line.size()) {
      return refuse({say(words::kTrailingCharacters), Where::kThroughStop},
                    line, stop);
    }
    jobs_.push_back(std::move(h.job()));
    return {};
  }

 private:
  Error refuse(const RecordFault& fault, std::string_view line, size_t stop) {
    return Error(fault.message(line, stop))
        .with_context(say(words::kInvalidRecord, {std::to_string(line_no_)}));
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
