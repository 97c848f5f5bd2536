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

/// The manifest reader's texts: a contract, one row each in the table of
/// record_fault.cc.
enum class Words : uint8_t {
  // What is wrong with a record.
  kEofValue,
  kEofObject,
  kEofList,
  kEofString,
  kTrailingCharacters,
  kTrailingComma,
  kExpectedValue,
  kExpectedColon,
  kExpectedCommaOrBrace,
  kExpectedCommaOrBracket,
  kExpectedIdent,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kControlCharacter,
  kKeyMustBeAString,
  kLoneLeadingSurrogate,
  kUnexpectedEndOfHexEscape,
  kRecursionLimit,
  kMissingField,
  kDuplicateField,
  kInvalidType,
  kInvalidValue,
  kInvalidLength,
  // What a field, or the record, found instead...
  kNull,
  kInteger,
  kFloat,
  kBoolean,
  kString,
  kMap,
  kSequence,
  // ...and what it expected.
  kExpectString,
  kExpectU64,
  kExpectRecord,
  // Around the rest.
  kAtColumn,
  kInvalidRecord,
  kNotUtf8,
};

/// The text of `words` with `details` filling its "{}" marks in order.
std::string say(Words words, std::initializer_list<std::string_view> details);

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
