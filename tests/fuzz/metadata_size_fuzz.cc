// metadata_size over arbitrary headers, checked against a reference that
// follows the header rules step by step: the length check, UTF-8 of the name,
// its last component, UTF-8 of the size field, NULs then white space trimmed,
// and an octal number with at most one leading "+". Values and messages must
// match (quoted names only by their fixed part).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "format/metadata_size.h"
#include "fuzz_util.h"

namespace {

using fuzz::require;

// A value, or the exact message, or a message known only by its start.
struct Prefix {
  std::string text;
};
using Expected = std::variant<uint64_t, std::string, Prefix>;

std::optional<std::string> utf8_message(std::string_view text) {
  const std::optional<fuzz::Utf8Fault> fault = fuzz::utf8_fault(text);
  if (!fault) return std::nullopt;
  if (!fault->length) {
    return "incomplete utf-8 byte sequence from index " +
           std::to_string(fault->index);
  }
  return "invalid utf-8 sequence of " + std::to_string(*fault->length) +
         " bytes from index " + std::to_string(fault->index);
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` (valid UTF-8) as code points.
std::u32string decode(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = text[i];
    const size_t width = lead < 0x80   ? 1
                         : lead < 0xE0 ? 2
                         : lead < 0xF0 ? 3
                                       : 4;
    char32_t c = width == 1 ? lead : lead & (0x7F >> width);
    for (size_t k = 1; k < width; ++k) c = (c << 6) | (text[i + k] & 0x3F);
    out.push_back(c);
    i += width;
  }
  return out;
}

Expected reference(std::string_view header) {
  if (header.size() != 512)
    return std::string("expected a 512-byte tar header");
  std::string_view name = header.substr(0, 100);
  name = name.substr(0, name.find('\0'));
  if (auto bad = utf8_message(name)) return *bad;

  std::string_view last;
  for (size_t begin = 0; begin <= name.size();) {
    size_t end = std::min(name.find('/', begin), name.size());
    std::string_view piece = name.substr(begin, end - begin);
    if (!piece.empty() && piece != ".") last = piece;
    begin = end + 1;
  }
  if (last.empty() || last == "..") {
    return Prefix{"invalid archive filename: \""};
  }
  if (last != "metadata.json") {
    return Prefix{"expected metadata.json as the first tar member, got \""};
  }

  std::string_view field = header.substr(124, 12);
  if (auto bad = utf8_message(field)) return *bad;
  std::u32string size = decode(field);
  while (!size.empty() && size.front() == 0) size.erase(0, 1);
  while (!size.empty() && size.back() == 0) size.pop_back();
  while (!size.empty() && is_space(size.front())) size.erase(0, 1);
  while (!size.empty() && is_space(size.back())) size.pop_back();

  if (size.empty())
    return std::string("cannot parse integer from empty string");
  if (size.front() == U'+') size.erase(0, 1);
  if (size.empty()) return std::string("invalid digit found in string");
  unsigned __int128 value = 0;
  for (char32_t c : size) {
    if (c < U'0' || c > U'7')
      return std::string("invalid digit found in string");
    value = value * 8 + (c - U'0');
    if (value > UINT64_MAX) {
      return std::string("number too large to fit in target type");
    }
  }
  return static_cast<uint64_t>(value);
}

void check(std::string_view header) {
  const ad::Result<uint64_t> ours = ad::metadata_size(header);
  const Expected want = reference(header);
  if (const auto* value = std::get_if<uint64_t>(&want)) {
    require(ours.ok() && *ours == *value, "metadata_size gives another size");
    return;
  }
  require(!ours.ok() && ours.error().chain().size() == 1,
          "metadata_size accepts a bad header");
  const std::string& message = ours.error().message();
  if (const auto* exact = std::get_if<std::string>(&want)) {
    require(message == *exact, "metadata_size fails with another message");
  } else {
    require(message.starts_with(std::get<Prefix>(want).text),
            "metadata_size fails with another message");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check(input);
  // Most inputs are not 512 bytes long; their first 512, NUL-padded, make a
  // header.
  if (size != 512) {
    std::string header = input.substr(0, 512);
    header.resize(512, '\0');
    check(header);
  }
  return 0;
}
