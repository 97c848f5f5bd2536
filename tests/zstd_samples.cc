#include "zstd_samples.h"

#include <gtest/gtest.h>
#include <zstd.h>

namespace ad::testing {

std::string compress(const std::string& text, bool checksum) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(text.size()), '\0');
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
    frame += '\xA0';
    frame += le32(*recorded);
  } else {
    frame += '\x20';
    frame += static_cast<char>(text.size());
  }
  frame += std::string{'\x40', '\0', static_cast<char>(text.size())};
  frame += text;
  frame += std::string{'\xC0', '\0', '\0'};
  return frame;
}

std::string filing_text(size_t size) {
  std::string text;
  uint32_t seed = 12345;
  while (text.size() < size) {
    seed = seed * 1103515245 + 12345;
    text += "<TR><TD>Item " + std::to_string(seed % 977) + "</TD><TD>Revenue " +
            std::to_string(seed >> 12) + "</TD></TR>\n";
  }
  text.resize(size);
  return text;
}

std::string with_recorded_size(const std::string& text, uint8_t recorded) {
  std::string frame = compress(text);
  EXPECT_EQ(static_cast<uint8_t>(frame[5]), text.size());
  frame[5] = static_cast<char>(recorded);
  return frame;
}

}  // namespace ad::testing
