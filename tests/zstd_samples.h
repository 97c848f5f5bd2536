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

/// `text` compressed, its recorded content size (one byte, as zstd writes
/// it for a small single-segment frame) replaced by `recorded`.
std::string with_recorded_size(const std::string& text, uint8_t recorded);

/// `size` bytes of deterministic filing-like markup.
std::string filing_text(size_t size);

}  // namespace ad::testing
