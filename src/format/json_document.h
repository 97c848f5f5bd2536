#pragma once

#include <string_view>

#include "base/error.h"

namespace ad {

/// Checks that `bytes` hold exactly one JSON value of any kind, with only
/// JSON white space (space, tab, LF, CR) around it, strings in valid UTF-8,
/// and arrays and objects nested at most 127 levels deep. Builds no value.
/// Fails with "{fault} at line {L} column {C}": L counts lines from 1 over
/// the whole buffer, C is the 1-based byte column of the fault on that line
/// (one past the last byte for a premature end). Pure; any thread.
Status check_json_document(std::string_view bytes);

}  // namespace ad
