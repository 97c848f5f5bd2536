/*
 * Gives zstd decoders their shared error values and reads frame and block headers without
 * decompressing anything. Legacy frames are told apart by magic number before libzstd is asked for
 * a content size. Block checks start after the frame header and hop from one block header to the
 * next.
 */
#include "format/zstd_frame.h"

// For the frame header's size, exported by the shared library since 1.4.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

namespace ad::zstd {

Error incomplete_frame() { return Error("incomplete frame"); }

Error out_of_memory() {
  return Error(ZSTD_getErrorString(ZSTD_error_memory_allocation));
}

Error corrupt_frame() {
  return Error(ZSTD_getErrorString(ZSTD_error_corruption_detected));
}

uint32_t magic_number(std::string_view frame) {
  if (frame.size() < 4) return 0;
  // Going through unsigned char stops bytes from 0x80 up from sign-extending. The bytes 28 B5 2F
  // FD give 0xFD2FB528, one past the legacy range.
  return static_cast<unsigned char>(frame[0]) |
         static_cast<unsigned char>(frame[1]) << 8 |
         static_cast<unsigned char>(frame[2]) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(frame[3])) << 24;
}

bool is_legacy(std::string_view frame) {
  const uint32_t magic = magic_number(frame);
  return magic >= 0xFD2FB521 && magic <= 0xFD2FB527;
}

std::optional<uint64_t> recorded_size(std::string_view frame) {
  if (is_legacy(frame)) return std::nullopt;
  const unsigned long long size =
      ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return std::nullopt;
  }
  return size;
}

BlockHeader block_header(std::string_view bytes) {
  // Bytes 25 00 00 give 37: last is set, the type is 2 (compressed) and the size is 4.
  const uint32_t bits = static_cast<unsigned char>(bytes[0]) |
                        static_cast<unsigned char>(bytes[1]) << 8 |
                        static_cast<unsigned char>(bytes[2]) << 16;
  return {(bits & 1) != 0, static_cast<BlockHeader::Type>((bits >> 1) & 3),
          bits >> 3};
}

std::optional<size_t> empty_compressed_block(std::string_view frame) {
  const size_t header = ZSTD_frameHeaderSize(frame.data(), frame.size());
  if (ZSTD_isError(header)) return std::nullopt;
  for (size_t at = header; at + kBlockHeaderSize <= frame.size();) {
    const BlockHeader block = block_header(frame.substr(at));
    if (block.type == BlockHeader::kCompressed && block.size == 0) return at;
    if (block.last || block.type == BlockHeader::kReserved) break;
    // A run stores a single byte whatever its size, so a run of 1000 advances 4 bytes in all.
    at += kBlockHeaderSize + (block.type == BlockHeader::kRun ? 1 : block.size);
  }
  return std::nullopt;
}

}  // namespace ad::zstd
