/*
 * Reads digits left to right, testing for overflow before each is added; the strict form also
 * refuses a plus sign and reduces every error to nothing.
 */
#include "base/decimal.h"

namespace ad {

Result<uint64_t> parse_unsigned(std::string_view text, Radix radix) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Error("invalid digit found in string");
  const auto base = static_cast<uint64_t>(radix);
  uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c) || static_cast<uint64_t>(c - '0') >= base) {
      return Error("invalid digit found in string");
    }
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently: in decimal,
    // 1844674407370955161 can still take a 5 but not a 6.
    if (value > (UINT64_MAX - digit) / base) {
      return Error("number too large to fit in target type");
    }
    value = value * base + digit;
  }
  return value;
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) return std::nullopt;
  Result<uint64_t> value = parse_unsigned(text);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace ad
