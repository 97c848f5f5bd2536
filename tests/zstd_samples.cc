/*
 * Produces zstd inputs either by running libzstd or by joining magic numbers, headers and blocks
 * byte by byte, with a few fixed byte strings besides. A hand-built frame of today's format is
 * frame_header, then blocks of which the final one is flagged last, then checksum_of if the header
 * set the checksum flag. The functions share no state and return the bytes by value. Their gtest
 * expectations record a failure and carry on, so a caller gets a string even when a check fails.
 */
#include "zstd_samples.h"

#include <gtest/gtest.h>
#include <zstd.h>

namespace ad::testing {

std::string compress(const std::string& text, bool checksum) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(text.size()), '\0');
  // One call sees the whole input, so libzstd knows its size when it writes the header.
  size_t n =
      ZSTD_compress2(cctx, out.data(), out.size(), text.data(), text.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(n);
  return out;
}

std::string compress_streaming(const std::string& text) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::string out;
  std::string chunk(ZSTD_CStreamOutSize(), '\0');
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  // Input fed before the end directive keeps its size unknown to the header.
  while (in.pos < in.size) {
    ZSTD_outBuffer dst{chunk.data(), chunk.size(), 0};
    size_t ret = ZSTD_compressStream2(cctx, &dst, &in, ZSTD_e_continue);
    EXPECT_FALSE(ZSTD_isError(ret)) << ZSTD_getErrorName(ret);
    if (ZSTD_isError(ret)) break;
    out.append(chunk.data(), dst.pos);
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  for (;;) {
    ZSTD_outBuffer dst{chunk.data(), chunk.size(), 0};
    // The return value is how much is still to be flushed. One chunk may not hold it all, so the
    // loop drains until it reaches 0.
    size_t left = ZSTD_compressStream2(cctx, &dst, &none, ZSTD_e_end);
    EXPECT_FALSE(ZSTD_isError(left)) << ZSTD_getErrorName(left);
    out.append(chunk.data(), dst.pos);
    if (left == 0 || ZSTD_isError(left)) break;
  }
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()),
            ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

std::string le32(uint32_t v) {
  // The casts keep the low byte of each shift: 0xFD2FB528 becomes 28 B5 2F FD.
  return {static_cast<char>(v), static_cast<char>(v >> 8),
          static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

std::string skippable(const std::string& payload) {
  return le32(0x184D2A53) + le32(payload.size()) + payload;
}

std::string legacy_v07_frame(const std::string& text,
                             std::optional<uint32_t> recorded) {
  EXPECT_LT(text.size(), 256u);
  std::string frame = le32(0xFD2FB527);
  if (recorded) {
    // The top two bits select a four-byte size field here and a one-byte field in the other
    // branch; 0x20 in both omits the window byte.
    frame += '\xA0';
    frame += le32(*recorded);
  } else {
    frame += '\x20';
    frame += static_cast<char>(text.size());
  }
  // A block header is three bytes with the type in the top bits of the first and the size
  // big-endian. Only the last size byte is filled, hence the 256-byte limit.
  frame += std::string{'\x40', '\0', static_cast<char>(text.size())};
  frame += text;
  frame += std::string{'\xC0', '\0', '\0'};
  return frame;
}

std::string legacy_v07_frame_with_empty_block(const std::string& text,
                                              bool compressed) {
  EXPECT_LT(text.size(), 256u);
  return le32(0xFD2FB527) + '\x20' + static_cast<char>(text.size()) +
         std::string{compressed ? '\0' : '\x40', '\0', '\0'} +
         std::string{'\x40', '\0', static_cast<char>(text.size())} + text +
         std::string{'\xC0', '\0', '\0'};
}

std::string frame_header(std::optional<uint64_t> content_size,
                         std::optional<uint8_t> window, bool checksum) {
  EXPECT_TRUE(window || content_size);
  // The content size field: 1 byte only for a single segment, 2 bytes
  // holding the size less 256, else 4 or 8.
  int code = 0;
  std::string size;
  if (content_size) {
    const uint64_t n = *content_size;
    // With a window, a size under 256 fits neither short form and takes four bytes. 300 is stored
    // in two bytes as 44, and 65791 is the largest that fits there.
    if (!window && n < 256) {
      size = std::string(1, static_cast<char>(n));
    } else if (n >= 256 && n < 256 + 65536) {
      code = 1;
      size = {static_cast<char>(n - 256), static_cast<char>((n - 256) >> 8)};
    } else if (n <= UINT32_MAX) {
      code = 2;
      size = le32(static_cast<uint32_t>(n));
    } else {
      code = 3;
      size =
          le32(static_cast<uint32_t>(n)) + le32(static_cast<uint32_t>(n >> 32));
    }
  }
  // Code 0 means a one-byte size in a single segment but no size field beside a window. Size 300
  // with no window and a checksum gives 0x40, 0x20 and 0x04, so 0x64.
  const char descriptor = static_cast<char>(code << 6 | (window ? 0 : 0x20) |
                                            (checksum ? 0x04 : 0));
  return le32(0xFD2FB528) + descriptor +
         (window ? std::string(1, static_cast<char>(*window)) : "") + size;
}

namespace {

std::string block(bool last, int type, uint32_t size,
                  const std::string& content) {
  // Bit 0 is the last flag, bits 1 and 2 the type, and the size starts at bit 3, leaving it 21
  // bits. A last raw block of 5 bytes gives 41, stored as 29 00 00.
  const uint32_t bits = (last ? 1 : 0) | type << 1 | size << 3;
  return std::string{static_cast<char>(bits), static_cast<char>(bits >> 8),
                     static_cast<char>(bits >> 16)} +
         content;
}

}  // namespace

std::string raw_block(const std::string& text, bool last) {
  return block(last, 0, text.size(), text);
}

std::string run_block(char c, uint32_t count, bool last) {
  // The size field carries the repeat count, while the content stays one byte, even for a count of
  // 0.
  return block(last, 1, count, std::string(1, c));
}

std::string empty_compressed_block(bool last) { return block(last, 2, 0, ""); }

std::string checksum_of(const std::string& text) {
  // A checksummed frame ends with the checksum of its output.
  const std::string frame = compress(text, true);
  // The checksum covers the decompressed bytes, not the blocks, so it also fits a hand-built frame
  // with the same output.
  return frame.substr(frame.size() - 4);
}

std::string empty_parts_frame() {
  // The 0 is a recorded size, not an absent one, so the header ends in a zero size byte.
  std::string frame = frame_header(0, {}, true);
  for (int i = 0; i < 11; ++i) frame += raw_block("");
  return frame + run_block('\0', 0) + raw_block("") + raw_block("") +
         raw_block("", true) + checksum_of("");
}

std::string wide_window_frame() {
  // The explicit length keeps the zero bytes, at which a plain literal would be cut off.
  return std::string("\x28\xb5\x2f\xfd\x50\xaa\x4d\x18\x01\x00\x00", 11);
}

std::string legacy_frames_ending_early() {
  std::string frames;
  for (int i = 0; i < 7; ++i) {
    frames += std::string("\x26\xb5\x2f\xfd\x50\xf4\xc5\x4d\x18", 9);
  }
  return frames +
         std::string("\x27\xb5\x2f\xfd\x00\x00\x00\x00\x00\xc5\x4d\x18", 12);
}

std::string filing_text(size_t size) {
  std::string text;
  uint32_t seed = 12345;
  while (text.size() < size) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run and
    // platform.
    seed = seed * 1103515245 + 12345;
    text += "<TR><TD>Item " + std::to_string(seed % 977) + "</TD><TD>Revenue " +
            std::to_string(seed >> 12) + "</TD></TR>\n";
  }
  // The final row may overshoot and is cut, possibly inside a tag.
  text.resize(size);
  return text;
}

std::string with_recorded_size(const std::string& text, uint8_t recorded) {
  std::string frame = compress(text);
  // Four magic bytes and the descriptor come first, so byte 5 is the size. The check fails for
  // text of 256 bytes or more.
  EXPECT_EQ(static_cast<uint8_t>(frame[5]), text.size());
  frame[5] = static_cast<char>(recorded);
  return frame;
}

}  // namespace ad::testing
