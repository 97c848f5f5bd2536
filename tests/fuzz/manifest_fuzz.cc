// read_jobs over arbitrary manifest files (lines longer than its read buffer
// included). An independent reading decides each line: UTF-8 first, then the
// JSON syntax (Boost.JSON's parser, 127 levels), then the record rules. The
// jobs must match that reading, or the error must name the first line that
// it refuses, with a column inside that line.
#include <sys/mman.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "manifest/manifest.h"

namespace {

namespace json = boost::json;
using fuzz::require;

// One value directly inside the record: its key (object form), its kind and,
// for strings and numbers, its text (decoded for strings, as written for
// numbers).
struct Field {
  std::string key;
  enum Kind { kString, kNull, kBool, kUnsigned, kNegative, kFloat, kContainer };
  Kind kind;
  std::string text;
  uint64_t number = 0;
};

// Records the shape of the record and nothing deeper.
struct ShapeHandler {
  static constexpr size_t max_array_size = -1;
  static constexpr size_t max_object_size = -1;
  static constexpr size_t max_string_size = -1;
  static constexpr size_t max_key_size = -1;

  char top = 0;  // '{', '[' or 0 for a scalar record
  std::vector<Field> fields;
  size_t depth = 0;
  std::string key, part;

  void add(Field::Kind kind, std::string text = {}, uint64_t number = 0) {
    if (depth != 1) return;
    fields.push_back(
        {top == '{' ? key : std::string(), kind, std::move(text), number});
  }
  bool begin(char c) {
    if (depth == 0) top = c;
    add(Field::kContainer);
    ++depth;
    return true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return begin('{'); }
  bool on_array_begin(json::error_code&) { return begin('['); }
  bool on_object_end(size_t, json::error_code&) { return --depth, true; }
  bool on_array_end(size_t, json::error_code&) { return --depth, true; }
  bool on_key_part(std::string_view s, size_t, json::error_code&) {
    part.append(s);
    return true;
  }
  bool on_key(std::string_view s, size_t, json::error_code&) {
    key = part + std::string(s);
    part.clear();
    return true;
  }
  bool on_string_part(std::string_view s, size_t, json::error_code&) {
    part.append(s);
    return true;
  }
  bool on_string(std::string_view s, size_t, json::error_code&) {
    add(Field::kString, part + std::string(s));
    part.clear();
    return true;
  }
  bool on_number_part(std::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t v, std::string_view text, json::error_code&) {
    // "-0" is read as an integer here but is no unsigned number.
    if (v >= 0 && text.front() != '-') {
      add(Field::kUnsigned, std::string(text), static_cast<uint64_t>(v));
    } else {
      add(Field::kNegative, std::string(text));
    }
    return true;
  }
  bool on_uint64(uint64_t v, std::string_view text, json::error_code&) {
    add(Field::kUnsigned, std::string(text), v);
    return true;
  }
  bool on_double(double, std::string_view text, json::error_code&) {
    add(Field::kFloat, std::string(text));
    return true;
  }
  bool on_bool(bool, json::error_code&) {
    add(Field::kBool);
    return true;
  }
  bool on_null(json::error_code&) {
    add(Field::kNull);
    return true;
  }
  bool on_comment_part(std::string_view, json::error_code&) { return true; }
  bool on_comment(std::string_view, json::error_code&) { return true; }
};

constexpr std::string_view kKeys[5] = {"filingDate", "accession", "start",
                                       "end", "filename"};

// Fills slot `i` of `job` from `f`; false when the field refuses the value.
bool fill(ad::Job& job, size_t i, const Field& f) {
  switch (i) {
    case 0:
    case 1:
      if (f.kind != Field::kString) return false;
      (i == 0 ? job.filingDate : job.accession) = f.text;
      return true;
    case 2:
    case 3:
      if (f.kind == Field::kNull) return true;
      if (f.kind != Field::kUnsigned) return false;
      (i == 2 ? job.start : job.end) = f.number;
      return true;
    default:
      if (f.kind == Field::kNull) return true;
      if (f.kind != Field::kString) return false;
      job.filename = f.text;
      return true;
  }
}

// Whether `line` is one JSON value nested at most 127 deep.
bool well_formed(std::string_view line) {
  json::parse_options options;
  options.max_depth = 127;
  json::error_code ec;
  json::monotonic_resource arena;
  static_cast<void>(json::parse(line, ec, &arena, options));
  return !ec;
}

// The job that `line` (valid UTF-8, no LF) holds, or none when it is no
// valid record.
std::optional<ad::Job> reference_record(std::string_view line) {
  json::parse_options options;
  options.max_depth = 127;
  json::basic_parser<ShapeHandler> parser(options);
  json::error_code ec;
  const size_t used = parser.write_some(false, line.data(), line.size(), ec);
  // Boost.JSON's tree parser must agree on the syntax.
  json::error_code tree_ec;
  json::monotonic_resource arena;
  static_cast<void>(json::parse(line, tree_ec, &arena, options));
  require(!tree_ec == (!ec && used == line.size()),
          "Boost.JSON's two parsers disagree");
  if (tree_ec) return std::nullopt;

  const ShapeHandler& shape = parser.handler();
  ad::Job job;
  if (shape.top == '[') {
    if (shape.fields.size() != 5) return std::nullopt;
    for (size_t i = 0; i < 5; ++i) {
      if (!fill(job, i, shape.fields[i])) return std::nullopt;
    }
    return job;
  }
  if (shape.top != '{') return std::nullopt;
  bool seen[5] = {};
  for (const Field& f : shape.fields) {
    for (size_t i = 0; i < 5; ++i) {
      if (f.key != kKeys[i]) continue;
      if (seen[i] || !fill(job, i, f)) return std::nullopt;
      seen[i] = true;
    }
  }
  if (!seen[0] || !seen[1]) return std::nullopt;
  return job;
}

// Lines as the manifest splits them: at LF, without the LF and one CR before
// it; a last line without LF counts, an empty tail after the last LF does not.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// A refusal "{fault} at line 1 column {C}", taken apart.
struct Refusal {
  std::string fault;
  size_t column = 0;
};

std::optional<Refusal> parse_refusal(const std::string& message) {
  const size_t at = message.rfind(" at line 1 column ");
  if (at == std::string::npos || at == 0) return std::nullopt;
  Refusal r{message.substr(0, at)};
  char tail = 0;
  if (std::sscanf(message.c_str() + at, " at line 1 column %zu%c", &r.column,
                  &tail) != 1) {
    return std::nullopt;
  }
  return r;
}

// Faults of a record that is well-formed JSON.
bool is_record_fault(const std::string& fault) {
  for (std::string_view start :
       {"missing field `", "duplicate field `",
        "invalid type: ", "invalid value: ", "invalid length "}) {
    if (fault.starts_with(start)) return true;
  }
  // Boost.JSON reads a number beyond the double range as infinity; the
  // reader refuses it.
  return fault == "trailing characters" || fault == "number out of range";
}

// Faults of the JSON text itself.
bool is_syntax_fault(const std::string& fault) {
  for (std::string_view known :
       {"EOF while parsing a value", "EOF while parsing a list",
        "EOF while parsing an object", "EOF while parsing a string",
        "expected value", "expected `:`", "expected `,` or `}`",
        "expected `,` or `]`", "expected ident", "invalid escape",
        "invalid number", "number out of range", "invalid unicode code point",
        "control character (\\u0000-\\u001F) found while parsing a string",
        "key must be a string", "lone leading surrogate in hex escape",
        "unexpected end of hex escape", "trailing comma",
        "recursion limit exceeded"}) {
    if (fault == known) return true;
  }
  return false;
}

// The manifest lives in one memory file for the whole session, rewritten for
// each input; read_jobs opens it afresh through /proc, by a pinned
// descriptor.
const std::string& manifest_path(int& fd) {
  static int file = fuzz::pin_fd(memfd_create("manifest", MFD_CLOEXEC));
  static const std::string path = "/proc/self/fd/" + std::to_string(file);
  fd = file;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int fd = -1;
  const std::string& path = manifest_path(fd);
  require(fd >= 0 && ftruncate(fd, 0) == 0 &&
              pwrite(fd, data, size, 0) == static_cast<ssize_t>(size),
          "cannot write the manifest");
  ad::Result<std::vector<ad::Job>> ours = ad::read_jobs(path);

  std::vector<ad::Job> expected;
  const std::vector<std::string_view> lines = split_lines(text);
  for (size_t k = 0; k < lines.size(); ++k) {
    if (fuzz::utf8_fault(lines[k])) {
      require(!ours.ok() && ours.error().chain() ==
                                std::vector<std::string>{
                                    "stream did not contain valid UTF-8"},
              "a line that is not UTF-8 is not refused as such");
      return 0;
    }
    std::optional<ad::Job> job = reference_record(lines[k]);
    if (!job) {
      require(!ours.ok(), "a bad record is accepted");
      const std::vector<std::string>& chain = ours.error().chain();
      require(chain.size() == 2 && chain[0] ==
                                       "invalid manifest record on "
                                       "line " +
                                           std::to_string(k + 1),
              "the refusal names another line");
      const std::optional<Refusal> refusal = parse_refusal(chain[1]);
      require(refusal.has_value(), "the refusal names no column");
      const size_t column = refusal->column;
      require(column <= lines[k].size() && (column > 0 || lines[k].empty()),
              "the refusal column lies outside the line");
      require(is_record_fault(refusal->fault) ||
                  (!well_formed(lines[k]) && is_syntax_fault(refusal->fault)),
              "the refusal names an unknown fault or a syntax fault in "
              "well-formed JSON");
      return 0;
    }
    expected.push_back(std::move(*job));
  }
  require(ours.ok(), "a good manifest is refused");
  require(*ours == expected, "the jobs differ from the records");
  return 0;
}
