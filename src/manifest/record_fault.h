#pragma once

#include <boost/json/error.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// Why and where the manifest reader refuses a record, for the record reader
// in manifest.cc. Pure; any thread.
namespace ad {

/// The manifest reader's texts. The parent tool hands them on to people, and
/// scripts match on them: they are a contract, and none may change by a
/// byte. "{}" marks a detail, which say() fills in.
namespace words {
// What is wrong with a record.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedCommaOrBrace = "expected `,` or `}`";
inline constexpr std::string_view kExpectedCommaOrBracket =
    "expected `,` or `]`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate =
    "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape =
    "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kMissingField = "missing field `{}`";
inline constexpr std::string_view kDuplicateField = "duplicate field `{}`";
inline constexpr std::string_view kInvalidType =
    "invalid type: {}, expected {}";
inline constexpr std::string_view kInvalidValue =
    "invalid value: {}, expected {}";
inline constexpr std::string_view kInvalidLength =
    "invalid length {}, expected struct Job with 5 elements";
// What a field, or the record, found instead...
inline constexpr std::string_view kNull = "null";
inline constexpr std::string_view kInteger = "integer `{}`";
inline constexpr std::string_view kFloat = "floating point `{}`";
inline constexpr std::string_view kBoolean = "boolean `{}`";
inline constexpr std::string_view kString = "string {}";
inline constexpr std::string_view kMap = "map";
inline constexpr std::string_view kSequence = "sequence";
// ...and what it expected.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectRecord = "struct Job";
// Around the rest.
inline constexpr std::string_view kAtColumn = "{} at line 1 column {}";
inline constexpr std::string_view kInvalidRecord =
    "invalid manifest record on line {}";
inline constexpr std::string_view kNotUtf8 =
    "stream did not contain valid UTF-8";
}  // namespace words

/// `words` with `details` filling its "{}" marks in order.
std::string say(std::string_view words,
                std::initializer_list<std::string_view> details = {});

/// The shortest text that reads back as `v`, always with a decimal point or
/// an exponent, as the reader shows a number: 1.0, 0.001, 1e100,
/// 1.8446744073709552e19.
std::string float_text(double v);

/// A refused record: what is wrong and where the reader gave up on the line.
/// The column it reports is the number of bytes of the line it had read.
/// The record's handler and the parser each know part of where: the handler
/// names a place relative to the parser's stop, settled once the parser has
/// returned.
struct RecordFault {
  enum class Where : uint8_t {
    kThrough,       // through byte `at`, or the whole line when it ends first
    kBefore,        // up to byte `at`
    kThroughStop,   // through the byte the parser stopped at
    kBeforeStop,    // up to the byte the parser stopped at
    kThroughWord,   // through the true, false or null that starts at the stop
    kPastSpace,     // through the white space after the byte at the stop
    kThroughQuote,  // through the opening quote of the string around the stop
  };

  std::string what;
  Where where;
  size_t at = 0;

  /// "{what} at line 1 column {c}" for `line`, on which the parser stopped
  /// at byte `stop`.
  std::string message(std::string_view line, size_t stop) const;
};

/// What the record's handler had seen when the parser stopped.
struct Seen {
  size_t depth;      // containers open
  bool in_array;     // the innermost one is an array
  bool fields_full;  // a record of the array form has all its fields
};

/// The fault that made the parser stop with `ec` at byte `stop` of `line`.
/// The parser names most faults a bare syntax error, and its stop is not
/// always where the reader reports the fault; the rest is read from the
/// bytes around the stop and from what the handler saw.
RecordFault syntax_fault(std::string_view line, size_t stop,
                         boost::json::error_code ec, const Seen& seen);

}  // namespace ad
