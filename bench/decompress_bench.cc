// Our decompression of a whole buffer against libzstd's one-shot call into a
// preallocated buffer, on ~100 MB of filing-like text compressed at level 3;
// and, on one small object, the cost of a fresh decoding context per object
// against a reused one.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdint>
#include <string>

#include "base/buffer.h"
#include "format/decompress.h"

namespace {

constexpr size_t kTextSize = 100'000'000;

// Deterministic SGML-ish text: repeated markup with varying numbers and
// words, compressing at level 3 to roughly what real filings do.
std::string filing_text(size_t size) {
  static const char* const kWords[] = {
      "revenue", "income",    "liabilities", "assets",   "equity",
      "cash",    "operating", "deferred",    "tax",      "segment",
      "net",     "total",     "shares",      "dividend", "interest"};
  std::string text;
  text.reserve(size + 256);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  while (text.size() < size) {
    text += "<TR><TD>";
    for (int i = 0; i < 4; ++i) {
      text += kWords[next() % std::size(kWords)];
      text += ' ';
    }
    text += "</TD><TD ALIGN=\"right\">$";
    text += std::to_string(next() % 10'000'000);
    text += "</TD><TD>";
    text += std::to_string(next() % 100);
    text += "%</TD></TR>\n";
  }
  text.resize(size);
  return text;
}

struct Corpus {
  std::string text;
  ad::Buffer compressed;
};

Corpus* make_corpus(size_t size) {
  auto* c = new Corpus{filing_text(size), {}};
  std::string out(ZSTD_compressBound(c->text.size()), '\0');
  size_t n =
      ZSTD_compress(out.data(), out.size(), c->text.data(), c->text.size(), 3);
  if (ZSTD_isError(n)) std::abort();
  out.resize(n);
  c->compressed = ad::Buffer(std::move(out));
  return c;
}

const Corpus& corpus() {
  static const Corpus* c = make_corpus(kTextSize);
  return *c;
}

// About the size of the run's typical SGML object.
const Corpus& small_corpus() {
  static const Corpus* c = make_corpus(100'000);
  return *c;
}

void report(benchmark::State& state, size_t output_bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(output_bytes));
  state.counters["out_MB/s"] =
      benchmark::Counter(static_cast<double>(output_bytes) / 1e6,
                         benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ratio"] = static_cast<double>(output_bytes) /
                            static_cast<double>(corpus().compressed.size());
}

void BM_Decompress(benchmark::State& state) {
  const Corpus& c = corpus();
  ad::DecoderContexts decoders;
  for (auto _ : state) {
    // Copying a Buffer shares the bytes; only the output is new each time.
    ad::Charge unbounded;
    ad::Result<ad::Buffer> out =
        ad::decompress(c.compressed, unbounded, decoders);
    if (!out.ok() || out->size() != c.text.size()) {
      state.SkipWithError("decompression failed");
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  report(state, c.text.size());
}
BENCHMARK(BM_Decompress)->Unit(benchmark::kMillisecond);

// Arg 0: a fresh context per object, as without reuse; 1: one reused.
void BM_DecompressSmallObject(benchmark::State& state) {
  const Corpus& c = small_corpus();
  const bool reuse = state.range(0) != 0;
  ad::DecoderContexts shared;
  for (auto _ : state) {
    ad::DecoderContexts fresh;
    ad::Charge unbounded;
    ad::Result<ad::Buffer> out =
        ad::decompress(c.compressed, unbounded, reuse ? shared : fresh);
    if (!out.ok() || out->size() != c.text.size()) {
      state.SkipWithError("decompression failed");
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["compressed"] = static_cast<double>(c.compressed.size());
}
BENCHMARK(BM_DecompressSmallObject)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

void BM_ZstdDecompressPreallocated(benchmark::State& state) {
  const Corpus& c = corpus();
  std::string out(c.text.size(), '\0');
  for (auto _ : state) {
    size_t n = ZSTD_decompress(out.data(), out.size(), c.compressed.data(),
                               c.compressed.size());
    if (ZSTD_isError(n) || n != c.text.size()) {
      state.SkipWithError("decompression failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state, c.text.size());
}
BENCHMARK(BM_ZstdDecompressPreallocated)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
