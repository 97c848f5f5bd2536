#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace ad {

/// Whether `c` is one of the ASCII digits 0 to 9. Pure; any thread.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

/// The bases parse_unsigned reads.
enum class Radix : unsigned { kOctal = 8, kDecimal = 10 };

/// Reads `text` as an unsigned 64-bit number in `radix`: one optional
/// leading "+", then one or more digits of that radix (leading zeros
/// allowed), nothing else. Digits are taken left to right and the first
/// fault met is reported: "cannot parse integer from empty string" for "",
/// "invalid digit found in string" for a lone "+" or any other byte, and
/// "number too large to fit in target type" once the value passes 64 bits.
/// Pure; any thread.
Result<uint64_t> parse_unsigned(std::string_view text,
                                Radix radix = Radix::kDecimal);

/// The value of `text` when it is one or more ASCII digits (no sign, no
/// blanks) whose value fits in 64 bits; nothing otherwise. The strict form,
/// for protocol fields. Pure; any thread.
std::optional<uint64_t> parse_decimal(std::string_view text);

}  // namespace ad
