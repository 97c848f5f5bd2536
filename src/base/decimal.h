#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ad {

/// The value of `text` when it is one or more ASCII digits (no sign, no
/// blanks) whose value fits in 64 bits; nothing otherwise. Pure; any thread.
std::optional<uint64_t> parse_decimal(std::string_view text);

}  // namespace ad
