/*
 * Turns names and sizes into tar header blocks and reads numeric fields back. normalize_tar_name
 * yields a name short enough for the name field, and file_header lays it out with the size and
 * seals the block with a checksum. Sizes are written as octal or, when too large, as base-256, and
 * parse_number accepts both forms. header_sums serves writing and checking alike, because it gives
 * the same result whatever the checksum field holds.
 */
#include "format/tar_header.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "base/decimal.h"
#include "base/text.h"

namespace ad {

// Drops empty and "." components but keeps a trailing slash: "a//./b/" becomes "a/b/". A name made
// of dots alone shrinks to a single ".", since removing them all would leave no component.
Result<std::string> normalize_tar_name(std::string_view name) {
  // `placed` mirrors the header's name field as it fills, because a refusal
  // names the item by what had been placed when the fault was found.
  std::string placed;
  auto fail = [&placed](std::string_view reason) {
    return Error(std::string(reason) + " when setting path for " + placed);
  };
  if (name.starts_with('/')) {
    return fail("paths in archives must be relative");
  }

  std::vector<std::string_view> parts;
  bool only_dots = true;
  for (std::string_view part : split_path(name)) {
    if (!part.empty()) {
      parts.push_back(part);
      if (part != ".") only_dots = false;
    }
  }
  if (!parts.empty() && !only_dots) std::erase(parts, ".");
  if (!parts.empty() && only_dots) parts.resize(1);

  constexpr size_t kRoom = tar::kName.size;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // Tested before the separator is placed, so "a/../b" is reported for "a", while an overlong
    // second part is reported for "a/".
    if (part == "..") return fail("paths in archives must not have `..`");
    if (i > 0) {
      if (placed.size() + 1 > kRoom) return fail("provided value is too long");
      placed += '/';
    }
    // `placed` does not exceed kRoom at this point, so the subtraction cannot wrap. A name may
    // fill all 100 bytes, leaving no room for a NUL.
    if (part.size() > kRoom - placed.size()) {
      return fail("provided value is too long");
    }
    if (part.find('\0') != std::string_view::npos) {
      return fail("provided value contains a nul byte");
    }
    placed += part;
  }
  if (parts.empty()) {
    return fail("paths in archives must have at least one component");
  }
  if (name.ends_with('/')) {
    if (placed.size() + 1 > kRoom) return fail("provided value is too long");
    placed += '/';
  }
  return placed;
}

namespace tar {

namespace {

char* at(HeaderBlock& header, Field field) {
  return header.data() + field.offset;
}

// Right-aligned octal digits with leading zeros and a NUL in the last byte.
// The callers' values always fit.
void put_octal(HeaderBlock& header, Field field, uint64_t value) {
  char* f = at(header, field);
  f[field.size - 1] = '\0';
  // The decrement happens in the test, so writing starts just before the NUL and moves left: 0644
  // in an 8-byte field becomes "0000644" and a NUL.
  for (size_t i = field.size - 1; i-- > 0;) {
    f[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

// Big-endian in the field's last bytes, the first byte's high bit marking
// the form.
void put_base256(HeaderBlock& header, Field field, uint64_t value) {
  // Bytes between the marker and the last eight are not written and must already be zero; in the
  // 12-byte size field those are bytes 1 to 3.
  char* f = at(header, field);
  f[0] = static_cast<char>(0x80);
  for (size_t i = 0; i < sizeof value; ++i) {
    f[field.size - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

bool in_field(size_t i, Field field) {
  return i >= field.offset && i < field.offset + field.size;
}

}  // namespace

HeaderBlock file_header(std::string_view stored_name, uint64_t size) {
  // Zero filling matters: the type flag is not set later, and its NUL marks a regular file. It
  // also pads a short name.
  HeaderBlock header{};
  // A name longer than the field is cut to 100 bytes without an error.
  std::memcpy(at(header, kName), stored_name.data(),
              std::min(stored_name.size(), kName.size));
  put_octal(header, kMode, 0644);
  if (size < kOctalSizeLimit) {
    put_octal(header, kSize, size);
  } else {
    put_base256(header, kSize, size);
  }
  put_octal(header, kMtime, 0);
  std::memcpy(at(header, kMagic), kGnuMagic.data(), kMagic.size);
  // The sum counts the checksum field as blanks, which is what it holds
  // until the digits go in.
  const auto sum = header_sums({header.data(), header.size()}).unsigned_sum;
  put_octal(header, kChecksum, static_cast<uint64_t>(sum));
  return header;
}

std::optional<uint64_t> parse_number(std::string_view field) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto byte = [](char c) { return static_cast<unsigned char>(c); };
  // The first byte's top bit selects base-256, and its low six bits are the most significant part
  // of the value.
  if (!field.empty() && (byte(field[0]) & 0x80)) {
    if (byte(field[0]) & 0x40) return std::nullopt;  // negative
    uint64_t v = byte(field[0]) & 0x3F;
    for (char c : field.substr(1)) {
      // Checked before the shift, which would otherwise push high bits out of the 64-bit value
      // unnoticed.
      if (v > (kMax >> 8)) return std::nullopt;
      v = (v << 8) | byte(c);
    }
    return v;
  }
  auto is_pad = [](char c) { return c == ' ' || c == '\0'; };
  size_t first = 0;
  while (first < field.size() && is_pad(field[first])) ++first;
  size_t last = first;
  while (last < field.size() && !is_pad(field[last])) ++last;
  // Once the digits end, only blanks and NULs may follow, so "12 3" is refused.
  for (char c : field.substr(last)) {
    if (!is_pad(c)) return std::nullopt;
  }
  const std::string_view digits = field.substr(first, last - first);
  // A field of nothing but padding counts as zero, not as an error.
  if (digits.empty()) return 0;
  if (digits.front() == '+') return std::nullopt;
  Result<uint64_t> value = parse_unsigned(digits, Radix::kOctal);
  if (!value) return std::nullopt;
  return *value;
}

HeaderSums header_sums(std::string_view header) {
  HeaderSums sums;
  // Reads a full block whatever the view's length, so the caller must supply 512 bytes. The two
  // sums part at bytes from 0x80 up: 0xE9 adds 233 to one and -23 to the other.
  for (size_t i = 0; i < kBlockSize; ++i) {
    const char c = in_field(i, kChecksum) ? ' ' : header[i];
    sums.unsigned_sum += static_cast<unsigned char>(c);
    sums.signed_sum += static_cast<signed char>(c);
  }
  return sums;
}

}  // namespace tar
}  // namespace ad
