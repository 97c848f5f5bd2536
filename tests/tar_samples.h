#pragma once

// Tar archives built by hand, header by header, for the readers' tests: the
// malformed and unusual cases that real tools never write.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ad::testing {

/// A member as a test expects it.
struct TarSampleMember {
  char type;
  std::string path;
  std::string content;
  bool operator==(const TarSampleMember&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TarSampleMember& m);

/// One header block named `name` with `size_field` stored verbatim, type
/// `type`, magic `magic` (POSIX ustar by default) and `prefix`.
std::string tar_header(std::string_view name, std::string_view size_field,
                       char type = '0',
                       std::string_view magic = std::string_view("ustar\0"
                                                                 "00",
                                                                 8),
                       std::string_view prefix = "");

/// `n` as an 11-digit octal size field.
std::string tar_octal(size_t n);

/// `content` padded with NULs to whole blocks.
std::string tar_padded(std::string content);

/// A member of type `type`: its header, then `content` padded.
std::string tar_member(std::string_view name, std::string content,
                       char type = '0');

/// A PAX record "{length} {kv}\n".
std::string pax_record(std::string_view kv);

/// The end-of-archive marker.
std::string tar_end();

/// A hand-built archive with the members TarReader finds in it and the
/// error it ends with ("" when it ends cleanly).
struct TarSample {
  std::string label;
  std::string archive;
  std::vector<TarSampleMember> want;
  std::string error;
};

/// Archives of every form and fault the readers know: checksums, numeric
/// fields, names and prefixes, sparse maps, GNU and PAX records, cuts.
std::vector<TarSample> hand_built_tar_samples();

}  // namespace ad::testing
