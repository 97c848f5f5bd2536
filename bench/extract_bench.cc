// extract_submission with decompression on a ~100 MB GNU tar of 200 zstd
// members (filing-like text, level 3, ~0.5 MB compressed each), against
//   (a) `tar -xf` into a tmpfs directory followed by `zstd -d -q --rm`, and
//   (b) libzstd's one-shot ZSTD_decompress of each member into a
//       preallocated, already-touched output buffer (the decompression
//       ceiling), and the same into fresh per-member allocations (ceiling
//       plus the page faults of new output memory).
// Throughput is decompressed output bytes per second. BM_Extract also
// reports the process's peak RSS (getrusage) next to archive size +
// decompressed size; it is registered first so no other case has touched
// the output-sized memory before it.
//
// The scratch directory is EXTRACT_BENCH_DIR if set, else /dev/shm (tmpfs),
// else /tmp.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "filing/submission_road.h"
#include "model/job.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMembers = 200;
constexpr size_t kTargetCompressed = 500'000;  // per member
constexpr int kLevel = 3;

struct Rng {
  uint64_t x;
  uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

// Deterministic SGML-ish filing text of `size` bytes; `seed` varies the
// numbers and words per member.
std::string filing_text(size_t size, uint64_t seed) {
  static const char* const kWords[] = {
      "revenue", "income",    "liabilities", "assets",   "equity",
      "cash",    "operating", "deferred",    "tax",      "segment",
      "net",     "total",     "shares",      "dividend", "interest"};
  std::string text;
  text.reserve(size + 256);
  Rng r{0x9E3779B97F4A7C15ull ^ (seed * 0xD1B54A32D192ED03ull)};
  if (r.x == 0) r.x = 1;
  text += "<DOCUMENT>\n<TYPE>EX-" + std::to_string(seed) + "\n<TEXT>\n";
  while (text.size() < size) {
    text += "<TR><TD>";
    for (int i = 0; i < 4; ++i) {
      text += kWords[r.next() % std::size(kWords)];
      text += ' ';
    }
    text += "</TD><TD ALIGN=\"right\">$";
    text += std::to_string(r.next() % 10'000'000);
    text += "</TD><TD>";
    text += std::to_string(r.next() % 100);
    text += "%</TD></TR>\n";
  }
  text.resize(size);
  return text;
}

std::string compress(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  size_t n =
      ZSTD_compress(out.data(), out.size(), text.data(), text.size(), kLevel);
  if (ZSTD_isError(n)) std::abort();
  out.resize(n);
  return out;
}

struct Member {
  size_t offset;  // of the content inside the archive
  size_t compressed;
  size_t decompressed;
};

struct Corpus {
  fs::path dir;        // scratch root
  fs::path tar_path;   // the archive on disk, for the shell pipeline
  ad::Buffer archive;  // the same bytes in memory
  std::vector<Member> members;
  size_t decompressed_total = 0;
  long rss_after_setup_kb = 0;
};

long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

fs::path scratch_root() {
  if (const char* d = std::getenv("EXTRACT_BENCH_DIR")) return d;
  if (fs::is_directory("/dev/shm")) return "/dev/shm";
  return "/tmp";
}

void run_or_die(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

uint64_t octal(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '7'; ++i)
    v = v * 8 + static_cast<uint64_t>(p[i] - '0');
  return v;
}

Corpus* build_corpus() {
  auto* c = new Corpus;
  c->dir = scratch_root() / ("extract_bench." + std::to_string(getpid()));
  fs::remove_all(c->dir);
  fs::create_directories(c->dir / "src");

  // Size the member text so one member compresses to about the target.
  std::string probe = filing_text(4'000'000, 0);
  double ratio = static_cast<double>(probe.size()) /
                 static_cast<double>(compress(probe).size());
  probe = {};
  size_t text_size = static_cast<size_t>(kTargetCompressed * ratio);

  // Member files are written one at a time, so setup never holds more than
  // one member's text in memory.
  std::vector<size_t> sizes;
  for (int i = 0; i < kMembers; ++i) {
    std::string text = filing_text(text_size, static_cast<uint64_t>(i) + 1);
    std::string z = compress(text);
    char name[32];
    std::snprintf(name, sizeof name, "%04d.txt.zst", i);
    std::ofstream(c->dir / "src" / name, std::ios::binary)
        .write(z.data(), static_cast<std::streamsize>(z.size()));
    sizes.push_back(text.size());
    c->decompressed_total += text.size();
  }
  c->tar_path = c->dir / "archive.tar";
  run_or_die("cd '" + (c->dir / "src").string() +
             "' && tar --format=gnu -cf '" + c->tar_path.string() +
             "' *.zst && rm -rf '" + (c->dir / "src").string() + "'");

  std::string bytes;
  {
    std::ifstream in(c->tar_path, std::ios::binary);
    bytes.resize(fs::file_size(c->tar_path));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Locate each member's content for the libzstd ceiling (headers are in
  // name order, as the glob was).
  for (size_t off = 0, i = 0; off + 512 <= bytes.size(); ++i) {
    const char* h = bytes.data() + off;
    if (h[0] == '\0') break;
    size_t size = octal(h + 124, 12);
    c->members.push_back({off + 512, size, sizes.at(i)});
    off += 512 + (size + 511) / 512 * 512;
  }
  if (c->members.size() != kMembers) std::abort();
  c->archive = ad::Buffer(std::move(bytes));
  c->rss_after_setup_kb = max_rss_kb();
  return c;
}

Corpus& corpus() {
  static Corpus* c = build_corpus();
  return *c;
}

void report(benchmark::State& state) {
  const Corpus& c = corpus();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.decompressed_total));
  state.counters["out_MB/s"] =
      benchmark::Counter(static_cast<double>(c.decompressed_total) / 1e6,
                         benchmark::Counter::kIsIterationInvariantRate);
  state.counters["archive_MB"] = static_cast<double>(c.archive.size()) / 1e6;
  state.counters["decomp_MB"] = static_cast<double>(c.decompressed_total) / 1e6;
}

void BM_Extract(benchmark::State& state) {
  const Corpus& c = corpus();
  ad::Job job{"2024-01-02", "0000000000-24-000001", {}, {}, {}};
  ad::DecoderContexts decoders;
  for (auto _ : state) {
    // Copying the Buffer shares the archive; only the outputs are new.
    ad::Charge unbounded;
    auto items =
        ad::extract_submission(job, c.archive, true, unbounded, decoders);
    if (!items.ok() || items->size() != c.members.size()) {
      state.SkipWithError("extraction failed");
      break;
    }
    benchmark::DoNotOptimize(items->data());
  }
  report(state);
  long peak_kb = max_rss_kb();
  state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) * 1024 / 1e6;
  state.counters["setup_rss_MB"] =
      static_cast<double>(c.rss_after_setup_kb) * 1024 / 1e6;
  state.counters["peak/(archive+decomp)"] =
      static_cast<double>(peak_kb) * 1024 /
      static_cast<double>(c.archive.size() + c.decompressed_total);
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->UseRealTime();

// Wall time of `tar -xf` then `zstd -d -q --rm` over the extracted files,
// in fresh child processes; removing the output afterwards is not timed.
void BM_TarThenZstdCli(benchmark::State& state) {
  const Corpus& c = corpus();
  fs::path out = c.dir / "out";
  std::string cmd = "tar -xf '" + c.tar_path.string() + "' -C '" +
                    out.string() + "' && zstd -d -q --rm '" + out.string() +
                    "'/*.zst";
  for (auto _ : state) {
    fs::remove_all(out);
    fs::create_directories(out);
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
      state.SkipWithError("tar/zstd failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  fs::remove_all(out);
  report(state);
}
BENCHMARK(BM_TarThenZstdCli)->Unit(benchmark::kMillisecond)->UseManualTime();

// ZSTD_decompress of every member into its own slot of one preallocated
// (and pre-touched) buffer the size of all output.
void BM_ZstdCeiling(benchmark::State& state) {
  const Corpus& c = corpus();
  std::string out(c.decompressed_total, '\0');
  for (auto _ : state) {
    char* dst = out.data();
    for (const Member& m : c.members) {
      size_t n = ZSTD_decompress(dst, m.decompressed,
                                 c.archive.data() + m.offset, m.compressed);
      if (ZSTD_isError(n) || n != m.decompressed) {
        state.SkipWithError("decompression failed");
        break;
      }
      dst += n;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state);
}
BENCHMARK(BM_ZstdCeiling)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same calls, but each member into its own fresh, untouched allocation
// kept until the iteration ends, as an extractor must: adds the page-fault
// cost of new output memory, without any zero-filling.
void BM_ZstdFreshBuffers(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    std::vector<std::unique_ptr<char[]>> outs;
    outs.reserve(c.members.size());
    for (const Member& m : c.members) {
      outs.emplace_back(new char[m.decompressed]);
      size_t n = ZSTD_decompress(outs.back().get(), m.decompressed,
                                 c.archive.data() + m.offset, m.compressed);
      if (ZSTD_isError(n) || n != m.decompressed) {
        state.SkipWithError("decompression failed");
        break;
      }
    }
    benchmark::DoNotOptimize(outs.data());
    benchmark::ClobberMemory();
  }
  report(state);
}
BENCHMARK(BM_ZstdFreshBuffers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corpus();  // build before any timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(corpus().dir);
  return 0;
}
