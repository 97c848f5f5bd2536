#!/usr/bin/env bash
# Runs extract_bench three times over (repetitions), then prints the median
# MB/s of decompressed output per case, the ratios of ours to the tar+zstd
# CLI pipeline and to the libzstd ceiling, and our peak RSS against archive
# size + decompressed size.
# Usage: bench/extract_bench.sh [build-dir]   (EXTRACT_BENCH_DIR picks the
# scratch directory; default /dev/shm)
set -euo pipefail
build=${1:-build}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/extract_bench" --benchmark_repetitions=3 \
  --benchmark_min_time=2 --benchmark_out="$json" --benchmark_out_format=json
python3 - "$json" <<'PY'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
by = {}
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    by.setdefault(r["run_name"].split("/")[0], []).append(r)
med = {k: statistics.median(x["out_MB/s"] for x in v) for k, v in by.items()}
for k, v in by.items():
    print(f"{k:20s} out MB/s runs: " +
          ", ".join(f'{x["out_MB/s"]:.1f}' for x in v) + f"  median {med[k]:.1f}")
ours = med["BM_Extract"]
print(f"ours / (tar -x + zstd -d): {ours / med['BM_TarThenZstdCli']:.3f}")
print(f"ours / libzstd ceiling:    {ours / med['BM_ZstdCeiling']:.3f}")
print(f"ours / libzstd into fresh buffers: {ours / med['BM_ZstdFreshBuffers']:.3f}")
e = by["BM_Extract"][-1]
print(f"archive {e['archive_MB']:.1f} MB, decompressed {e['decomp_MB']:.1f} MB, "
      f"sum {e['archive_MB'] + e['decomp_MB']:.1f} MB; "
      f"peak RSS {e['peak_rss_MB']:.1f} MB "
      f"({e['peak/(archive+decomp)']:.3f}x), RSS after setup {e['setup_rss_MB']:.1f} MB")
PY
