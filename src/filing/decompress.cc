#include "filing/decompress.h"

#include "base/allocator.h"

// For ZSTD_decompressBound, exported by the shared library since 1.4.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace ad {
namespace {

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

// Size hints in frame headers come from the input and may lie; a lie must
// not make us reserve gigabytes.
// Beyond this many output bytes per input byte, or the floor below, we start
// smaller and grow. Real filings compress about 5 to 10 to 1.
constexpr unsigned long long kTrustedRatio = 128;
constexpr unsigned long long kTrustedFloor = 16ull << 20;

size_t initial_size(std::string_view input) {
  const unsigned long long limit =
      std::max<unsigned long long>(kTrustedFloor, input.size() * kTrustedRatio);
  // Exact when every frame records its content size, which is the common case
  // (one-shot compressors always do); then the output is allocated once and
  // libzstd decodes each frame straight into it.
  const unsigned long long bound =
      ZSTD_decompressBound(input.data(), input.size());
  if (bound != ZSTD_CONTENTSIZE_ERROR) {
    return static_cast<size_t>(std::min(bound, limit));
  }
  // Truncated or not zstd: whatever we allocate is likely thrown away.
  return std::min<size_t>(ZSTD_DStreamOutSize(), input.size() * 4);
}

// The output block: malloc'ed, so that it is never zero-filled (a pass
// over every output byte that cost as much as the decompression itself) and
// so that growing it can move pages instead of copying bytes (realloc of a
// large block remaps it).
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using Block = std::unique_ptr<char, FreeDeleter>;

// Makes `out` `size` bytes long, keeping its contents; new storage is
// advised before it is first touched. False when memory runs out.
bool resize_output(Block& out, size_t size) {
  char* grown = static_cast<char*>(std::realloc(out.get(), size));
  if (!grown) return false;
  static_cast<void>(out.release());
  out.reset(grown);
  advise_huge_pages(grown, size);
  return true;
}

Result<Buffer> decompress_frames(std::string_view input) {
  const Error out_of_memory(ZSTD_getErrorName(ZSTD_error_memory_allocation));
  DCtxPtr dctx(ZSTD_createDCtx());
  if (!dctx) return out_of_memory;

  Block out;
  size_t capacity = std::max<size_t>(initial_size(input), 1);
  if (!resize_output(out, capacity)) return out_of_memory;
  ZSTD_inBuffer src{input.data(), input.size(), 0};
  size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer dst{out.get(), capacity, produced};
    const size_t ret = ZSTD_decompressStream(dctx.get(), &dst, &src);
    if (ZSTD_isError(ret)) return Error(ZSTD_getErrorName(ret));
    produced = dst.pos;
    if (src.pos == src.size) {
      // 0: the last frame is complete and flushed. Otherwise, with room left
      // in the output, the decoder is waiting for input that will not come.
      if (ret == 0) break;
      if (dst.pos < dst.size) return Error("incomplete frame");
    }
    if (dst.pos == dst.size) {
      capacity = std::max(capacity * 2, ZSTD_DStreamOutSize());
      if (!resize_output(out, capacity)) return out_of_memory;
    }
  }
  if (produced == 0) return Buffer();
  // Give back what the size guess overshot; shrinking a large block only
  // unmaps its tail.
  if (produced < capacity) {
    if (char* fitted = static_cast<char*>(std::realloc(out.get(), produced))) {
      static_cast<void>(out.release());
      out.reset(fitted);
    }
  }
  return Buffer::adopt_malloced(out.release(), produced);
}

}  // namespace

Result<Buffer> decompress(Buffer input) {
  try {
    return decompress_frames(input.view());
  } catch (const std::bad_alloc&) {
    return Error(ZSTD_getErrorName(ZSTD_error_memory_allocation));
  } catch (const std::length_error&) {
    return Error(ZSTD_getErrorName(ZSTD_error_memory_allocation));
  }
}

}  // namespace ad
