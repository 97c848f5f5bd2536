// Speed of reading a large manifest: 1,000,000 records, three in four of
// them date and accession only, the rest byte-range records.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "manifest/manifest.h"

namespace {

constexpr int kRecords = 1'000'000;

// The manifest, written once into a fresh temp directory that is removed
// at exit.
class ManifestFile {
 public:
  static const ManifestFile& get() {
    static const ManifestFile file;
    return file;
  }

  const std::string& path() const { return path_; }
  uintmax_t size() const { return std::filesystem::file_size(path_); }

  ~ManifestFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  ManifestFile() {
    std::string tmpl =
        std::filesystem::temp_directory_path() / "ad-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = tmpl;
    path_ = dir_ + "/manifest.jsonl";
    std::ofstream out(path_, std::ios::binary);
    char line[256];
    for (int i = 0; i < kRecords; ++i) {
      const int day = 1 + i % 28;
      if (i % 4 == 3) {
        std::snprintf(line, sizeof line,
                      "{\"filingDate\":\"2024-01-%02d\",\"accession\":"
                      "\"%010d-24-%06d\",\"start\":%d,\"end\":%d,"
                      "\"filename\":\"doc-%06d.htm\"}\n",
                      day, i, i % 1000000, i * 512, i * 512 + 4096, i);
      } else {
        std::snprintf(line, sizeof line,
                      "{\"filingDate\":\"2024-01-%02d\",\"accession\":"
                      "\"%010d-24-%06d\"}\n",
                      day, i, i % 1000000);
      }
      out << line;
    }
  }

  std::string dir_;
  std::string path_;
};

void BM_ReadJobs(benchmark::State& state) {
  const ManifestFile& file = ManifestFile::get();
  for (auto _ : state) {
    auto jobs = ad::read_jobs(file.path());
    if (!jobs.ok() || jobs->size() != kRecords) {
      state.SkipWithError("manifest not read whole");
      break;
    }
    benchmark::DoNotOptimize(jobs->data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * file.size());
  // Peak memory of the whole process: one list of jobs at a time.
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = usage.ru_maxrss / 1024.0;
}
BENCHMARK(BM_ReadJobs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
