#pragma once

// What the whole-buffer and the streaming zstd decoders share: the verdicts
// they give beyond libzstd's own error names, and how a frame's recorded
// content size is read.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace ad::zstd {

/// "incomplete frame": the input is empty or ends inside a frame.
Error incomplete_frame();

/// libzstd's name for a decoder that could not allocate its memory.
Error out_of_memory();

/// libzstd's name for corruption, given to a frame whose content differs
/// in size from what its header records.
Error size_mismatch();

/// The little-endian magic number that opens `frame`; 0 when it is shorter.
uint32_t magic_number(std::string_view frame);

/// Whether `frame` begins with the magic of a legacy (v0.5 to v0.7) frame.
bool is_legacy(std::string_view frame);

/// The content size that the frame at the start of `frame` records, when
/// it is trusted: nothing for a legacy frame (its decoder does not hold the
/// frame to it), for a header that records none or cannot be read. A
/// skippable frame records 0. Pure; any thread.
std::optional<uint64_t> recorded_size(std::string_view frame);

}  // namespace ad::zstd
