#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "format/tar_format.h"

namespace ad {

/// Bytes of the archive head that metadata_size reads: one tar header.
inline constexpr size_t kMetadataHeaderSize = tar::kBlockSize;

/// The name of the first member of every filing archive.
inline constexpr std::string_view kMetadataMemberName = "metadata.json";

/// The size of the first member of a tar archive, read from `header`, its
/// 512-byte tar header, after checking that the member is "metadata.json"
/// (any directory parts allowed). Only the name and size fields are read.
/// Fails, in this order of checks, with:
/// - "expected a 512-byte tar header";
/// - "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete
///   utf-8 byte sequence from index {i}" for a name (up to its first NUL)
///   that is not UTF-8;
/// - "invalid archive filename: {:?}" when the name has no last component;
/// - "expected metadata.json as the first tar member, got {:?}" (the whole
///   name);
/// - the UTF-8 errors above for the size field;
/// - "cannot parse integer from empty string", "invalid digit found in
///   string" or "number too large to fit in target type" when the size
///   field, stripped of NULs and then of white space at both ends, is not
///   an octal number with at most one leading "+".
/// Pure; any thread.
Result<uint64_t> metadata_size(std::string_view header);

}  // namespace ad
