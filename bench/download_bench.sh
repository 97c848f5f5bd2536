#!/usr/bin/env bash
# Download benchmark for `archive-downloader sgml` against the local HTTPS
# test server (tests/https_server.py), with curl --parallel over the same
# objects as a reference point. Measures; it is not a test and ctest does
# not run it.
#
# Usage: bash bench/download_bench.sh
# Settings (environment, defaults in brackets):
#   COUNT [3000]          objects to generate
#   SEED [20240102]       generator seed
#   RUNS [3]              runs per configuration (the median is reported)
#   WORKERS ["256"]       MAX_WORKERS values, e.g. "8 64 256"
#   DECOMPRESS_SET ["true false"]
#   CAPS ["none 67108864"] TAR_MAX_BYTES values
#   CURL_PARALLEL ["256"] curl --parallel-max values, e.g. "8 64 256"
#   RUN_TIMEOUT [300]     seconds before a single run is killed
#   BUILD_DIR [build]     CMake build directory
#   BENCH_TMPDIR [/tmp]   where the scratch directory goes
#   SERVER_BACKLOG [1024] listen backlog of the server (bench/bench_server.py);
#                         "default" runs tests/https_server.py as is (5)
#   KEEP [0]              1 keeps the scratch directory
#   RESULTS_OUT           if set, the per-run TSV is copied there
#
# The server is a threaded Python process and is itself the bottleneck for
# wall time and throughput; its CPU is reported in a column of its own and
# is never added to the program's.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
COUNT=${COUNT:-3000}
SEED=${SEED:-20240102}
RUNS=${RUNS:-3}
WORKERS=${WORKERS:-256}
DECOMPRESS_SET=${DECOMPRESS_SET:-"true false"}
CAPS=${CAPS:-"none 67108864"}
CURL_PARALLEL=${CURL_PARALLEL:-256}
RUN_TIMEOUT=${RUN_TIMEOUT:-300}
BUILD_DIR=${BUILD_DIR:-$repo/build}
KEEP=${KEEP:-0}
SERVER_BACKLOG=${SERVER_BACKLOG:-1024}
DATE=2024-01-02

for tool in zstd curl python3 openssl timeout; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/download-bench.XXXXXX")
srv_pid=
cleanup() {
  if [[ -n $srv_pid ]]; then
    # The server exits when its standard input closes; the kill is a
    # fallback for a server that is stuck.
    local fd=${SRV[1]:-}
    [[ -n $fd ]] && eval "exec $fd>&-"
    kill "$srv_pid" 2>/dev/null || true
    wait "$srv_pid" 2>/dev/null || true
  fi
  if [[ $KEEP == 1 ]]; then echo "scratch kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log() { printf '== %s\n' "$*" >&2; }

# 1. Build.
log "building archive-downloader"
cmake --build "$BUILD_DIR" --target archive-downloader >/dev/null
bin=$BUILD_DIR/archive-downloader

# 2. Objects and manifest.
log "generating $COUNT objects (seed $SEED)"
archive=$work/archive
manifest=$work/manifest.jsonl
python3 "$here/make_objects.py" "$archive" "$COUNT" "$SEED" "$manifest"
raw_bytes=$(find "$archive/$DATE" -name '*.sgml' -printf '%s\n' | awk '{s+=$1} END {print s+0}')
(cd "$archive/$DATE" && find . -name '*.sgml' -print0 | xargs -0 -n 500 zstd -q --rm -3)
zst_bytes=$(find "$archive/$DATE" -name '*.sgml.zst' -printf '%s\n' | awk '{s+=$1} END {print s+0}')
find "$archive/$DATE" -name '*.sgml.zst' -printf '%s\n' | sort -n >"$work/sizes"
size_stats=$(awk '{a[NR]=$1} END {printf "min %d  p50 %d  p90 %d  p99 %d  max %d", a[1], a[int(NR*.5)], a[int(NR*.9)], a[int(NR*.99)], a[NR]}' "$work/sizes")

# 3. Certificates and server.
certs=$work/certs
mkdir -p "$certs"
bash "$repo/scripts/make_certs.sh" "$certs"
# The request log is not needed here; /dev/null spares the server the writes.
# SERVER_BACKLOG=default runs the test server as it is (listen backlog 5).
if [[ $SERVER_BACKLOG == default ]]; then
  server=("$repo/tests/https_server.py")
else
  server=("$here/bench_server.py" "$SERVER_BACKLOG")
fi
coproc SRV { exec python3 "${server[@]}" "$archive" "$certs/server.pem" \
  "$certs/server.key" /dev/null 2>"$work/server.err"; }
srv_pid=$SRV_PID
read -r -t 30 -u "${SRV[0]}" line || { echo "server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
port=${line#listening on }
[[ $port =~ ^[0-9]+$ ]] || { echo "unexpected server line: $line" >&2; exit 1; }
log "server pid $srv_pid on port $port"
base=https://127.0.0.1:$port
ca=$certs/ca.pem
hz=$(getconf CLK_TCK)

# CPU seconds (user+sys, all threads) the server has used so far.
server_cpu() { awk -v hz="$hz" '{sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / hz}' "/proc/$srv_pid/stat"; }

# measure TIMEFILE CMD... : runs CMD, writes "wall user sys maxrss_kb".
if [[ -x /usr/bin/time ]]; then
  measure() { local f=$1; shift; /usr/bin/time -f '%e %U %S %M' -o "$f" "$@"; }
else
  measure() {
    python3 -c '
import resource, subprocess, sys, time
t = time.monotonic()
rc = subprocess.run(sys.argv[2:]).returncode
wall = time.monotonic() - t
u = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(sys.argv[1], "w") as f:
    f.write(f"{wall:.2f} {u.ru_utime:.2f} {u.ru_stime:.2f} {u.ru_maxrss}\n")
sys.exit(rc)' "$@"
  }
fi

results=$work/results.tsv
printf 'tool\tworkers\tdecompress\tcap\trun\twall\tuser\tsys\trss_kb\tserver_cpu\tcomplete\tstored\trc\n' >"$results"

run_program() {  # workers decompress cap run [record]
  local w=$1 d=$2 cap=$3 r=$4 out=$work/out rc=0 s0 s1 complete stored
  rm -rf "$out"
  s0=$(server_cpu)
  VELMARIK_SGML_BASE_URL=$base VELMARIK_EXTRA_CA_FILE=$ca \
    measure "$work/time" timeout -k 5 "$RUN_TIMEOUT" \
    "$bin" sgml "$manifest" "$out" "$w" 2 "$d" "$cap" >"$work/events" 2>"$work/prog.err" || rc=$?
  s1=$(server_cpu)
  complete=$(grep -c '"type":"complete"' "$work/events" || true)
  stored=$(find "$out" -type f -printf '%s\n' 2>/dev/null | awk '{s+=$1} END {print s+0}')
  if [[ $rc != 0 || $complete != "$COUNT" ]]; then
    echo "run workers=$w decompress=$d cap=$cap: exit $rc, $complete of $COUNT complete" >&2
    head -c 2000 "$work/prog.err" >&2 || true
    grep -v '"type":"complete"' "$work/events" | head -3 >&2 || true
  fi
  [[ ${5:-1} == 1 ]] || return 0
  # GNU time puts "Command terminated by signal N" before the figures.
  read -r wall user sys rss < <(tail -n 1 "$work/time")
  printf 'program\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$w" "$d" "$cap" "$r" \
    "$wall" "$user" "$sys" "$rss" "$(awk -v a="$s0" -v b="$s1" 'BEGIN {printf "%.2f", b - a}')" \
    "$complete" "$stored" "$rc" >>"$results"
  log "program w=$w decompress=$d cap=$cap run $r: wall ${wall}s cpu $(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')s rss ${rss}KB complete $complete/$COUNT"
}

run_curl() {  # parallel run
  local p=$1 r=$2 rc=0 s0 s1 ok
  s0=$(server_cpu)
  measure "$work/time" timeout -k 5 "$RUN_TIMEOUT" \
    curl --parallel --parallel-max "$p" --cacert "$ca" -s \
    -w '%{http_code}\n' -K "$work/curl.cfg" >"$work/codes" 2>"$work/curl.err" || rc=$?
  s1=$(server_cpu)
  ok=$(grep -c '^200$' "$work/codes" || true)
  [[ $ok == "$COUNT" ]] || echo "curl parallel=$p run $r: exit $rc, $ok of $COUNT answered 200" >&2
  read -r wall user sys rss < <(tail -n 1 "$work/time")
  printf 'curl\t%s\t-\t-\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$p" "$r" \
    "$wall" "$user" "$sys" "$rss" "$(awk -v a="$s0" -v b="$s1" 'BEGIN {printf "%.2f", b - a}')" \
    "$ok" "$zst_bytes" "$rc" >>"$results"
  log "curl parallel=$p run $r: wall ${wall}s cpu $(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')s rss ${rss}KB ok $ok/$COUNT"
}

# 4. The program. One unrecorded run first warms the page cache and the
# server.
log "warm-up run"
run_program 256 false none 0 0
for w in $WORKERS; do
  for d in $DECOMPRESS_SET; do
    for cap in $CAPS; do
      for ((r = 1; r <= RUNS; r++)); do run_program "$w" "$d" "$cap" "$r"; done
    done
  done
done

# 5. curl over the same URLs, bodies to /dev/null.
sed -e 's/^{"filingDate":"\([^"]*\)","accession":"\([^"]*\)"}$/url = "'"${base//\//\\/}"'\/\1\/\2.sgml.zst"\noutput = "\/dev\/null"/' \
  "$manifest" >"$work/curl.cfg"
for p in $CURL_PARALLEL; do
  for ((r = 1; r <= RUNS; r++)); do run_curl "$p" "$r"; done
done

# Table of medians.
python3 - "$results" "$COUNT" "$raw_bytes" "$zst_bytes" "$size_stats" <<'PY'
import csv, statistics, sys
path, count, raw, zst, stats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rows = list(csv.DictReader(open(path), delimiter="\t"))
groups = {}
for row in rows:
    groups.setdefault((row["tool"], row["workers"], row["decompress"], row["cap"]), []).append(row)
med = lambda rs, f: statistics.median(f(r) for r in rs)
print(f"\n{count} objects; compressed {zst/1e6:.1f} MB (mean {zst/count/1e3:.1f} KB; "
      f"sizes in bytes: {stats}); decompressed {raw/1e6:.1f} MB (mean {raw/count/1e3:.1f} KB)")
print("medians of", max(len(v) for v in groups.values()), "runs; cpu = user+sys of the client alone; "
      "srv cpu = the Python server's CPU over the same run")
head = ("tool", "workers", "decomp", "cap", "ok runs", "wall s", "cpu s", "user s", "sys s",
        "peak RSS MB", "obj/s", "MB/s", "cpu ms/obj", "srv cpu s")
print("| " + " | ".join(head) + " |")
print("|" + "|".join("---" for _ in head) + "|")
for (tool, w, d, cap), rs in groups.items():
    # A run is good when it exited 0 and every object completed; the
    # figures are medians over good runs only (a crashed run's are noise).
    good = [r for r in rs if r["rc"] == "0" and int(r["complete"]) == count]
    cells = [tool, w, d, cap, f"{len(good)}/{len(rs)}"]
    if good:
        wall = med(good, lambda r: float(r["wall"]))
        cpu = med(good, lambda r: float(r["user"]) + float(r["sys"]))
        stored = med(good, lambda r: int(r["stored"]))
        cells += [f"{wall:.2f}", f"{cpu:.2f}",
                  f"{med(good, lambda r: float(r['user'])):.2f}",
                  f"{med(good, lambda r: float(r['sys'])):.2f}",
                  f"{med(good, lambda r: int(r['rss_kb'])) / 1024:.1f}",
                  f"{count / wall:.0f}", f"{stored / 1e6 / wall:.1f}",
                  f"{cpu * 1000 / count:.3f}",
                  f"{med(good, lambda r: float(r['server_cpu'])):.2f}"]
    else:
        cells += ["-"] * (len(head) - len(cells))
    print("| " + " | ".join(cells) + " |")
PY
if [[ -n ${RESULTS_OUT:-} ]]; then cp "$results" "$RESULTS_OUT"; fi
