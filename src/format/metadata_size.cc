#include "format/metadata_size.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/debug_quote.h"
#include "base/decimal.h"
#include "format/names.h"
#include "format/tar_header.h"

namespace ad {

namespace {

uint8_t byte_at(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

// Fails at the first sequence that is not UTF-8, reporting the length of its
// longest prefix that could still begin a valid sequence, or that the text
// ends inside a sequence.
Status check_utf8(std::string_view text) {
  std::optional<Utf8Fault> fault = first_utf8_fault(text);
  if (!fault) return {};
  if (!fault->length) {
    return Error("incomplete utf-8 byte sequence from index " +
                 std::to_string(fault->index));
  }
  return Error("invalid utf-8 sequence of " + std::to_string(*fault->length) +
               " bytes from index " + std::to_string(fault->index));
}

// The code point of the valid UTF-8 sequence of `len` bytes at `s`.
char32_t decode(std::string_view s, size_t len) {
  static constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = byte_at(s, 0) & kLeadMask[len];
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte_at(s, k) & 0x3F);
  return cp;
}

size_t sequence_length(uint8_t lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Unicode White_Space, as general text trimming understands it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` (valid UTF-8) without white space at either end.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    size_t len = sequence_length(byte_at(text, 0));
    if (!is_white_space(decode(text, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while ((byte_at(text, start) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(text.substr(start), text.size() - start))) {
      break;
    }
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace

Result<uint64_t> metadata_size(std::string_view header) {
  if (header.size() != tar::kBlockSize) {
    return Error("expected a 512-byte tar header");
  }
  std::string_view name = tar::field(header, tar::kName);
  name = name.substr(0, name.find('\0'));
  if (Status utf8 = check_utf8(name); !utf8) return std::move(utf8).error();
  Result<std::string> last = file_name(name);
  if (!last) return std::move(last).error();
  if (*last != kMetadataMemberName) {
    return Error("expected metadata.json as the first tar member, got " +
                 debug_quote(name));
  }

  std::string_view size = tar::field(header, tar::kSize);
  if (Status utf8 = check_utf8(size); !utf8) return std::move(utf8).error();
  // NULs go first, so a NUL that sits inside blank padding stays and fails.
  size_t first = size.find_first_not_of('\0');
  size = first == std::string_view::npos
             ? std::string_view()
             : size.substr(first, size.find_last_not_of('\0') - first + 1);
  return parse_unsigned(trim_white_space(size), Radix::kOctal);
}

}  // namespace ad
