#pragma once

// Encoding and parsing of tar header fields, laid out as tar_format.h says:
// the writer's header, the reader's numeric fields and checksum.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "format/tar_format.h"

namespace ad {

/// The name that a tar header stores for `name`: empty and "." components
/// dropped (a name made only of "." components stays "."), the rest joined
/// with single "/", plus a trailing "/" when `name` ends in one. Fails when
/// the name is absolute, has a ".." component, has no component, holds a
/// NUL byte, or needs more than the 100-byte name field, with the message
/// "{reason} when setting path for {partial}". `partial` is what the name
/// field held when the fault was found: the components placed so far, with
/// the "/" that was placed after the last of them before a too long or NUL
/// component (so "a/b\0" gives "a/"), but not before a ".." component (so
/// "a/../b" gives "a"); empty for an absolute name. Pure; any thread.
Result<std::string> normalize_tar_name(std::string_view name);

namespace tar {

using HeaderBlock = std::array<char, kBlockSize>;

/// The header block of a regular-file member in the GNU layout: the name
/// field holds `stored_name` (at most kName.size bytes, as normalize_tar_name
/// gives), mode 0644, uid, gid and mtime 0, type flag NUL, `size` in octal
/// below kOctalSizeLimit and in base-256 from there on, and the checksum.
/// Pure; any thread.
HeaderBlock file_header(std::string_view stored_name, uint64_t size);

/// The value of a numeric header field: octal digits with blanks and NULs
/// around them (none at all reads as 0), or base-256 when the high bit of
/// the first byte is set. nullopt for any other byte, a negative base-256
/// value or one that does not fit 64 bits. Pure; any thread.
std::optional<uint64_t> parse_number(std::string_view field);

/// The sums that a header checksum may hold: every byte of the block, the
/// checksum field counted as blanks, taken unsigned (the standard) or signed
/// (what some old writers stored). `header` is a whole block. Pure; any
/// thread.
struct HeaderSums {
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
};
HeaderSums header_sums(std::string_view header);

}  // namespace tar
}  // namespace ad
