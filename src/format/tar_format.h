#pragma once

// The tar layout shared by the reader, the batch writer and the metadata
// header check: 512-byte blocks, the ustar header fields and the type flags.
// Constants only; the encoding and parsing of fields live in tar_header.h.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ad::tar {

/// Headers, padded member data and the end-of-archive are whole blocks.
inline constexpr size_t kBlockSize = 512;

/// The end-of-archive marker: two zero blocks.
inline constexpr size_t kEndOfArchiveSize = 2 * kBlockSize;

/// `size` rounded up to whole blocks.
constexpr uint64_t padded_size(uint64_t size) {
  return (size + kBlockSize - 1) / kBlockSize * kBlockSize;
}

/// A header field: its offset in the header block and its width in bytes.
struct Field {
  size_t offset;
  size_t size;
};

inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kSize{124, 12};
inline constexpr Field kMtime{136, 12};
inline constexpr Field kChecksum{148, 8};
inline constexpr Field kTypeFlag{156, 1};
/// Magic and version together: kUstarMagic or kGnuMagic.
inline constexpr Field kMagic{257, 8};
/// POSIX ustar only; other forms keep other data there.
inline constexpr Field kPrefix{345, 155};
/// Old GNU sparse members: non-NUL when sparse-map blocks follow the header.
inline constexpr size_t kSparseMoreOffset = 482;
/// The same flag at this offset in each sparse-map block.
inline constexpr size_t kSparseBlockMoreOffset = 504;

/// POSIX ustar: "ustar", NUL, version "00".
inline constexpr std::string_view kUstarMagic(
    "ustar\0"
    "00",
    8);
/// GNU: "ustar ", version " " and NUL.
inline constexpr std::string_view kGnuMagic("ustar  \0", 8);

/// Octal fits a size field (11 digits and a NUL) below this; GNU writers
/// switch to base-256 from here on.
inline constexpr uint64_t kOctalSizeLimit = uint64_t{1} << 33;

/// Type flags.
inline constexpr char kRegular = '0';
inline constexpr char kRegularOld = '\0';  // before POSIX
inline constexpr char kGnuLongName = 'L';
inline constexpr char kGnuLongLink = 'K';
inline constexpr char kGnuSparse = 'S';
inline constexpr char kPaxExtended = 'x';
inline constexpr char kPaxGlobal = 'g';

/// The bytes of `field` in `header` (a whole header block).
constexpr std::string_view field(std::string_view header, Field f) {
  return header.substr(f.offset, f.size);
}

}  // namespace ad::tar
