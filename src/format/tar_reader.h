#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/buffer.h"
#include "base/error.h"
#include "format/tar_entry.h"

namespace ad {

/// One member of a tar archive, as TarReader yields it.
struct TarMember {
  /// The header's type flag byte ('0', '5', '2', ...; NUL for old regular
  /// files).
  char type = '\0';
  /// The full path bytes: a GNU long name, else a PAX `path` record, else
  /// the header's own name (ustar prefix, "/", name when a prefix is set).
  /// Taken as stored: not checked, not cleaned.
  std::string path;
  /// The member's content: a slice of the archive, no copy. Empty for link,
  /// device, directory and FIFO members, which carry no data.
  Buffer content;

  /// Type '0' or NUL.
  bool is_regular() const { return tar::is_regular_file(type); }
};

/// Walks a tar archive held whole in memory (POSIX ustar, PAX and GNU
/// forms), member by member in archive order.
///
/// GNU long-name ('L') and long-link ('K') records, PAX extended headers
/// ('x') and PAX global headers ('g') are consumed here and never yielded;
/// a long name or a PAX `path` (and `size`) applies to the next member only.
/// Every header's checksum is verified (unsigned or signed byte sum). The
/// archive ends at the first all-zero header block, whatever follows it, or
/// when the bytes run out exactly at a block boundary.
///
/// Owns a reference to the archive's storage; yielded contents share it.
/// Never reads outside the archive. Not synchronised: one thread at a time.
class TarReader {
 public:
  explicit TarReader(Buffer archive) : archive_(std::move(archive)) {}

  /// The next member; nullopt at the end of the archive. Fails with
  /// "archive header checksum mismatch", "archive header cut short at
  /// offset {n}", "archive member cut short at offset {n}", "invalid {field}
  /// field in archive header at offset {n}" or "malformed PAX header at
  /// offset {n}". After an error or the end, later calls give the same
  /// outcome again without reading further.
  Result<std::optional<TarMember>> next();

 private:
  Buffer archive_;
  size_t offset_ = 0;  // of the next header block
  std::optional<Error> failed_;
  bool ended_ = false;
};

}  // namespace ad
