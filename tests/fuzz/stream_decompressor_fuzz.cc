// StreamDecompressor over arbitrary bodies fed in pieces: for a body that
// cuts into whole frames it must give what decompress() gives for the body
// held whole, the same bytes or the same error; a body that does not must
// fail both ways (decompress() then names what libzstd's streaming decoder
// meets in the whole body, which can differ from the first fault met while
// streaming when there are two), and a frame that holds more than it
// records may be named either way. The first byte of the input seeds where
// the body is cut; the rest is the body. Outputs are held to 256 MiB;
// bodies that need more prove nothing either way.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "format/decompress.h"
#include "format/stream_decompressor.h"
#include "fuzz_util.h"
#include "memory/memory_budget.h"

namespace {

using fuzz::require;

constexpr uint64_t kLimit = 256u << 20;

struct Outcome {
  std::string bytes;
  std::string error;
};

class StringSink : public ad::ByteSink {
 public:
  ad::Status write(std::string_view bytes) override {
    require(!bytes.empty(), "the decoder writes an empty piece");
    bytes_.append(bytes);
    return {};
  }
  std::string bytes_;
};

// Whether `body` is frames one after another, as libzstd reads their sizes.
bool cuts_into_frames(std::string_view body) {
  while (!body.empty()) {
    const size_t n = ZSTD_findFrameCompressedSize(body.data(), body.size());
    if (ZSTD_isError(n) || n == 0 || n > body.size()) return false;
    body.remove_prefix(n);
  }
  return true;
}

bool over_budget(const Outcome& o) {
  return o.error.find("memory budget") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static ad::MemoryBudget budget(kLimit);
  // Shared across inputs, as in a run: what one leaves must not reach the
  // next.
  static ad::DecoderContexts decoders;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  Outcome whole;
  {
    ad::Charge allowance = std::move(*budget.try_take(0));
    ad::Result<ad::Buffer> got =
        ad::decompress(ad::Buffer(body), allowance, decoders);
    if (got) {
      whole.bytes = std::string(got->view());
    } else {
      whole.error = got.error().joined();
    }
  }

  // Pieces of 1 to `most` bytes: single bytes, a few bytes, whole blocks.
  const size_t most = data[0] < 64 ? 1 + data[0] % 8 : 1 + data[0] * 64;
  std::minstd_rand cut(data[0]);
  Outcome streamed;
  {
    ad::StreamDecompressor decoder(decoders, std::move(*budget.try_take(0)),
                                   kLimit);
    StringSink sink;
    ad::Status status;
    for (size_t at = 0; at < body.size() && status.ok();) {
      const size_t n = std::min<size_t>(1 + cut() % most, body.size() - at);
      ad::Result<size_t> taken =
          decoder.feed(std::string_view(body).substr(at, n), sink);
      if (!taken) {
        status = std::move(taken).error();
        break;
      }
      require(*taken == n || decoder.memory().wanted() > 0,
              "the decoder takes less without waiting for memory");
      if (*taken < n) return 0;  // the budget is full: proves nothing
      at += n;
    }
    if (status.ok()) status = decoder.finish(sink);
    if (status.ok()) {
      require(decoder.decoded() == sink.bytes_.size(),
              "the decoder miscounts its output");
      streamed.bytes = std::move(sink.bytes_);
    } else {
      streamed.error = status.error().joined();
    }
  }

  if (over_budget(whole) || over_budget(streamed)) return 0;
  if (!cuts_into_frames(body)) {
    require(!whole.error.empty() && !streamed.error.empty(),
            "a body that does not cut into frames is taken");
    return 0;
  }
  if (whole.error != streamed.error || whole.bytes != streamed.bytes) {
    std::fprintf(stderr, "whole: %s (%zu bytes)\nstreamed: %s (%zu bytes)\n",
                 whole.error.c_str(), whole.bytes.size(),
                 streamed.error.c_str(), streamed.bytes.size());
  }
  // A frame that holds more than it records: where the excess lies in its
  // last block, the streaming decoder may name it as corruption.
  const bool excess = whole.error == "Destination buffer is too small" &&
                      streamed.error == "Data corruption detected";
  require(whole.error == streamed.error || excess,
          "the streamed and the whole verdicts differ");
  require(whole.bytes == streamed.bytes,
          "the streamed and the whole bytes differ");
  return 0;
}
