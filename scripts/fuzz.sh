#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz in build-asan (the clang build
# of `scripts/sanitize.sh asan`, which configures it) and runs each one from
# its seed corpus.
#
#   bash scripts/fuzz.sh fixed            replays every seed, then a fixed
#                                         number of runs from a fixed seed per
#                                         target: the same answer for the same
#                                         commit on any machine (the test
#                                         command's run); fails on any finding
#   bash scripts/fuzz.sh fixed --built    the same with the targets built
#                                         already (`sanitize.sh asan --build`):
#                                         nothing is configured or built, so
#                                         it may run beside the sanitizer tests
#   bash scripts/fuzz.sh check [TARGET...]
#                                         the fixed runs, then the same again
#                                         from a second tree on /dev/shm with
#                                         the seeds copied in reverse order
#                                         under other names, address
#                                         randomisation off where the machine
#                                         allows it, another TMPDIR, a longer
#                                         environment and one more open
#                                         descriptor; fails unless both give
#                                         the same figures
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
# The summary gives per target the executions, the inputs in libFuzzer's
# corpus at the end, the inputs it added (new) with a digest of their names
# (which are hashes of their contents), and the findings; all but exec/s are
# the same on every machine in fixed mode.
#
# Each run works in build-asan/fuzz/runs/<mode>/<target>/ (the second runs
# of check in runs/check/): seeds/ (copies of the seeds), corpus/ (the
# inputs that libFuzzer adds), artifacts/ (reproducers of findings), log;
# tests/ is never written; build-asan/fuzz/<target>_fuzz FILE replays one
# input.
# Installs nothing: scripts/install-deps.sh provides clang.
set -euo pipefail
cd "$(dirname "$0")/.."

# Nothing reads the caller's locale, and the sanitizers take their defaults
# whatever the caller's environment says: their options change the heap
# and the verdicts.
export LC_ALL=C ASAN_OPTIONS= LSAN_OPTIONS= UBSAN_OPTIONS=print_stacktrace=1

usage() {
  echo "usage: bash scripts/fuzz.sh fixed [--built] | check [TARGET...] |" \
    "long [SECONDS [TARGET...]]" >&2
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
picked=()
case "$mode" in
  fixed)
    case ${2:-} in
      "") ;;
      --built) build=0 ;;
      *) usage ;;
    esac
    ;;
  check) picked=("${@:2}") ;;
  long)
    seconds=${2:-600}
    [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
    picked=("${@:3}")
    ;;
  *) usage ;;
esac
if ((${#picked[@]} != 0)); then
  targets=("${picked[@]}")
  for target in "${targets[@]}"; do
    [[ -n "${max_len[$target]:-}" ]] || usage
  done
fi

if ((build)); then
  bash scripts/sanitize.sh asan --build "${targets[@]/%/_fuzz}"
fi

# Runs target $2 from directory $1, where the sources and build-asan are
# (or stand in), into build-asan/fuzz/runs/<kind>/<target>/ there (seeds/,
# corpus/, artifacts/, log, status); the command is prefixed by the further
# arguments. Every path that libFuzzer is given is relative and the same in
# any clone: the lengths of the names it holds shape the heap, and heap
# addresses reach the coverage (Boost.JSON, for one, salts the hash of an
# object's keys with the object's address).
fuzz_one() {
  local root=$1 target=$2 work budget seed status=0
  work=build-asan/fuzz/runs/$kind/$2
  shift 2
  cd "$root"
  rm -rf "$work"
  mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"
  # The seeds, named by their contents and listed in that order: libFuzzer
  # runs them in the order it is given them (shuffled by the seed, then
  # sorted by size), which for a directory is the file system's; their
  # names would reach the heap.
  for seed in tests/fuzz/corpus/"$target"/*; do
    cp "$seed" "$work/seeds/$(sha1sum <"$seed" | cut -c1-40)"
  done
  find "$work/seeds" -type f | sort | paste -sd, - >"$work/seeds.list"
  if [[ "$kind" == long ]]; then
    budget=(-max_total_time="$seconds")
  else
    # Nothing by the clock: no reloading of the corpus directory, no
    # purging of the allocator's caches. No mutations from the values that
    # comparisons met (-use_cmp=0): among them are addresses, which differ
    # with the address layout. The build does its part: no stack-depth
    # feature (AD_FUZZ_COVERAGE), targets at fixed addresses
    # (tests/fuzz/CMakeLists.txt).
    budget=(-seed=1 -runs="${fixed_runs[$target]}" -reload=0
      -purge_allocator_interval=-1 -use_cmp=0)
  fi
  "$@" "build-asan/fuzz/${target}_fuzz" "${budget[@]}" -rss_limit_mb=2048 \
    -timeout=30 -max_len="${max_len[$target]}" \
    -dict="tests/fuzz/dict/$target.dict" -artifact_prefix="$work/artifacts/" \
    -print_final_stats=1 -seed_inputs=@"$work/seeds.list" "$work/corpus" \
    >"$work/log" 2>&1 || status=$?
  echo "$status" >"$work/status"
}

# Runs every target from directory $1, one per core at a time, each
# prefixed by the further arguments. Each run is single-threaded and
# independent of the others.
run_all() {
  local root=$1 target
  shift
  for target in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
    if [[ "$kind" == long ]]; then
      echo "== $target: $seconds s" >&2
    else
      echo "== $target: seeds, then ${fixed_runs[$target]} runs from seed 1" >&2
    fi
    fuzz_one "$root" "$target" "$@" &
  done
  wait
}

# Reads one "stat::NAME: VALUE" line of a libFuzzer log.
stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -n 1; }

# Prints the table of the runs under directory $1; what went wrong goes to
# standard error, and the status is 1 when a run failed or found something.
summarise() {
  local runs=$1 target work status findings failed=()
  printf '%-19s %10s %8s %7s %6s %7s %8s\n' \
    target executions exec/s corpus new crashes digest
  for target in "${targets[@]}"; do
    work="$runs/$target"
    status=$(cat "$work/status" 2>/dev/null || echo "no run")
    # Slow-unit reports are no finding; crashes, leaks, timeouts and
    # out-of-memory inputs are.
    findings=$(find "$work/artifacts" -type f ! -name 'slow-unit-*' | wc -l)
    if [[ $status != 0 ]] || ((findings != 0)); then
      failed+=("$target")
      grep -E "invariant broken|ERROR:|SUMMARY:|written to .*/(crash|leak|timeout|oom)-" \
        "$work/log" >&2 || tail -n 20 "$work/log" >&2
    fi
    printf '%-19s %10s %8s %7s %6s %7s %8s\n' "$target" \
      "$(stat number_of_executed_units "$work/log")" \
      "$(stat average_exec_per_sec "$work/log")" \
      "$(sed -n 's/^#.* corp: \([0-9]*\).*/\1/p' "$work/log" | tail -n 1)" \
      "$(find "$work/corpus" -type f | wc -l)" "$findings" \
      "$(find "$work/corpus" -type f -printf '%f\n' | sort | sha1sum |
        cut -c1-8)"
  done
  if ((${#failed[@]} != 0)); then
    echo "findings in: ${failed[*]} (see $runs/<target>/)" >&2
    return 1
  fi
}

kind=$mode
if [[ "$mode" != check ]]; then
  run_all .
  summarise "build-asan/fuzz/runs/$kind"
  exit
fi

# Check: the fixed runs, then the same from a second tree on another file
# system, which holds the seeds copied in reverse order under other names,
# and links to the targets and dictionaries. Its runs are kept under
# build-asan/fuzz/runs/check/.
kind=fixed
other=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$other"' EXIT
mkdir -p "$other/build-asan/fuzz" "$other/tests/fuzz/corpus"
ln -s "$PWD/tests/fuzz/dict" "$other/tests/fuzz/dict"
for target in "${targets[@]}"; do
  ln -s "$PWD/build-asan/fuzz/${target}_fuzz" "$other/build-asan/fuzz/"
  mkdir "$other/tests/fuzz/corpus/$target"
  n=0
  while read -r seed; do
    cp "$seed" "$other/tests/fuzz/corpus/$target/$((n++))-${seed##*/}"
  done < <(find "tests/fuzz/corpus/$target" -type f | sort -r)
done
no_aslr=()
if setarch -R true 2>/dev/null; then no_aslr=(setarch -R); fi
run_all .
exec 9</dev/null
run_all "$other" env TMPDIR="$other" FUZZ_CHECK_PADDING="$(printf '%040d' 0)" \
  "${no_aslr[@]}"
exec 9<&-
rm -rf build-asan/fuzz/runs/check
cp -r "$other/build-asan/fuzz/runs/fixed" build-asan/fuzz/runs/check
first=$(summarise build-asan/fuzz/runs/fixed || true)
second=$(summarise build-asan/fuzz/runs/check || true)
printf '%s\n' "this tree:" "$first" \
  "the copies on $(df --output=fstype "$other" | tail -n 1)${no_aslr:+, address randomisation off}:" \
  "$second"
# exec/s is the one figure that may differ.
if [[ "$(awk '{$3 = ""} 1' <<<"$first")" != "$(awk '{$3 = ""} 1' <<<"$second")" ]]; then
  echo "check: the two runs differ" >&2
  exit 1
fi
echo "check: the two runs give the same figures"
