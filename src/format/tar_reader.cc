#include "format/tar_reader.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "base/decimal.h"

namespace ad {
namespace {

constexpr size_t kBlock = 512;

// Header fields: offset and width.
constexpr size_t kNameAt = 0, kNameLen = 100;
constexpr size_t kSizeAt = 124, kSizeLen = 12;
constexpr size_t kChecksumAt = 148, kChecksumLen = 8;
constexpr size_t kTypeAt = 156;
constexpr size_t kMagicAt = 257;  // magic (6) then version (2)
constexpr size_t kPrefixAt = 345, kPrefixLen = 155;
// Old GNU sparse members: a flag saying that sparse-map blocks follow the
// header, and the same flag at the end of each such block.
constexpr size_t kSparseMoreAt = 482;
constexpr size_t kSparseBlockMoreAt = 504;

std::string at_offset(size_t offset) {
  return " at offset " + std::to_string(offset);
}

// The field up to its first NUL, or whole when it has none.
std::string_view text_field(std::string_view header, size_t at, size_t len) {
  std::string_view f = header.substr(at, len);
  return f.substr(0, f.find('\0'));
}

// A numeric header field: octal digits, blanks and NULs around them, or
// base-256 (high bit of the first byte set) for values octal cannot hold.
// Negative and overflowing values are refused.
std::optional<uint64_t> parse_number(std::string_view f) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    if (static_cast<unsigned char>(f[0]) & 0x40) return std::nullopt;
    uint64_t v = static_cast<unsigned char>(f[0]) & 0x3F;
    for (unsigned char c : f.substr(1)) {
      if (v > (kMax >> 8)) return std::nullopt;
      v = (v << 8) | c;
    }
    return v;
  }
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) ++i;
  uint64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v > (kMax >> 3)) return std::nullopt;
    v = (v << 3) | static_cast<uint64_t>(f[i] - '0');
  }
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  return v;
}

bool all_zero(std::string_view block) {
  return block.find_first_not_of('\0') == std::string_view::npos;
}

// Writers differ on whether header bytes are summed signed or unsigned;
// either sum is accepted, with the checksum field counted as blanks.
bool checksum_matches(std::string_view header) {
  std::optional<uint64_t> stored =
      parse_number(header.substr(kChecksumAt, kChecksumLen));
  if (!stored) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    char c =
        (i >= kChecksumAt && i < kChecksumAt + kChecksumLen) ? ' ' : header[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return static_cast<int64_t>(*stored) == unsigned_sum ||
         static_cast<int64_t>(*stored) == signed_sum;
}

// The header's own path: in a POSIX ustar header the prefix, "/" and the
// name; in other forms the prefix area holds other data and is ignored.
std::string header_path(std::string_view header) {
  std::string_view name = text_field(header, kNameAt, kNameLen);
  if (header.substr(kMagicAt, 8) == std::string_view("ustar\0"
                                                     "00",
                                                     8)) {
    std::string_view prefix = text_field(header, kPrefixAt, kPrefixLen);
    if (!prefix.empty()) {
      return std::string(prefix) + "/" + std::string(name);
    }
  }
  return std::string(name);
}

// What PAX extended headers say about the next member.
struct PaxFields {
  std::optional<std::string> path;
  std::optional<uint64_t> size;
};

// Records "{length} {key}={value}\n", the length counting the whole record.
// An empty value takes the key back to the header's own value.
Status parse_pax(std::string_view data, size_t offset, PaxFields& fields) {
  Error malformed("malformed PAX header" + at_offset(offset));
  while (!data.empty()) {
    size_t space = data.find(' ');
    if (space == std::string_view::npos) return malformed;
    std::optional<uint64_t> length = parse_decimal(data.substr(0, space));
    if (!length || *length < space + 2 || *length > data.size() ||
        data[*length - 1] != '\n') {
      return malformed;
    }
    std::string_view record = data.substr(space + 1, *length - space - 2);
    data.remove_prefix(*length);
    size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return malformed;
    std::string_view key = record.substr(0, eq);
    std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      fields.path =
          value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      if (value.empty()) {
        fields.size.reset();
        continue;
      }
      fields.size = parse_decimal(value);
      if (!fields.size) return malformed;
    }
  }
  return {};
}

bool is_meta_record(char type) {
  return type == 'L' || type == 'K' || type == 'x' || type == 'g';
}

// Links, devices, directories and FIFOs never carry data, whatever their
// size field says.
bool carries_data(char type) { return type < '1' || type > '6'; }

using Next = Result<std::optional<TarMember>>;

Next read_member(const Buffer& archive, size_t& offset) {
  constexpr std::nullopt_t kEnd = std::nullopt;
  const std::string_view bytes = archive.view();
  std::optional<std::string> long_name;
  PaxFields pax;
  for (;;) {
    if (offset == bytes.size()) return Next(kEnd);
    if (offset > bytes.size() || bytes.size() - offset < kBlock) {
      return Error("archive header cut short" + at_offset(offset));
    }
    const size_t header_at = offset;
    std::string_view header = bytes.substr(header_at, kBlock);
    if (all_zero(header)) return Next(kEnd);
    if (!checksum_matches(header)) {
      return Error("archive header checksum mismatch");
    }
    const char type = header[kTypeAt];
    offset += kBlock;

    if (type == 'S' && header[kSparseMoreAt] != '\0') {
      bool more = true;
      while (more) {
        if (bytes.size() - offset < kBlock) {
          return Error("archive header cut short" + at_offset(offset));
        }
        more = bytes[offset + kSparseBlockMoreAt] != '\0';
        offset += kBlock;
      }
    }

    std::optional<uint64_t> size;
    if (!is_meta_record(type) && pax.size) {
      size = pax.size;
    } else {
      size = parse_number(header.substr(kSizeAt, kSizeLen));
      if (!size) {
        return Error("invalid size field in archive header" +
                     at_offset(header_at));
      }
    }
    const uint64_t length = carries_data(type) ? *size : 0;
    if (length > bytes.size() - offset) {
      return Error("archive member cut short" + at_offset(offset));
    }
    Buffer content = archive.slice(offset, length);
    // offset + length <= size of a real buffer, far below SIZE_MAX, so the
    // padding cannot overflow; missing padding shows at the next header.
    offset += length;
    offset += (kBlock - offset % kBlock) % kBlock;

    switch (type) {
      case 'L': {
        std::string_view name = content.view();
        long_name = std::string(name.substr(0, name.find('\0')));
        continue;
      }
      case 'x': {
        Status parsed = parse_pax(content.view(), header_at, pax);
        if (!parsed) return std::move(parsed).error();
        continue;
      }
      case 'K':  // long link target: links are not extracted
      case 'g':  // global defaults: nothing here depends on them
        continue;
      default:
        break;
    }
    TarMember member;
    member.type = type;
    if (long_name) {
      member.path = std::move(*long_name);
    } else if (pax.path) {
      member.path = std::move(*pax.path);
    } else {
      member.path = header_path(header);
    }
    member.content = std::move(content);
    return Next(std::move(member));
  }
}

}  // namespace

Next TarReader::next() {
  if (failed_) return *failed_;
  if (ended_) return Next(std::nullopt);
  Next member = read_member(archive_, offset_);
  if (!member) {
    failed_ = member.error();
  } else if (!*member) {
    ended_ = true;
  }
  return member;
}

}  // namespace ad
