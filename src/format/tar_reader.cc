#include "format/tar_reader.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/decimal.h"
#include "format/tar_header.h"

namespace ad {
namespace {

using tar::kBlockSize;

std::string at_offset(size_t offset) {
  return " at offset " + std::to_string(offset);
}

// The field up to its first NUL, or whole when it has none.
std::string_view text_field(std::string_view header, tar::Field field) {
  std::string_view f = tar::field(header, field);
  return f.substr(0, f.find('\0'));
}

bool all_zero(std::string_view block) {
  return block.find_first_not_of('\0') == std::string_view::npos;
}

// Writers differ on whether header bytes are summed signed or unsigned;
// either sum is accepted.
bool checksum_matches(std::string_view header) {
  std::optional<uint64_t> stored =
      tar::parse_number(tar::field(header, tar::kChecksum));
  if (!stored) return false;
  const tar::HeaderSums sums = tar::header_sums(header);
  return static_cast<int64_t>(*stored) == sums.unsigned_sum ||
         static_cast<int64_t>(*stored) == sums.signed_sum;
}

// The header's own path: in a POSIX ustar header the prefix, "/" and the
// name; in other forms the prefix area holds other data and is ignored.
std::string header_path(std::string_view header) {
  std::string_view name = text_field(header, tar::kName);
  if (tar::field(header, tar::kMagic) == tar::kUstarMagic) {
    std::string_view prefix = text_field(header, tar::kPrefix);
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
  return type == tar::kGnuLongName || type == tar::kGnuLongLink ||
         type == tar::kPaxExtended || type == tar::kPaxGlobal;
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
    if (offset > bytes.size() || bytes.size() - offset < kBlockSize) {
      return Error("archive header cut short" + at_offset(offset));
    }
    const size_t header_at = offset;
    std::string_view header = bytes.substr(header_at, kBlockSize);
    if (all_zero(header)) return Next(kEnd);
    if (!checksum_matches(header)) {
      return Error("archive header checksum mismatch");
    }
    const char type = tar::field(header, tar::kTypeFlag)[0];
    offset += kBlockSize;

    if (type == tar::kGnuSparse && header[tar::kSparseMoreOffset] != '\0') {
      bool more = true;
      while (more) {
        if (bytes.size() - offset < kBlockSize) {
          return Error("archive header cut short" + at_offset(offset));
        }
        more = bytes[offset + tar::kSparseBlockMoreOffset] != '\0';
        offset += kBlockSize;
      }
    }

    std::optional<uint64_t> size;
    if (!is_meta_record(type) && pax.size) {
      size = pax.size;
    } else {
      size = tar::parse_number(tar::field(header, tar::kSize));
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
    offset += (kBlockSize - offset % kBlockSize) % kBlockSize;

    switch (type) {
      case tar::kGnuLongName: {
        std::string_view name = content.view();
        long_name = std::string(name.substr(0, name.find('\0')));
        continue;
      }
      case tar::kPaxExtended: {
        Status parsed = parse_pax(content.view(), header_at, pax);
        if (!parsed) return std::move(parsed).error();
        continue;
      }
      case tar::kGnuLongLink:  // link target: links are not extracted
      case tar::kPaxGlobal:    // global defaults: nothing here uses them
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
