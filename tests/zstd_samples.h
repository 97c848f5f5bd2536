#pragma once

// zstd inputs for the decoders' tests: frames made by libzstd in both of
// its ways, skippable and hand-built legacy frames, and filing-like text.

#include <cstdint>
#include <optional>
#include <string>

namespace ad::testing {

/// `text` as one frame (level 3) that records its content size.
std::string compress(const std::string& text, bool checksum = false);

/// `text` as a streaming compressor writes it: the header records no
/// content size.
std::string compress_streaming(const std::string& text);

/// `v` as 4 little-endian bytes.
std::string le32(uint32_t v);

/// A skippable frame holding `payload`.
std::string skippable(const std::string& payload);

/// A v0.7 frame built by hand: magic, a header with no window byte and the
/// content size (one byte, or four recording `recorded`, which the decoder
/// does not hold the frame to), one raw block, then the end-of-frame block.
/// `text` is shorter than 256 bytes.
std::string legacy_v07_frame(const std::string& text,
                             std::optional<uint32_t> recorded = {});

/// A v0.7 frame as legacy_v07_frame("") holds it, with an empty block
/// (compressed or raw) before a raw block of `text`: libzstd's streaming
/// decoder ends the frame at the empty block.
std::string legacy_v07_frame_with_empty_block(const std::string& text,
                                              bool compressed);

/// The header of a frame of today's format built by hand: with a window
/// descriptor when one is given, else as a single segment (which must then
/// record its size); recording `content_size` when given; with a checksum
/// flag when `checksum`.
std::string frame_header(std::optional<uint64_t> content_size,
                         std::optional<uint8_t> window = {},
                         bool checksum = false);

/// Blocks of today's frame format: raw `text`; a run of `count` bytes `c`;
/// an empty compressed block (which only libzstd's streaming decoder takes).
std::string raw_block(const std::string& text, bool last = false);
std::string run_block(char c, uint32_t count, bool last = false);
std::string empty_compressed_block(bool last = false);

/// The 4 bytes that end a checksummed frame whose output is `text`.
std::string checksum_of(const std::string& text);

/// A frame that records 0 bytes and holds empty raw blocks, an empty run and
/// the checksum of nothing, as fuzzing found it: libzstd's one-shot decoder
/// takes it, its streaming decoder fed part by part refuses the run.
std::string empty_parts_frame();

/// A frame whose window descriptor names 2.5 GiB, more than libzstd
/// streams, recording 6477 bytes and holding none, as fuzzing found it.
std::string wide_window_frame();

/// Seven empty v0.6 frames, then a v0.7 frame with an empty compressed
/// block that libzstd's streaming decoder ends early, as fuzzing found them.
std::string legacy_frames_ending_early();

/// `text` compressed, its recorded content size (one byte, as zstd writes
/// it for a small single-segment frame) replaced by `recorded`.
std::string with_recorded_size(const std::string& text, uint8_t recorded);

/// `size` bytes of deterministic filing-like markup.
std::string filing_text(size_t size);

}  // namespace ad::testing
