#!/usr/bin/env bash
# Throttle benchmark: how close a run with retries comes to what an archive
# that throttles allows. N small sgml filings (zstd, about 2 kB each) are
# fetched at MAX_WORKERS W, DECOMPRESS true, to plain files, from
# tests/throttling_server.py over HTTPS on loopback, which takes at most
# RATE requests in any second and answers each request beyond that with
# ANSWERS (429 with "Retry-After: 1" by default). Two variants, alternated
# in each round, each run against a fresh server:
#   retries  VELMARIK_RETRIES=RETRIES: every filing should complete, in
#            about N / RATE seconds;
#   off      no retries (the default behaviour): how many filings fail.
# Reported per variant (medians over ROUNDS): wall time and its ratio to
# the ideal N / RATE, requests, throttled answers and their share of the
# requests, the pause the run took, failed filings; with the load average
# at start and end. Measures; it is not a test. Writes bench/THROTTLE.md.
#
# Usage: bash bench/throttle_bench.sh
# Settings (environment, defaults in brackets):
#   N [2000]  W [64]  RATE [50]  RETRIES [5]  ROUNDS [3]
#   ANSWERS [429-seconds]   see tests/throttling_server.py
#   BUILD_DIR [build-load]
#   REPORT [bench/THROTTLE.md] "" prints the report only
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
N=${N:-2000}
W=${W:-64}
RATE=${RATE:-50}
RETRIES=${RETRIES:-5}
ROUNDS=${ROUNDS:-3}
ANSWERS=${ANSWERS:-429-seconds}
BUILD_DIR=${BUILD_DIR:-$repo/build-load}
REPORT=${REPORT-$here/THROTTLE.md}

# shellcheck source=scripts/lib/common.sh
source "$repo/scripts/lib/common.sh"
require_tools throttle_bench python3 openssl cmake
raise_open_files
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

build_program "$BUILD_DIR" 2

work=$(mktemp -d)
server_pid=
stop_server() {
  [[ -n $server_pid ]] || return 0
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log "generating $N sgml filings"
mkdir -p "$work/root" "$work/certs"
bash "$repo/scripts/make_certs.sh" "$work/certs" >/dev/null
python3 - "$work/root" "$work/jobs.jsonl" "$N" <<'PY'
import json, os, random, subprocess, sys
root, manifest, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(20240102)
os.makedirs(os.path.join(root, "2024-01-02"), exist_ok=True)
with open(manifest, "w") as jobs:
    for i in range(n):
        accession = f"T{i:06d}"
        text = "".join(rng.choice("abcdefgh <>/\n") for _ in range(2048))
        data = subprocess.run(["zstd", "-q", "-c"], input=text.encode(),
                              capture_output=True, check=True).stdout
        with open(os.path.join(root, "2024-01-02", accession + ".sgml.zst"),
                  "wb") as f:
            f.write(data)
        jobs.write(json.dumps({"filingDate": "2024-01-02",
                               "accession": accession}) + "\n")
PY

# Starts a fresh server logging to $1; sets server_pid and base_url. It
# exits when the descriptor that holds its standard input open closes.
start_server() {
  local log_file=$1 port=
  rm -f "$work/in" "$work/port"
  mkfifo "$work/in"
  python3 "$repo/tests/throttling_server.py" "$work/root" \
    "$work/certs/server.pem" "$work/certs/server.key" "$log_file" "$RATE" \
    "$ANSWERS" 0 <"$work/in" >"$work/port" 2>"$work/server.err" &
  server_pid=$!
  exec {hold}>"$work/in"
  for _ in $(seq 200); do
    port=$(sed -n 's/^listening on //p' "$work/port")
    [[ -n $port ]] && break
    sleep 0.05
  done
  [[ -n $port ]] || { cat "$work/server.err" >&2; exit 1; }
  base_url="https://127.0.0.1:$port"
}

# run VARIANT ROUND: one run against a fresh server; appends its figures to
# $work/results.tsv.
run() {
  local variant=$1 round=$2 retries=0 out=$work/out start end status
  [[ $variant == retries ]] && retries=$RETRIES
  rm -rf "$out" "$work/stats.json"
  start_server "$work/log-$variant-$round.jsonl"
  start=$(date +%s.%N)
  status=0
  VELMARIK_SGML_BASE_URL=$base_url \
    VELMARIK_EXTRA_CA_FILE=$work/certs/ca.pem \
    VELMARIK_RETRIES=$retries VELMARIK_STATS_FILE=$work/stats.json \
    "$AD_PROGRAM" sgml "$work/jobs.jsonl" "$out" "$W" 2 true none \
    >"$work/events.jsonl" 2>"$work/stderr" || status=$?
  end=$(date +%s.%N)
  exec {hold}>&-
  stop_server
  python3 - "$variant" "$round" "$start" "$end" "$status" "$N" \
    "$work/events.jsonl" "$work/stats.json" \
    "$work/log-$variant-$round.jsonl" >>"$work/results.tsv" <<'PY'
import json, sys
variant, rnd, start, end, status, n, events, stats, log = sys.argv[1:]
lines = open(events).read().splitlines()
assert len(lines) == int(n), f"{len(lines)} events for {n} filings"
failed = sum(json.loads(l)["type"] == "error" for l in lines)
s = json.load(open(stats))
answers = [json.loads(l) for l in open(log)]
throttled = sum(a["outcome"] == "throttled" for a in answers)
assert throttled == s["throttled_answers"]
print(variant, rnd, f"{float(end) - float(start):.2f}", status, failed,
      len(answers), throttled, f"{s['throttled_pause_seconds']:.2f}",
      s["retries"], sep="\t")
PY
  log "$variant round $round: $(tail -1 "$work/results.tsv")"
}

for round in $(seq "$ROUNDS"); do
  if ((round % 2)); then order="retries off"; else order="off retries"; fi
  for variant in $order; do run "$variant" "$round"; done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

report=$(python3 - "$work/results.tsv" "$N" "$RATE" "$W" "$RETRIES" \
  "$ANSWERS" "$ROUNDS" "$load_start" "$load_end" <<'PY'
import statistics, sys
path, n, rate, w, retries, answers, rounds, load_start, load_end = sys.argv[1:]
n, rate = int(n), int(rate)
ideal = n / rate
rows = [l.split("\t") for l in open(path).read().splitlines()]
out = []
out.append("# Throttle benchmark\n")
out.append(f"`bash bench/throttle_bench.sh`: {n} small sgml filings (zstd, "
           f"2 kB of text each) at MAX_WORKERS {w}, DECOMPRESS true, plain "
           f"files, from `tests/throttling_server.py` over HTTPS on "
           f"loopback, which takes at most {rate} requests in any second "
           f"and answers the others `{answers}`. Ideal wall time "
           f"{n} / {rate} = {ideal:.0f} s. Variants alternated in each of "
           f"{rounds} rounds, each run against a fresh server; medians "
           f"(range). Load average (1, 5, 15 min) at start {load_start}, "
           f"at end {load_end} (2 cores, shared).\n")
out.append("| Variant | wall s | wall / ideal | requests | throttled "
           "answers | throttled share | paused s | retries | failed "
           "filings | exit |")
out.append("|---|---|---|---|---|---|---|---|---|---|")
def med(values, fmt):
    values = sorted(values)
    return f"{fmt(statistics.median(values))} ({fmt(values[0])}–{fmt(values[-1])})"
for variant, name in (("retries", f"VELMARIK_RETRIES={retries}"),
                      ("off", "no retries")):
    rs = [r for r in rows if r[0] == variant]
    if not rs:
        continue
    wall = [float(r[2]) for r in rs]
    req = [int(r[5]) for r in rs]
    thr = [int(r[6]) for r in rs]
    share = [100 * int(r[6]) / int(r[5]) for r in rs]
    out.append("| " + " | ".join([
        name,
        med(wall, lambda v: f"{v:.1f}"),
        med([x / ideal for x in wall], lambda v: f"{v:.2f}"),
        med(req, lambda v: f"{v:.0f}"),
        med(thr, lambda v: f"{v:.0f}"),
        med(share, lambda v: f"{v:.1f} %"),
        med([float(r[7]) for r in rs], lambda v: f"{v:.1f}"),
        med([int(r[8]) for r in rs], lambda v: f"{v:.0f}"),
        med([int(r[4]) for r in rs], lambda v: f"{v:.0f}"),
        ",".join(sorted(set(r[3] for r in rs)))]) + " |")
out.append("\nPer run (variant, round, wall s, exit, failed, requests, "
           "throttled, paused s, retries):\n")
out.append("```")
out.extend("\t".join(r) for r in rows)
out.append("```")
print("\n".join(out))
PY
)
if [[ -n $REPORT ]]; then
  printf '%s\n' "$report" >"$REPORT"
  log "wrote $REPORT"
fi
printf '%s\n' "$report"
