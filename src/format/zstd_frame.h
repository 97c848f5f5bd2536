#pragma once

// What the whole-buffer and the streaming zstd decoders share: the verdicts
// they give beyond libzstd's own error names, and how a frame's recorded
// content size is read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace ad::zstd {

/// "incomplete frame": the input is empty or ends inside a frame.
Error incomplete_frame();

/// libzstd's name for a decoder that could not allocate its memory.
Error out_of_memory();

/// libzstd's name for corruption, given where libzstd's two decoders judge
/// a frame apart and the decoders here side with the stricter: to a frame
/// whose content differs in size from what its header records; to a frame
/// with an empty compressed block (the one-shot decoder refuses it, the
/// streaming one passes it over); and to a legacy frame whose decoder ends
/// it before the end that its block headers mark (the streaming decoder
/// takes an empty block of such a frame for its end, the one-shot one reads
/// on).
Error corrupt_frame();

/// The size of a block header in the frame format of today.
inline constexpr size_t kBlockHeaderSize = 3;

/// What a block header of today's format says.
struct BlockHeader {
  enum Type { kRaw, kRun, kCompressed, kReserved };
  bool last;
  Type type;
  /// The bytes of its content; for a run, the bytes it makes of its one.
  uint32_t size;
};

/// The block header in the first kBlockHeaderSize bytes of `bytes`, which
/// holds at least that many. Pure; any thread.
BlockHeader block_header(std::string_view bytes);

/// Where the first compressed block that holds nothing begins in `frame`,
/// a whole frame of today's format; nothing when it has none. Reads block
/// headers only. Pure; any thread.
std::optional<size_t> empty_compressed_block(std::string_view frame);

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
