// decompress over arbitrary bytes. It must accept exactly what both of
// libzstd's decoders accept: the streaming one driven in small, odd-sized
// steps (which alone does not hold a frame to its recorded content size;
// see one_pass_frame for the frames it decodes in one pass) and the
// one-shot one; its bytes must equal theirs, and its errors must be
// "incomplete frame" or one of libzstd's error names. Outputs are held in a
// 256 MiB budget; inputs that need more prove nothing either way.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "format/decompress.h"
#include "fuzz_util.h"
#include "memory/memory_budget.h"

namespace {

using fuzz::require;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

constexpr uint64_t kBudget = 256u << 20;

// The frame at the start of `in` when it records its size and the streaming
// decoder fed in steps judges it by rules of its own: a window larger than
// it takes by default, or a block size of 0 (a frame recording 0 bytes in a
// single segment), to which it holds even a run's one byte. Decoded in one
// pass, as the streaming decoder itself decodes a frame that it has whole
// with room for its output (so `zstd -t` takes it), and as decompress()
// decodes a frame that records its size. The frame's length and output;
// nothing for any other frame, or one that cannot be decoded so.
std::optional<std::pair<size_t, std::string>> one_pass_frame(
    std::string_view in) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, in.data(), in.size()) != 0 ||
      header.frameType != ZSTD_frame ||
      header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
      (header.windowSize <= (uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT) + 1 &&
       header.blockSizeMax > 0) ||
      header.frameContentSize > kBudget) {
    return std::nullopt;
  }
  const size_t length = ZSTD_findFrameCompressedSize(in.data(), in.size());
  if (ZSTD_isError(length)) return std::nullopt;
  std::string out(std::max<size_t>(header.frameContentSize, 1), '\0');
  const size_t got =
      ZSTD_decompress(out.data(), header.frameContentSize, in.data(), length);
  if (ZSTD_isError(got)) return std::nullopt;
  out.resize(got);
  return std::make_pair(length, std::move(out));
}

// The frames of `in` decoded by feeding up to 37 input bytes at a time into
// a 1000-byte output window; none when libzstd reports an error or the input
// ends inside a frame. Each step starts where the decoder stopped, at the
// latest at a frame's end, so that a frame's magic number comes in one
// piece: the streaming decoder tells a legacy frame by its whole magic
// number only, and refuses one whose first bytes come alone. Small steps
// keep the decoder from decoding a whole frame in one pass, which it does
// when it can; a frame that only that pass decodes (one_pass_frame) is
// decoded so.
std::optional<std::string> streaming_reference(std::string_view in) {
  // One context for the session: it keeps its window buffers between
  // inputs, which spares the sanitizer's cost of poisoning fresh ones.
  static const std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  require(dctx != nullptr && !ZSTD_isError(ZSTD_DCtx_reset(
                                 dctx.get(), ZSTD_reset_session_only)),
          "cannot set up the reference decoder");
  constexpr size_t kStep = 37;
  char window[1000];
  std::string out;
  size_t ret = 1;
  auto step = [&](ZSTD_inBuffer& src) {
    ZSTD_outBuffer dst{window, sizeof window, 0};
    ret = ZSTD_decompressStream(dctx.get(), &dst, &src);
    if (ZSTD_isError(ret)) return false;
    out.append(window, dst.pos);
    return true;
  };
  for (size_t pos = 0; pos < in.size();) {
    if (ret == 0 || pos == 0) {
      if (auto whole = one_pass_frame(in.substr(pos))) {
        out += whole->second;
        pos += whole->first;
        ret = 0;  // between frames
        continue;
      }
    }
    ZSTD_inBuffer src{in.data() + pos, std::min(kStep, in.size() - pos), 0};
    if (!step(src)) return std::nullopt;
    pos += src.pos;
  }
  // No input left: drain what the decoder still holds of an unfinished
  // frame; once a call brings nothing more, the input ended inside it.
  while (ret != 0) {
    const size_t before = out.size();
    ZSTD_inBuffer none{nullptr, 0, 0};
    if (!step(none)) return std::nullopt;
    if (ret != 0 && out.size() == before) return std::nullopt;
  }
  return out;
}

const std::set<std::string>& error_names() {
  static const std::set<std::string> names = [] {
    std::set<std::string> all{"incomplete frame"};
    for (int code = 0; code < ZSTD_error_maxCode; ++code) {
      all.insert(ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(code)));
    }
    return all;
  }();
  return names;
}

// The one-shot decoder's verdict on `in`, given room for `size` bytes of
// output: it checks every frame against its recorded content size.
bool one_shot_accepts(std::string_view in, size_t size) {
  std::string out(std::max<size_t>(size, 1), '\0');
  const size_t got = ZSTD_decompress(out.data(), size, in.data(), in.size());
  return !ZSTD_isError(got) && got == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ad::MemoryBudget budget(kBudget);
  // Shared across inputs, as in a run: what one leaves must not reach the
  // next.
  static ad::DecoderContexts decoders;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ad::Result<ad::Buffer> ours = [&] {
    ad::Charge allowance = std::move(*budget.try_take(0));
    return ad::decompress(ad::Buffer(std::string(in)), allowance, decoders);
  }();
  if (!ours.ok() &&
      ours.error().message().find("memory budget") != std::string::npos) {
    return 0;
  }
  std::optional<std::string> reference = streaming_reference(in);
  if (reference && !one_shot_accepts(in, reference->size())) {
    reference.reset();
  }

  require(ours.ok() == reference.has_value(),
          "decompress and the reference decoders disagree on acceptance");
  if (!ours.ok()) {
    require(ours.error().chain().size() == 1 &&
                error_names().count(ours.error().message()) == 1,
            "decompress failed with an unknown message");
    return 0;
  }
  require(ours->view() == *reference,
          "decompress differs from the reference decoders");
  return 0;
}
