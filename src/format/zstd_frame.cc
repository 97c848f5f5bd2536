#include "format/zstd_frame.h"

#include <zstd.h>
#include <zstd_errors.h>

namespace ad::zstd {

Error incomplete_frame() { return Error("incomplete frame"); }

Error out_of_memory() {
  return Error(ZSTD_getErrorString(ZSTD_error_memory_allocation));
}

Error size_mismatch() {
  return Error(ZSTD_getErrorString(ZSTD_error_corruption_detected));
}

uint32_t magic_number(std::string_view frame) {
  if (frame.size() < 4) return 0;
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

}  // namespace ad::zstd
