#pragma once

#include <boost/json/error.hpp>
#include <cstddef>
#include <string>
#include <string_view>

// Finds the column and the wording of a fault in one manifest line, for the
// record reader in manifest.cc. The reader's parser stops at a fault without
// naming it well; these read the line again up to where it stopped.
namespace ad::manifest_fault {

/// A fault in one line: its message and the 1-based column it is shown at.
struct Fault {
  std::string message;
  size_t column;
};

/// Where, relative to the parser's stop offset, the reader reports a fault
/// it found in a value.
enum class Anchor {
  kAbsolute,    // `column` as given
  kStop,        // stop offset + `column`
  kAfterSpace,  // the first non-space byte after the stop offset
  kString,      // the string that holds the stop offset: its start + `column`
};

/// The column of a fault the reader raised while the parser stood at byte
/// `stop` of `line`, placed by `anchor` and `column`. Pure; any thread.
size_t anchored_column(std::string_view line, size_t stop, Anchor anchor,
                       size_t column);

/// Names the fault the parser found at byte `stop` of `line` with `ec`. The
/// parser reports most faults as a bare syntax error, so the message comes
/// from what stands at `stop` and what came before it. `fields` is how many
/// values a record in the array form holds: past them nothing may follow.
/// Pure; any thread.
Fault diagnose(std::string_view line, size_t stop, boost::json::error_code ec,
               size_t fields);

}  // namespace ad::manifest_fault
