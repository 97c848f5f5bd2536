// Decoding one large document: StreamDecompressor fed the body in pieces,
// its output handed on piece by piece (to a sink that only looks at it),
// against decompress() on the body held whole, which makes the whole
// document in memory. The document is 256 MiB of word text, compressed at
// level 3 as one frame that records its size (what `zstd FILE` writes).
//
// Throughput is decoded bytes per second. Each case also reports the peak
// resident set over its own run (peak_RSS_MB: the high-water mark is reset
// before the case through /proc/self/clear_refs) next to the size of the
// body, which both cases hold throughout (body_MB).

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "base/buffer.h"
#include "format/decompress.h"
#include "format/stream_decompressor.h"

namespace {

constexpr size_t kDocumentSize = size_t{256} << 20;

// Deterministic English-like prose: words of a small vocabulary drawn with
// a skewed distribution, sentences and paragraphs.
std::string word_text(size_t size) {
  static const char* const kWords[] = {
      "the",       "of",        "and",         "to",           "in",
      "company",   "financial", "statements",  "year",         "ended",
      "december",  "revenue",   "net",         "income",       "million",
      "operating", "results",   "period",      "compared",     "increase",
      "decrease",  "primarily", "due",         "costs",        "expenses",
      "total",     "assets",    "liabilities", "shareholders", "equity",
      "cash",      "flows",     "activities",  "tax",          "rate",
      "segment",   "market",    "risk",        "interest",     "credit"};
  constexpr size_t kCount = std::size(kWords);
  std::string text;
  text.reserve(size + 64);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  size_t in_sentence = 0, in_paragraph = 0;
  while (text.size() < size) {
    const uint64_t r = next();
    // Two draws, the smaller kept: common words come up more often.
    const size_t word = std::min(r % kCount, (r >> 20) % kCount);
    text += kWords[word];
    if (++in_sentence < 8 + (r >> 40) % 12) {
      text += ' ';
      continue;
    }
    in_sentence = 0;
    text += ++in_paragraph % 6 == 0 ? ".\n\n" : ". ";
  }
  text.resize(size);
  return text;
}

const ad::Buffer& body() {
  static const ad::Buffer* compressed = [] {
    const std::string text = word_text(kDocumentSize);
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const size_t n =
        ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
    if (ZSTD_isError(n)) std::abort();
    out.resize(n);
    // The bound was filled in full: only the body stays resident.
    out.shrink_to_fit();
    return new ad::Buffer(std::move(out));
  }();
  return *compressed;
}

// The peak resident set restarts from the current one (Linux 4.0 on).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kDocumentSize));
  state.counters["out_MB/s"] =
      benchmark::Counter(static_cast<double>(kDocumentSize) / 1e6,
                         benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_RSS_MB"] = peak_rss_mb();
  state.counters["body_MB"] = static_cast<double>(body().size()) / (1 << 20);
}

void BM_DecompressWhole(benchmark::State& state) {
  const ad::Buffer& input = body();
  ad::DecoderContexts decoders;
  reset_peak_rss();
  for (auto _ : state) {
    ad::Charge unbounded;
    ad::Result<ad::Buffer> out = ad::decompress(input, unbounded, decoders);
    if (!out.ok() || out->size() != kDocumentSize) {
      state.SkipWithError("decompression failed");
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  report(state);
}
BENCHMARK(BM_DecompressWhole)->Unit(benchmark::kMillisecond);

// Looks at every piece, as a writer would, and keeps none.
class LookingSink : public ad::ByteSink {
 public:
  ad::Status write(std::string_view bytes) override {
    seen_ += bytes.size();
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
  uint64_t seen_ = 0;
};

// Arg: the size of the pieces the body arrives in (16 KiB: a TLS record).
void BM_DecompressStreamed(benchmark::State& state) {
  const std::string_view input = body().view();
  const size_t piece = static_cast<size_t>(state.range(0));
  ad::DecoderContexts decoders;
  reset_peak_rss();
  for (auto _ : state) {
    ad::StreamDecompressor decoder(decoders, ad::Charge(), UINT64_MAX);
    LookingSink sink;
    bool ok = true;
    for (size_t at = 0; at < input.size() && ok; at += piece) {
      ok = decoder.feed(input.substr(at, piece), sink).ok();
    }
    if (!ok || !decoder.finish(sink).ok() || sink.seen_ != kDocumentSize) {
      state.SkipWithError("decompression failed");
      break;
    }
  }
  report(state);
}
BENCHMARK(BM_DecompressStreamed)
    ->Arg(16 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
