#pragma once

// What one tar header block says, and what the records ahead of a member
// (GNU long names, PAX extended headers) say about it: the rules that the
// in-place reader (tar_reader.h) and the streaming one (tar_stream_reader.h)
// both walk by, with their errors. The layout is tar_format.h's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "format/tar_format.h"

namespace ad::tar {

/// "archive header cut short at offset {offset}".
Error header_cut_short(uint64_t offset);
/// "archive member cut short at offset {offset}", `offset` being where the
/// member's data starts.
Error member_cut_short(uint64_t offset);

/// Whether `block` is all zeros: the archive ends there, whatever follows.
bool is_end(std::string_view block);

/// Checks the checksum of `header` (a whole block), summed unsigned or
/// signed: writers differ. Fails with "archive header checksum mismatch".
Status check_header(std::string_view header);

/// The type flag of `header`.
char entry_type(std::string_view header);

/// Type '0' or NUL.
bool is_regular_file(char type);

/// Whether sparse-map blocks follow `header` (an old GNU sparse member), and
/// whether another follows the sparse-map block `block`.
bool sparse_map_follows(std::string_view header);
bool sparse_map_continues(std::string_view block);

/// The bytes of padding after `length` bytes of data.
uint64_t padding_after(uint64_t length);

/// What the records met so far say about the next member. Records are GNU
/// long-name ('L') and long-link ('K') entries and PAX extended ('x') and
/// global ('g') headers: consumed by the readers, never members. A long
/// name, else a PAX `path`, names the next member; a PAX `size` gives its
/// length; each applies to that member only. Long links (links are not
/// extracted) and global headers (nothing here uses their defaults) are
/// read past.
///
/// A value; one reader at a time.
class MemberRecords {
 public:
  /// Whether an entry of `type` is a record.
  static bool is_record(char type);
  /// Whether the readers hand a record of `type` over with its content.
  static bool needs_content(char type);

  /// The bytes of data that follow the header `header` found at `offset`
  /// (after its sparse map): a PAX size for a member, else its size field;
  /// 0 for links, devices, directories and FIFOs, whatever their size says.
  /// Fails with "invalid size field in archive header at offset {offset}".
  Result<uint64_t> data_length(std::string_view header, uint64_t offset) const;

  /// Takes the record of `type` (one that needs_content) holding `content`,
  /// its header at `offset`. Fails with "malformed PAX header at offset
  /// {offset}".
  Status take(char type, std::string_view content, uint64_t offset);

  /// The path of the member of `header`: the long name, else the PAX path,
  /// else the header's own (in POSIX ustar form the prefix, "/", the name).
  /// Taken as stored. Forgets the records, which applied to this member.
  std::string member_path(std::string_view header);

 private:
  std::optional<std::string> long_name_;
  std::optional<std::string> pax_path_;
  std::optional<uint64_t> pax_size_;
};

}  // namespace ad::tar
