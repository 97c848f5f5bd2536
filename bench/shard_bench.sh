#!/usr/bin/env bash
# Shard benchmark: where one process stops gaining from more MAX_WORKERS,
# and what splitting the manifest over processes (scripts/shard_run.sh, GNU
# parallel) gives on this machine. N sgml jobs (scripts/load/make_archive.py:
# objects of 64 B to 128 KiB, a few of 1 and 4 MiB, 2 % missing) are fetched
# from nginx on loopback over HTTPS, DECOMPRESS true, to plain files:
#   1. one process at each MAX_WORKERS of SWEEP;
#   2. TOTAL in-flight filings as one process, and as 1, 2 and 4 shards of
#      TOTAL / shards each (every shard process with DECOMP_WORKERS too).
# Each setting runs ROUNDS times, the settings of a round alternated; the
# median events/s (manifest lines / wall time) is reported, with the CPU
# time of the program's processes. Each run's events are counted against
# the manifest. Measures; it is not a test. Writes bench/SHARDS.md.
#
# Usage: bash bench/shard_bench.sh
# Settings (environment, defaults in brackets):
#   N [4000]                sgml jobs
#   SWEEP ["1 2 4 8 16 64 256"]  MAX_WORKERS of part 1
#   TOTAL [64]              in-flight filings in all of part 2
#   SHARDS ["1 2 4"]        shard counts of part 2
#   ROUNDS [3]
#   DECOMP_WORKERS [2]      per process
#   NGINX_WORKERS [2]
#   SEED [20240102]
#   BUILD_DIR [build-load]
#   REPORT [bench/SHARDS.md] "" prints the report only
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
N=${N:-4000}
SWEEP=${SWEEP:-"1 2 4 8 16 64 256"}
TOTAL=${TOTAL:-64}
SHARDS=${SHARDS:-"1 2 4"}
ROUNDS=${ROUNDS:-3}
DECOMP_WORKERS=${DECOMP_WORKERS:-2}
NGINX_WORKERS=${NGINX_WORKERS:-2}
SEED=${SEED:-20240102}
BUILD_DIR=${BUILD_DIR:-$repo/build-load}
REPORT=${REPORT-$here/SHARDS.md}

# shellcheck source=scripts/lib/common.sh
source "$repo/scripts/lib/common.sh"
require_tools shard_bench nginx zstd openssl python3 parallel /usr/bin/time cmake
raise_open_files
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

build_program "$BUILD_DIR" 2
export ARCHIVE_DOWNLOADER=$AD_PROGRAM

work=$(mktemp -d)
cleanup() {
  nginx_archive_stop "$work/nginx"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log "generating $N sgml jobs (seed $SEED)"
mkdir -p "$work/root"
python3 "$repo/scripts/load/make_archive.py" "$work/root" "$work" "$N" 0 "$SEED"
manifest=$work/sgml.jsonl
nginx_archive_start "$work/root" "$work/nginx" "$NGINX_WORKERS"
export VELMARIK_SGML_BASE_URL=$NGINX_BASE_URL VELMARIK_EXTRA_CA_FILE=$NGINX_CA_FILE

# run NAME SHARDS WORKERS: one run, SHARDS 0 meaning the program alone;
# appends "NAME wall cpu" to $work/times.
run() {
  local name=$1 shards=$2 workers=$3 out=$work/out events=$work/events
  local cmd wall user sys lines
  rm -rf "$out"
  if ((shards == 0)); then
    cmd=("$ARCHIVE_DOWNLOADER" sgml "$manifest" "$out" "$workers"
      "$DECOMP_WORKERS" true none)
  else
    cmd=(bash "$repo/scripts/shard_run.sh" "$shards" sgml "$manifest" "$out"
      "$workers" "$DECOMP_WORKERS" true none)
  fi
  /usr/bin/time -f '%e %U %S' -o "$work/time" "${cmd[@]}" >"$events" \
    2>"$work/stderr" || {
    echo "shard_bench: $name failed:" >&2
    cat "$work/stderr" >&2
    exit 1
  }
  lines=$(wc -l <"$events")
  if ((lines != N)); then
    echo "shard_bench: $name printed $lines events for $N jobs" >&2
    exit 1
  fi
  read -r wall user sys <"$work/time"
  echo "$name $wall $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" >>"$work/times"
}

names=() shards_of=() workers_of=()
add() { names+=("$1"); shards_of+=("$2"); workers_of+=("$3"); }
for w in $SWEEP; do add "sweep-$w" 0 "$w"; done
add "one-process" 0 "$TOTAL"
for s in $SHARDS; do add "shards-$s" "$s" $((TOTAL / s)); done

: >"$work/times"
for ((round = 1; round <= ROUNDS; round++)); do
  for i in "${!names[@]}"; do
    log "round $round/$ROUNDS: ${names[$i]}"
    run "${names[$i]}" "${shards_of[$i]}" "${workers_of[$i]}"
  done
done

# Median wall and CPU per setting, as table rows.
row() {
  local name=$1 label=$2
  awk -v n="$name" -v label="$label" -v jobs="$N" '
    $1 == n { wall[++k] = $2; cpu[k] = $3 }
    function median(a, k,   i, j, t) {
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++)
        if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    END {
      w = median(wall, k); c = median(cpu, k)
      printf "| %s | %.2f | %.0f | %.2f | %.0f |\n", label, w, jobs / w, c, c * 1e6 / jobs
    }' "$work/times"
}

{
  echo "## Shard benchmark"
  echo
  echo "- Date: $(date -u +%Y-%m-%dT%H:%MZ); $(nproc) CPUs; load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end (other work shares the machine)."
  echo "- $N sgml jobs (scripts/load/make_archive.py, seed $SEED), DECOMPRESS true, plain files; nginx ($NGINX_WORKERS workers) on loopback over HTTPS on the same CPUs; DECOMP_WORKERS $DECOMP_WORKERS per process; median of $ROUNDS alternated rounds."
  echo "- events/s: manifest lines / wall time; CPU: user + system time of the program's processes (and of GNU parallel for shards)."
  echo
  echo "### One process, MAX_WORKERS"
  echo
  echo "| MAX_WORKERS | wall s | events/s | CPU s | CPU µs/event |"
  echo "|---|---|---|---|---|"
  for w in $SWEEP; do row "sweep-$w" "$w"; done
  echo
  echo "### $TOTAL filings in flight in all"
  echo
  echo "| run | wall s | events/s | CPU s | CPU µs/event |"
  echo "|---|---|---|---|---|"
  row one-process "one process, MAX_WORKERS $TOTAL"
  for s in $SHARDS; do
    row "shards-$s" "$s shard(s) × MAX_WORKERS $((TOTAL / s)) (shard_run.sh)"
  done
} >"$work/report"
cat "$work/report"
[[ -z $REPORT ]] || cp "$work/report" "$REPORT"
