#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace fuzz {

/// Stops the run with `what` on standard error when `ok` is false; libFuzzer
/// then keeps the input as a crash.
void require(bool ok, const char* what);

/// Where the first UTF-8 fault of `text` lies: `index` is the number of valid
/// bytes before it, `length` the bytes of the bad sequence that could still
/// begin a valid one (1 to 3), or none when the text ends inside a sequence.
struct Utf8Fault {
  size_t index;
  std::optional<size_t> length;
};

/// The first UTF-8 fault of `text`, or none when it is all valid. Written
/// from the Unicode tables alone, as a reference for the code under test.
std::optional<Utf8Fault> utf8_fault(std::string_view text);

}  // namespace fuzz
