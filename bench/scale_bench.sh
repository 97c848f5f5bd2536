#!/usr/bin/env bash
# Scale benchmark: how the cost of a run grows with the number of jobs.
# Runs manifests of SIZES small sgml jobs at MAX_WORKERS 256 against nginx on
# loopback, for two kinds of job: "tiny" (a 48-byte zstd object, hard-linked
# under every name; DECOMPRESS true, into tar batches) and "404" (names the
# archive lacks: error events only). Reports wall and CPU time, peak RSS and
# CPU per job per size, and the RSS growth between sizes. Then measures the
# memory of a pending job: the same manifests against a listener that never
# answers, so that every job but the MAX_WORKERS in flight stays pending;
# the RSS slope across sizes, less the job's manifest text, is what a
# pending job costs beyond its fields. bench/scale/job_size.cc gives the
# same figure from sizeof(Job) and the heap blocks of its texts.
# Measures; it is not a test. Writes the report to bench/SCALE.md.
#
# Usage: bash bench/scale_bench.sh
# Settings (environment, defaults in brackets):
#   SIZES ["10000 100000 1000000"]
#   KINDS ["tiny 404"]      whole-run kinds; "" skips the whole runs
#   STALL [1]               0 skips the pending-job measurement
#   WORKERS [256]           MAX_WORKERS
#   DECOMP_WORKERS [2]
#   TAR_CAP [67108864]      TAR_MAX_BYTES of the tiny runs ("none": plain files)
#   NGINX_WORKERS [2]
#   BUILD_DIR [build-load]
#   SCALE_TMPDIR [/tmp]     scratch (about 1.2 GB for a million jobs)
#   REPORT [bench/SCALE.md] "" prints the report only
#   KEEP [0]                1 keeps the scratch directory
#
# The soft open-file limit is raised to the hard limit (at most 65536).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
SIZES=${SIZES:-"10000 100000 1000000"}
KINDS=${KINDS-"tiny 404"}
STALL=${STALL:-1}
WORKERS=${WORKERS:-256}
DECOMP_WORKERS=${DECOMP_WORKERS:-2}
TAR_CAP=${TAR_CAP:-67108864}
NGINX_WORKERS=${NGINX_WORKERS:-2}
BUILD_DIR=${BUILD_DIR:-$repo/build-load}
REPORT=${REPORT-$here/SCALE.md}
KEEP=${KEEP:-0}

# shellcheck source=scripts/lib/common.sh
source "$repo/scripts/lib/common.sh"
require_tools scale_bench nginx zstd openssl python3 /usr/bin/time cmake g++
raise_open_files 65536
log "open-file limit raised to $OPEN_FILES"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

build_program "$BUILD_DIR" 2
bin=$AD_PROGRAM

work=$(mktemp -d "${SCALE_TMPDIR:-/tmp}/scale-bench.XXXXXX")
stall_pid=
cleanup() {
  if [[ -n $stall_pid ]]; then
    eval "exec ${STALLER[1]}>&-" 2>/dev/null || true
    wait "$stall_pid" 2>/dev/null || true
  fi
  nginx_archive_stop "$work/nginx"
  if [[ $KEEP == 1 ]]; then echo "scratch kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

max=0
for n in $SIZES; do ((n > max)) && max=$n; done
log "generating $max jobs"
printf '<SEC-DOCUMENT>tiny filing\n</SEC-DOCUMENT>\n' | zstd -q -c >"$work/tiny.sgml.zst"
mkdir -p "$work/root"
python3 "$here/scale/make_jobs.py" "$work/root" "$work" "$max"

g++ -std=c++20 -O1 -I "$repo/src" "$here/scale/job_size.cc" -o "$work/job_size"
read -r date acc < <(head -n1 "$work/tiny.jsonl" |
  python3 -c 'import json, sys; j = json.load(sys.stdin); print(j["filingDate"], j["accession"])')
job_size=$("$work/job_size" "$date" "$acc")

results=$work/results.tsv
: >"$results"

if [[ -n $KINDS ]]; then
  nginx_archive_start "$work/root" "$work/nginx" "$NGINX_WORKERS"
  export VELMARIK_EXTRA_CA_FILE=$NGINX_CA_FILE
  for kind in $KINDS; do
    for n in $SIZES; do
      head -n "$n" "$work/$kind.jsonl" >"$work/m.jsonl"
      cap=$TAR_CAP want_type=complete
      [[ $kind == 404 ]] && cap=none want_type=error
      log "$kind: $n jobs"
      rc=0
      VELMARIK_SGML_BASE_URL=$NGINX_BASE_URL /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
        "$bin" sgml "$work/m.jsonl" "$work/out" "$WORKERS" "$DECOMP_WORKERS" true "$cap" \
        >"$work/events" 2>"$work/stderr" || rc=$?
      got=$(grep -c "\"type\":\"$want_type\"}\$" "$work/events" || true)
      if [[ $rc != 0 || -s $work/stderr || $got != "$n" ]]; then
        echo "scale_bench: $kind $n: exit status $rc, $got of $n $want_type events" >&2
        head -c 2000 "$work/stderr" >&2
        head -n 3 "$work/events" >&2
        exit 1
      fi
      printf 'run\t%s\t%s\t%s\n' "$kind" "$n" "$(tr ' ' '\t' <"$work/time")" >>"$results"
      rm -rf "$work/out" "$work/events"
    done
  done
  nginx_archive_stop "$work/nginx"
fi

if [[ $STALL == 1 ]]; then
  coproc STALLER { exec python3 "$here/scale/stall_server.py"; }
  stall_pid=$STALLER_PID
  read -r line <&"${STALLER[0]}"
  for n in $SIZES; do
    head -n "$n" "$work/tiny.jsonl" >"$work/m.jsonl"
    log "pending: $n jobs"
    VELMARIK_SGML_BASE_URL="https://127.0.0.1:${line##* }" \
      "$bin" sgml "$work/m.jsonl" "$work/out" "$WORKERS" "$DECOMP_WORKERS" true none \
      >"$work/events" 2>"$work/stderr" &
    pid=$!
    # Settled when RSS has not moved for 2 s (the manifest is read, the
    # first MAX_WORKERS requests are waiting).
    rss=$(python3 - "$pid" <<'PY'
import sys, time
pid = sys.argv[1]
def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
history = []
deadline = time.time() + 300
while time.time() < deadline:
    history.append(rss())
    if len(history) > 10 and max(history[-10:]) - min(history[-10:]) <= 64:
        break
    time.sleep(0.2)
print(history[-1])
PY
)
    fds=$(find "/proc/$pid/fd" -mindepth 1 | wc -l)
    if ! kill -0 "$pid" 2>/dev/null || [[ -s $work/events ]]; then
      echo "scale_bench: pending run of $n jobs ended or printed events" >&2
      head -c 2000 "$work/stderr" "$work/events" >&2
      exit 1
    fi
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    printf 'stall\t%s\t%s\t%s\n' "$n" "$rss" "$fds" >>"$results"
  done
fi

header="## Scale benchmark

- Date: $(date -u +%Y-%m-%dT%H:%MZ)
- Machine: $(nproc) CPUs ($(lscpu | sed -n 's/^Model name: *//p' | head -n1)), $(free -g | awk '/^Mem:/ {print $2}') GiB RAM, load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end
- Command: \`SIZES=\"$SIZES\" KINDS=\"$KINDS\" bash bench/scale_bench.sh\` (MAX_WORKERS $WORKERS, DECOMP_WORKERS $DECOMP_WORKERS, DECOMPRESS true; tiny: TAR_MAX_BYTES $TAR_CAP; 404: plain files; nginx $NGINX_WORKERS workers on loopback, HTTPS)
- Build: $(basename "$BUILD_DIR"), RelWithDebInfo. CPU is the program's user + system time (/usr/bin/time); nginx runs on the same CPUs."
python3 "$here/scale/report.py" "$results" "$job_size" "$header" >"$work/report.md"
cat "$work/report.md"
if [[ -n $REPORT ]]; then cp "$work/report.md" "$REPORT"; fi
