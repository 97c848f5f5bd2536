/*
 * Interprets single tar header blocks and carries what preceding records say over to the member
 * they describe. is_end and check_header judge a block, data_length says how much data follows it,
 * and the content of a record goes to take, which fills the optional fields. data_length reads
 * those fields without changing them while member_path empties them, so for one member data_length
 * has to be called first. The functions that cut fields out of a header expect a whole 512-byte
 * block and do not test its length.
 */
#include "format/tar_entry.h"

#include <utility>

#include "base/decimal.h"
#include "format/tar_header.h"

namespace ad::tar {
namespace {

std::string at_offset(uint64_t offset) {
  return " at offset " + std::to_string(offset);
}

// The field up to its first NUL, or whole when it has none.
std::string_view text_field(std::string_view header, Field f) {
  std::string_view bytes = field(header, f);
  return bytes.substr(0, bytes.find('\0'));
}

}  // namespace

Error header_cut_short(uint64_t offset) {
  return Error("archive header cut short" + at_offset(offset));
}

Error member_cut_short(uint64_t offset) {
  return Error("archive member cut short" + at_offset(offset));
}

bool is_end(std::string_view block) {
  return block.find_first_not_of('\0') == std::string_view::npos;
}

Status check_header(std::string_view header) {
  // A checksum field that parse_number cannot read gives no value and fails just as a wrong sum
  // does.
  std::optional<uint64_t> stored = parse_number(field(header, kChecksum));
  const HeaderSums sums = header_sums(header);
  if (stored && (static_cast<int64_t>(*stored) == sums.unsigned_sum ||
                 static_cast<int64_t>(*stored) == sums.signed_sum)) {
    return {};
  }
  return Error("archive header checksum mismatch");
}

char entry_type(std::string_view header) { return field(header, kTypeFlag)[0]; }

bool is_regular_file(char type) {
  return type == kRegular || type == kRegularOld;
}

bool sparse_map_follows(std::string_view header) {
  return entry_type(header) == kGnuSparse && header[kSparseMoreOffset] != '\0';
}

bool sparse_map_continues(std::string_view block) {
  return block[kSparseBlockMoreOffset] != '\0';
}

uint64_t padding_after(uint64_t length) {
  // The outer modulo turns a full block into none: 512 bytes need 0 bytes of padding, 513 need
  // 511.
  return (kBlockSize - length % kBlockSize) % kBlockSize;
}

bool MemberRecords::is_record(char type) {
  return type == kGnuLongName || type == kGnuLongLink || type == kPaxExtended ||
         type == kPaxGlobal;
}

bool MemberRecords::needs_content(char type) {
  return type == kGnuLongName || type == kPaxExtended;
}

Result<uint64_t> MemberRecords::data_length(std::string_view header,
                                            uint64_t offset) const {
  const char type = entry_type(header);
  std::optional<uint64_t> size = pax_size_;
  // A stored PAX size belongs to the coming member, so a record standing in between, such as a
  // long name, is measured by its own size field.
  if (is_record(type) || !size) {
    size = parse_number(field(header, kSize));
    if (!size) {
      return Error("invalid size field in archive header" + at_offset(offset));
    }
  }
  // Links, devices, directories and FIFOs never carry data.
  return type >= '1' && type <= '6' ? 0 : *size;
}

// PAX records are "{length} {key}={value}\n", the length counting the whole
// record; an empty value takes the key back to the header's own value.
Status MemberRecords::take(char type, std::string_view content,
                           uint64_t offset) {
  // Any type but 'L' is parsed as PAX text below, so callers must filter with needs_content first.
  if (type == kGnuLongName) {
    long_name_ = std::string(content.substr(0, content.find('\0')));
    return {};
  }
  Error malformed("malformed PAX header" + at_offset(offset));
  while (!content.empty()) {
    const size_t space = content.find(' ');
    if (space == std::string_view::npos) return malformed;
    std::optional<uint64_t> length = parse_decimal(content.substr(0, space));
    // In "6 a=b\n" the space is at 1 and the length is 6, which leaves the three bytes "a=b". The
    // lower bound keeps the subtraction below from wrapping, and the upper one keeps the newline
    // test inside the content.
    if (!length || *length < space + 2 || *length > content.size() ||
        content[*length - 1] != '\n') {
      return malformed;
    }
    const std::string_view record =
        content.substr(space + 1, *length - space - 2);
    content.remove_prefix(*length);
    // The first '=' splits the record, so a value may contain more of them. Keys other than path
    // and size have no effect but must still be well formed.
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return malformed;
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    // When a key is repeated, the last record wins.
    if (key == "path") {
      pax_path_ =
          value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      if (value.empty()) {
        pax_size_.reset();
        continue;
      }
      pax_size_ = parse_decimal(value);
      if (!pax_size_) return malformed;
    }
  }
  return {};
}

std::string MemberRecords::member_path(std::string_view header) {
  // Moving the records out first leaves this object empty whichever return is taken.
  MemberRecords records = std::exchange(*this, MemberRecords());
  if (records.long_name_) return std::move(*records.long_name_);
  if (records.pax_path_) return std::move(*records.pax_path_);
  // In other forms than POSIX ustar the prefix area holds other data.
  const std::string_view name = text_field(header, kName);
  if (field(header, kMagic) == kUstarMagic) {
    const std::string_view prefix = text_field(header, kPrefix);
    if (!prefix.empty()) return std::string(prefix) + "/" + std::string(name);
  }
  return std::string(name);
}

}  // namespace ad::tar
