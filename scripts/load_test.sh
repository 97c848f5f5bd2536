#!/usr/bin/env bash
# Load test: N sgml jobs (DECOMPRESS true) at MAX_WORKERS 512 against nginx
# on loopback, once to plain files and once to tar batches, then a slice of
# range jobs; every run is checked in full by scripts/load/verify.py (one
# event per manifest line, every document byte-identical to its source,
# nothing stored for failed jobs, well-formed batches). Reports wall and CPU
# time, peak RSS and events/s per run. Installs nothing; builds build-load
# (RelWithDebInfo) when needed. Exits non-zero on the first mismatch.
#
# Usage: bash scripts/load_test.sh
# Settings (environment, defaults in brackets):
#   N [100000]            sgml jobs
#   RANGE_N [N/10]        range jobs (0 skips the range run)
#   WORKERS [512]         MAX_WORKERS
#   DECOMP_WORKERS [2]
#   TAR_CAP [67108864]    TAR_MAX_BYTES of the tar run
#   SEED [20240102]       generator seed
#   NGINX_WORKERS [2]     nginx worker processes
#   BUILD_DIR [build-load]
#   LOAD_TMPDIR [/tmp]    where the scratch directory goes (needs about
#                         2 GB per 100,000 jobs)
#   KEEP [0]              1 keeps the scratch directory
#
# The soft open-file limit is raised to the hard limit (at most 65536):
# the program holds up to 2 x MAX_WORKERS pooled connections.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
N=${N:-100000}
RANGE_N=${RANGE_N:-$((N / 10))}
WORKERS=${WORKERS:-512}
DECOMP_WORKERS=${DECOMP_WORKERS:-2}
TAR_CAP=${TAR_CAP:-67108864}
SEED=${SEED:-20240102}
NGINX_WORKERS=${NGINX_WORKERS:-2}
BUILD_DIR=${BUILD_DIR:-$repo/build-load}
KEEP=${KEEP:-0}

# shellcheck source=scripts/lib/common.sh
source "$here/lib/common.sh"
require_tools load_test nginx zstd openssl python3 /usr/bin/time cmake

raise_open_files 65536
want=$OPEN_FILES
need=$((2 * WORKERS + 64))
if [[ $want -lt $need ]]; then
  echo "load_test: open-file limit $want is below $need for MAX_WORKERS $WORKERS" >&2
  exit 1
fi
log "open-file limit raised to $want"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

build_program "$BUILD_DIR" 2
bin=$AD_PROGRAM

work=$(mktemp -d "${LOAD_TMPDIR:-/tmp}/load-test.XXXXXX")
cleanup() {
  nginx_archive_stop "$work/nginx"
  if [[ $KEEP == 1 ]]; then echo "scratch kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log "generating $N sgml and $RANGE_N range jobs (seed $SEED)"
mkdir -p "$work/root"
python3 "$here/load/make_archive.py" "$work/root" "$work" "$N" "$RANGE_N" "$SEED"

nginx_archive_start "$work/root" "$work/nginx" "$NGINX_WORKERS"
export VELMARIK_SGML_BASE_URL=$NGINX_BASE_URL VELMARIK_TAR_BASE_URL=$NGINX_BASE_URL
export VELMARIK_EXTRA_CA_FILE=$NGINX_CA_FILE
log "nginx ($NGINX_WORKERS workers) at $NGINX_BASE_URL"

# CPU seconds used so far by nginx's master and workers.
nginx_cpu() {
  local master pids
  master=$(cat "$work/nginx/nginx.pid")
  pids="$master $(pgrep -P "$master" | tr '\n' ' ')"
  for p in $pids; do cat "/proc/$p/stat"; done |
    awk -v hz="$(getconf CLK_TCK)" '{ s += $14 + $15 } END { printf "%.2f", s / hz }'
}

rows=()
# run NAME MODE MANIFEST EXPECT TAR_MAX_BYTES
run() {
  local name=$1 mode=$2 manifest=$3 expect=$4 cap=$5
  local out=$work/out-$name jobs rc=0 before after wall user sys rss
  jobs=$(wc -l <"$manifest")
  log "run $name: $mode, $jobs jobs, MAX_WORKERS $WORKERS, TAR_MAX_BYTES $cap"
  before=$(nginx_cpu)
  /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" \
    "$bin" "$mode" "$manifest" "$out" "$WORKERS" "$DECOMP_WORKERS" true "$cap" \
    >"$work/$name.events" 2>"$work/$name.stderr" || rc=$?
  after=$(nginx_cpu)
  if [[ $rc != 0 || -s $work/$name.stderr ]]; then
    echo "load_test: run $name: exit status $rc; standard error:" >&2
    head -c 4000 "$work/$name.stderr" >&2
    exit 1
  fi
  log "verifying $name"
  python3 "$here/load/verify.py" "$out" "$work/$name.events" "$expect" "$cap" || { echo "load_test: run $name failed verification" >&2; exit 1; }
  read -r wall user sys rss <"$work/$name.time"
  rows+=("$(awk -v n="$name" -v j="$jobs" -v w="$wall" -v u="$user" -v s="$sys" \
    -v r="$rss" -v nc="$(awk -v a="$before" -v b="$after" 'BEGIN { print b - a }')" \
    'BEGIN { printf "| %s | %d | %.2f | %.2f | %.2f | %.1f | %.0f | %.1f | %.2f |", n, j, w, u, s, r / 1024, j / w, (u + s) * 1e6 / j, nc }')")
  rm -rf "$out"
}

run sgml-dir sgml "$work/sgml.jsonl" "$work/sgml.expect" none
run sgml-tar sgml "$work/sgml.jsonl" "$work/sgml.expect" "$TAR_CAP"
if [[ $RANGE_N -gt 0 ]]; then
  run range-dir range "$work/range.jsonl" "$work/range.expect" none
fi

echo
echo "Load test: $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) CPUs, load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "MAX_WORKERS $WORKERS, DECOMP_WORKERS $DECOMP_WORKERS, DECOMPRESS true, nginx $NGINX_WORKERS workers, seed $SEED"
echo
echo "| run | jobs | wall s | user s | sys s | peak RSS MiB | events/s | CPU µs/job | nginx CPU s |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "load_test: all runs verified"
