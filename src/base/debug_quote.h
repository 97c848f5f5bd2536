#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ad {

/// The debug-quoted form of a text, used wherever a message shows a value
/// "as typed": double quotes around it; backslash escapes for `"`, `\`, tab,
/// CR, LF and NUL; other control characters as \u{hex}. Bytes that are not
/// valid UTF-8 are shown one by one as \xHH. Pure; any thread.
std::string debug_quote(std::string_view text);

/// True when `text` is valid UTF-8 (no overlongs, no surrogates, at most
/// U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// Length of the longest valid UTF-8 prefix of `text`.
size_t valid_utf8_prefix(std::string_view text);

/// Where `text` first stops being UTF-8: the index of the bad sequence and
/// the length of its longest prefix that could still begin a valid sequence
/// (1 to 3), or no length when the text ends inside the sequence.
struct Utf8Fault {
  size_t index;
  std::optional<size_t> length;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view text);

/// `text` with every maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace ad
