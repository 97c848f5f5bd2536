#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz in build-asan (the clang build
# of `scripts/sanitize.sh asan`, which configures it) and runs each one on a
# copy of its seed corpus.
#
#   bash scripts/fuzz.sh fixed            replays every seed, then a fixed
#                                         number of runs from a fixed seed per
#                                         target: the same answer every time
#                                         for the same commit (the test
#                                         command's run); fails on any finding
#   bash scripts/fuzz.sh fixed --built    the same with the targets built
#                                         already (`sanitize.sh asan --build`):
#                                         nothing is configured or built, so
#                                         it may run beside the sanitizer tests
#   bash scripts/fuzz.sh long [SECONDS [TARGET...]]
#                                         SECONDS per target (default 600) of
#                                         open exploration, then a summary
#
# Targets run one per core at a time.
#
# Targets: decompress json_document manifest metadata_size
# stream_decompressor tar_batch_writer tar_reader tar_stream_reader (all by
# default).
#
# Inputs that libFuzzer adds and reproducers of findings stay under
# build-asan/fuzz/runs/<mode>/<target>/ (corpus/, artifacts/, log); tests/
# is never written; build-asan/fuzz/<target>_fuzz FILE replays one input.
# Installs nothing: scripts/install-deps.sh provides clang.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bash scripts/fuzz.sh fixed | long [SECONDS [TARGET...]]" >&2
  exit 2
}

# Per target: the runs of fixed mode (about 10 s each on this machine), and
# the longest input (manifests run past the reader's 8192-byte buffer;
# compressed inputs stay small so that a decompression bomb fits in memory).
declare -A fixed_runs max_len
targets=()
while read -r target runs len; do
  targets+=("$target")
  fixed_runs[$target]=$runs
  max_len[$target]=$len
done <<'TABLE'
decompress           25000    4096
json_document        1000000  8192
manifest             200000   20000
metadata_size        1000000  1024
stream_decompressor  25000    4096
tar_batch_writer     150000   8192
tar_reader           25000    16384
tar_stream_reader    25000    16384
TABLE

mode=${1:-}
build=1
case "$mode" in
  fixed)
    case ${2:-} in
      "") ;;
      --built) build=0 ;;
      *) usage ;;
    esac
    ;;
  long)
    seconds=${2:-600}
    [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
    ;;
  *) usage ;;
esac

if [[ "$mode" == long ]] && (($# > 2)); then
  targets=("${@:3}")
  for target in "${targets[@]}"; do
    [[ -n "${max_len[$target]:-}" ]] || usage
  done
fi

if ((build)); then
  bash scripts/sanitize.sh asan --build "${targets[@]/%/_fuzz}"
fi
fuzz_dir=build-asan/fuzz

# Reads one "stat::NAME: VALUE" line of a libFuzzer log.
stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -n 1; }

# Runs one target; its libFuzzer status lands in $work/status.
fuzz_one() {
  local target=$1 work="$fuzz_dir/runs/$mode/$1" budget no_aslr status=0
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp tests/fuzz/corpus/"$target"/* "$work/corpus/"
  if [[ "$mode" == fixed ]]; then
    # No reloading of the corpus directory: it happens by the clock.
    budget=(-seed=1 -runs="${fixed_runs[$target]}" -reload=0)
    echo "== $target: seeds, then ${fixed_runs[$target]} runs from seed 1" >&2
  else
    budget=(-max_total_time="$seconds")
    echo "== $target: $seconds s" >&2
  fi
  # Fixed runs also fix the address layout where the machine allows: the
  # search found different inputs under different layouts.
  no_aslr=()
  if [[ "$mode" == fixed ]] && setarch -R true 2>/dev/null; then
    no_aslr=(setarch -R)
  fi
  "${no_aslr[@]}" "$fuzz_dir/${target}_fuzz" "${budget[@]}" \
    -rss_limit_mb=2048 -timeout=30 \
    -max_len="${max_len[$target]}" -dict="tests/fuzz/dict/$target.dict" \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
    "$work/corpus" >"$work/log" 2>&1 || status=$?
  echo "$status" >"$work/status"
}

# One target per core at a time: each run is single-threaded, and nothing
# in a fixed run depends on the clock.
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  fuzz_one "$target" &
done
wait

failed=()
summary=()
for target in "${targets[@]}"; do
  work="$fuzz_dir/runs/$mode/$target"
  status=$(cat "$work/status" 2>/dev/null || echo "no run")
  # Slow-unit reports are no finding; crashes, leaks, timeouts and
  # out-of-memory inputs are.
  findings=$(find "$work/artifacts" -type f ! -name 'slow-unit-*' | wc -l)
  if [[ $status != 0 ]] || ((findings != 0)); then
    failed+=("$target")
    grep -E "invariant broken|ERROR:|SUMMARY:|written to .*/(crash|leak|timeout|oom)-" \
      "$work/log" >&2 || tail -n 20 "$work/log" >&2
  fi
  summary+=("$(printf '%-17s %10s %8s %7s %9s' "$target" \
    "$(stat number_of_executed_units "$work/log")" \
    "$(stat average_exec_per_sec "$work/log")" \
    "$(find "$work/corpus" -type f | wc -l)" "$findings")")
done

printf '%-17s %10s %8s %7s %9s\n' target executions exec/s corpus crashes
printf '%s\n' "${summary[@]}"
if ((${#failed[@]} != 0)); then
  echo "findings in: ${failed[*]} (see $fuzz_dir/runs/$mode/<target>/)" >&2
  exit 1
fi
