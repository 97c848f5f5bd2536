#include "format/decompress.h"

// For the frame walk, exported by the shared library since 1.4.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "format/zstd_frame.h"
#include "memory/growable_block.h"

namespace ad {
namespace {

struct Frame {
  std::string_view bytes;
  std::optional<uint64_t> content_size;
};

struct Frames {
  std::vector<Frame> frames;
  // What they decode to when every frame records its size and the sum fits.
  std::optional<uint64_t> total = 0;
};

// Cuts `input` into frames in one walk of their headers; nothing when a
// frame is cut short or malformed.
std::optional<Frames> split_frames(std::string_view input) {
  Frames out;
  while (!input.empty()) {
    const size_t length =
        ZSTD_findFrameCompressedSize(input.data(), input.size());
    if (ZSTD_isError(length) || length == 0 || length > input.size()) {
      return std::nullopt;
    }
    const std::string_view bytes = input.substr(0, length);
    const std::optional<uint64_t> size = zstd::recorded_size(bytes);
    if (!size || !out.total || *out.total > UINT64_MAX - *size) {
      out.total.reset();
    } else {
      *out.total += *size;
    }
    out.frames.push_back({bytes, size});
    input.remove_prefix(length);
  }
  return out;
}

// The error of input that does not cut into whole frames, as the streaming
// decoder meets it: the first fault in input order.
Error stream_error(ZSTD_DCtx* dctx, std::string_view input) {
  char window[1 << 14];
  ZSTD_inBuffer src{input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer dst{window, sizeof window, 0};
    const size_t ret = ZSTD_decompressStream(dctx, &dst, &src);
    if (ZSTD_isError(ret)) return Error(ZSTD_getErrorName(ret));
    if (src.pos == src.size && dst.pos < dst.size)
      return zstd::incomplete_frame();
  }
}

// Decodes one frame of unknown size by streaming into `out`, growing it.
// The streaming decoder passes over what its one-shot twin refuses: an
// empty compressed block, where decoding stops as corrupt; and the rest of a
// legacy frame that it ends early, at an empty block, which is corrupt too
// (else it would go unread).
Status stream_frame(ZSTD_DCtx* dctx, std::string_view frame,
                    GrowableBlock& out) {
  if (size_t r = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
      ZSTD_isError(r)) {
    return Error(ZSTD_getErrorName(r));
  }
  const std::optional<size_t> empty = zstd::is_legacy(frame)
                                          ? std::nullopt
                                          : zstd::empty_compressed_block(frame);
  ZSTD_inBuffer src{frame.data(), empty.value_or(frame.size()), 0};
  for (;;) {
    if (out.free_size() == 0) {
      if (Status s = out.reserve_free(ZSTD_DStreamOutSize()); !s.ok()) return s;
    }
    ZSTD_outBuffer dst{out.free_space(), out.free_size(), 0};
    const size_t ret = ZSTD_decompressStream(dctx, &dst, &src);
    if (ZSTD_isError(ret)) return Error(ZSTD_getErrorName(ret));
    out.commit(dst.pos);
    if (ret == 0) {
      if (src.pos < frame.size()) return zstd::corrupt_frame();
      return {};
    }
    if (src.pos == src.size && dst.pos < dst.size) {
      if (empty) return zstd::corrupt_frame();
      return zstd::incomplete_frame();
    }
  }
}

Result<Buffer> decompress_frames(std::string_view input, Charge& allowance,
                                 DecoderContexts& contexts) {
  DecoderContexts::Lease dctx = contexts.borrow();
  if (!dctx) return zstd::out_of_memory();
  if (input.empty()) return zstd::incomplete_frame();
  std::optional<Frames> split = split_frames(input);
  if (!split) return stream_error(dctx.get(), input);

  GrowableBlock out(std::move(allowance));
  auto fail = [&](Status s) -> Result<Buffer> {
    allowance = std::move(out.charge());
    return std::move(s).error();
  };
  // Known sizes are allocated at once, so the common case decodes every
  // frame straight into its place with no growth.
  if (split->total) {
    if (Status s = out.reserve_exactly(*split->total); !s.ok())
      return fail(std::move(s));
  }
  for (const Frame& frame : split->frames) {
    if (!frame.content_size) {
      if (Status s = stream_frame(dctx.get(), frame.bytes, out); !s.ok()) {
        return fail(std::move(s));
      }
      continue;
    }
    // One call into exactly the recorded size: libzstd then rejects a frame
    // that holds more or less than it records.
    const uint64_t size = *frame.content_size;
    if (Status s = out.reserve_free(size); !s.ok()) return fail(std::move(s));
    const size_t got =
        ZSTD_decompressDCtx(dctx.get(), out.free_space(), size,
                            frame.bytes.data(), frame.bytes.size());
    if (ZSTD_isError(got)) return fail(Error(ZSTD_getErrorName(got)));
    if (got != size) return fail(zstd::corrupt_frame());
    out.commit(got);
  }
  return out.finish(&allowance);
}

}  // namespace

std::optional<uint64_t> decompressed_size(std::string_view input) {
  std::optional<Frames> split = split_frames(input);
  if (!split) return std::nullopt;
  return split->total;
}

Result<Buffer> decompress(const Buffer& input, Charge& allowance,
                          DecoderContexts& contexts) {
  try {
    return decompress_frames(input.view(), allowance, contexts);
  } catch (const std::bad_alloc&) {
    return zstd::out_of_memory();
  } catch (const std::length_error&) {
    return zstd::out_of_memory();
  }
}

bool starts_with_zstd_frame(std::string_view input) {
  return zstd::magic_number(input) == ZSTD_MAGICNUMBER;
}

std::string zstd_library_version() {
  return library_version("libzstd", ZSTD_versionString(), ZSTD_VERSION_STRING);
}

}  // namespace ad
