#!/usr/bin/env bash
# Large-object benchmark: archive-downloader fetching a few big sgml objects
# (DECOMPRESS true, plain files, DECOMP_WORKERS 2, the default
# VELMARIK_STREAM_ABOVE) against what a user would write per object:
#   stream    curl URL | zstd -d > FILE
#   two-step  curl -o FILE.zst URL, then zstd -d --rm FILE.zst
# Each case is N documents of SIZE bytes (decompressed) fetched at once: ours
# at MAX_WORKERS N, the peers as N pipelines at once (xargs -P N). The
# objects are served by nginx over TLS on loopback (scripts/lib/common.sh)
# and read once before each case, so they come from the page cache.
# Configurations alternate in rounds (ours stream two-step ours ...).
#
# Measured per run (bench/rusage.c): wall time; CPU, the user + system time
# of the whole process tree (shells and xargs included); peak RSS: for ours
# its one process; for a peer, the sum over the objects (they run at once)
# of each object's peak, which is curl's peak + zstd's for stream (they run
# side by side) and the larger of the two for two-step (one after the
# other), each process's own peak taken by a rusage wrapper around it. The
# largest single process of the tree (what bench/run.sh reports) is kept as
# well. Every configuration runs with VELMARIK_FSYNC=false and writes to
# BENCH_SCRATCH (tmpfs by default), so no one pays for the disk: the peers
# sync nothing either. Each run writes to a fresh directory, removed after
# it (untimed). A run is valid when it exits 0, leaves exactly one file per
# document, each of the document's size and checksum (cksum, untimed), and
# (ours) prints one "complete" event per filing.
#
# The goals: ours' wall time at most 1.0x stream's (the ratio is taken per
# round, reported as median and range) and its peak RSS at most 64 MB for
# one document, 256 MB for 8 (MB = 10^6 bytes; the largest of its valid
# rounds counts). Writes bench/LARGE.md (bench/large_report.py) and
# large.tsv beside it.
#
# Usage: bash bench/large_bench.sh
# Knobs (environment, default in brackets):
#   BENCH_LARGE_CASES ["1g 8x256m"]  cases, [Nx]SIZE with a k, m or g
#                                    (binary) suffix; "64m 8x16m" for a trial
#   BENCH_LARGE_ROUNDS [5]           rounds per configuration
#   BENCH_LARGE_CACHE [/var/tmp/archive-downloader-bench-large]  generated
#                                    objects, kept per case and generator
#   BENCH_LARGE_TIMEOUT [600]        seconds before a run is killed (invalid)
#   BENCH_SCRATCH [/dev/shm]         where outputs go
#   BENCH_BUILD [build-bench]        CMake build directory
#   BENCH_NGINX_WORKERS [cores]      nginx worker processes
#   BENCH_OUT [bench]                where LARGE.md and large.tsv go
# The expected length is printed at the start: about 4 minutes with the
# defaults on a quiet 2-core machine, plus about a minute to generate the
# objects when they are not cached (some 1 GB under BENCH_LARGE_CACHE; the
# outputs take up to 2.5 GB of BENCH_SCRATCH while a run lasts).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
CASES=${BENCH_LARGE_CASES:-"1g 8x256m"}
ROUNDS=${BENCH_LARGE_ROUNDS:-5}
CACHE=${BENCH_LARGE_CACHE:-/var/tmp/archive-downloader-bench-large}
TIMEOUT=${BENCH_LARGE_TIMEOUT:-600}
SCRATCH=${BENCH_SCRATCH:-/dev/shm}
BUILD=${BENCH_BUILD:-$repo/build-bench}
CORES=$(nproc)
NGINX_WORKERS=${BENCH_NGINX_WORKERS:-$CORES}
OUT=${BENCH_OUT:-$here}
DECOMP_WORKERS=2
TOOLS="ours stream two-step"
started=$EPOCHREALTIME
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# shellcheck source=scripts/lib/common.sh
source "$repo/scripts/lib/common.sh"
require_tools large_bench cmake ninja nginx curl zstd python3 openssl cc cksum xargs
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY
export VELMARIK_FSYNC=false

# Cases: "count size" lines, sizes in bytes.
parse_case() {  # [Nx]SIZE
  local n=1 s=$1 mult=1
  if [[ $s == *x* ]]; then n=${s%%x*} s=${s#*x}; fi
  case ${s: -1} in
    k | K) mult=1024 ;; m | M) mult=1048576 ;; g | G) mult=1073741824 ;;
  esac
  [[ $mult == 1 ]] || s=${s%?}
  [[ $n =~ ^[1-9][0-9]*$ && $s =~ ^[1-9][0-9]*$ ]] ||
    { echo "large_bench: bad case $1 (want [Nx]SIZE, e.g. 8x256m)" >&2; exit 1; }
  echo "$n $((s * mult))"
}
declare -a case_n case_size
for c in $CASES; do
  spec=$(parse_case "$c")
  case_n+=("${spec% *}") case_size+=("${spec#* }")
done

# Expected seconds of one run per GiB of output at 1 and at several objects
# at once, from trials on this 2-core machine; the check and the removal of
# the output take about 1 s per GiB more.
declare -A s_per_gib=([ours:1]=3 [stream:1]=3 [two-step:1]=3.5
  [ours:8]=3 [stream:8]=4 [two-step:8]=4)
expected=0
for i in "${!case_n[@]}"; do
  w=${case_n[$i]}
  ((w == 1)) || w=8
  for t in $TOOLS; do
    expected=$(awk -v e="$expected" -v s="${s_per_gib[$t:$w]}" -v r="$ROUNDS" \
      -v gib="$(awk -v n="${case_n[$i]}" -v s="${case_size[$i]}" 'BEGIN {print n * s / 2^30}')" \
      'BEGIN {print e + r * (gib * (s + 1) + 0.2)}')
  done
done
log "cases: $CASES, $ROUNDS rounds; expected length of the runs: about $(awk -v e="$expected" \
  'BEGIN {printf "%.0f s (%.1f min)", e, e / 60}') (load average $load_start), plus generation when not cached"

# 1. Build.
build_program "$BUILD" 2
bin=$AD_PROGRAM

# 2. Objects, cached per case and generator: CASE_DIR/root/DATE/ACC.sgml.zst,
# manifest.jsonl, docs.tsv (per document: object path under root, output
# path, size, cksum of the document).
gen_id=$( (cat "$here/gen_large.py" "$here/gen_archive.py"; zstd --version) | sha1sum | cut -c1-10)
case_dir() {  # index
  echo "$CACHE/${case_n[$1]}x${case_size[$1]}-$gen_id"
}
for i in "${!case_n[@]}"; do
  d=$(case_dir "$i")
  [[ -f $d/done ]] && continue
  log "generating ${case_n[$i]} document(s) of ${case_size[$i]} bytes in $d"
  t0=$EPOCHREALTIME
  rm -rf "$d"
  mkdir -p "$d/root/2024-01-02"
  : >"$d/manifest.jsonl"
  : >"$d/docs.tsv"
  for ((k = 1; k <= case_n[i]; k++)); do
    acc=$(printf '%010d-24-%06d' $((1000000 + k)) "$k")
    rel=2024-01-02/$acc.sgml.zst
    # The size is given to zstd so that the frame records it, as it does for
    # an object compressed from a file.
    PYTHONPATH=$here python3 "$here/gen_large.py" "${case_size[$i]}" "$k" |
      zstd -3 -q --stream-size="${case_size[$i]}" -o "$d/root/$rel"
    sum=$(zstd -dcq "$d/root/$rel" | cksum)
    printf '{"filingDate":"2024-01-02","accession":"%s"}\n' "$acc" >>"$d/manifest.jsonl"
    printf '%s\t%s\t%s\t%s\n' "$rel" "2024-01-02/$acc.sgml" "${case_size[$i]}" "${sum%% *}" >>"$d/docs.tsv"
  done
  touch "$d/done"
  log "generated in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", b - a}') s"
done

# 3. Server: nginx serves one case's root at a time (the cases share
# object names).
work=$(mktemp -d "$SCRATCH/ad-bench-large.XXXXXX")
cleanup() {
  nginx_archive_stop "$work/nginx" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cc -O2 -o "$work/rusage" "$here/rusage.c"
o=$work/out
m=$work/mem

# 4. Peers: one object per call of $work/one.sh, every process under a
# rusage wrapper of its own (no time limit: the whole run's wrapper has one)
# whose line goes to $m/PROCESS.INDEX. Written per case, for its server.
write_peer() {  # base-url ca-file
  cat >"$work/one.sh" <<ONE
#!/usr/bin/env bash
# one.sh KIND INDEX OBJECT OUTPUT
set -euo pipefail
r=$work/rusage
get=(curl --http1.1 --no-progress-meter --fail --cacert $2)
mkdir -p "\$(dirname "$o/\$4")"
case \$1 in
  stream) "\$r" "$m/curl.\$2" 0 "\${get[@]}" "$1/\$3" | "\$r" "$m/zstd.\$2" 0 zstd -d -q >"$o/\$4" ;;
  two-step)
    "\$r" "$m/curl.\$2" 0 "\${get[@]}" -o "$o/\$4.zst" "$1/\$3"
    "\$r" "$m/zstd.\$2" 0 zstd -d -q --rm "$o/\$4.zst" ;;
esac
ONE
}

# 5. Runs.
results=$work/large.tsv
printf 'case\tdocs\tdoc_bytes\tzst_bytes\ttool\tround\twall\tuser\tsys\trss_kb\tlargest_kb\tvalid\tnote\n' >"$results"

# Prints nothing for a valid run, else why it is not: status, events (ours),
# then the files against docs.tsv.
check() {  # case-dir tool rc
  local d=$1 tool=$2 rc=$3 n files rel out size sum got
  [[ $rc == 0 ]] || { echo "exit $rc: $(head -c 300 "$work/stderr" | tr '\n\t' '  ')"; return; }
  n=$(wc -l <"$d/docs.tsv")
  if [[ $tool == ours ]]; then
    local events complete
    events=$(wc -l <"$work/stdout")
    complete=$(grep -c '"type":"complete"' "$work/stdout" || true)
    [[ $events == "$n" && $complete == "$n" ]] || { echo "$complete of $n complete, $events events"; return; }
  fi
  files=$(find "$o" -type f | wc -l)
  [[ $files == "$n" ]] || { echo "$files files for $n documents"; return; }
  while IFS=$'\t' read -r rel out size sum; do
    [[ -f $o/$out ]] || { echo "no $out"; return; }
    got=$(cksum <"$o/$out")
    [[ $got == "$sum $size" ]] || { echo "$out: cksum and size $got, expected $sum $size"; return; }
  done <"$d/docs.tsv"
}

# Peak RSS of a peer run (KiB): per object, curl + zstd (stream) or the
# larger of the two (two-step); summed over the objects.
peer_rss() {  # tool count
  local k c z total=0
  for ((k = 1; k <= $2; k++)); do
    c=$(cut -d' ' -f4 "$m/curl.$k" 2>/dev/null || echo 0)
    z=$(cut -d' ' -f4 "$m/zstd.$k" 2>/dev/null || echo 0)
    if [[ $1 == stream ]]; then total=$((total + c + z)); else total=$((total + (c > z ? c : z))); fi
  done
  echo "$total"
}

run_one() {  # case-index tool round
  local i=$1 tool=$2 r=$3 d n rc=0 note wall user sys largest rss obj out
  d=$(case_dir "$i")
  n=${case_n[$i]}
  rm -rf "$o" "$m"
  mkdir -p "$m"
  sync -f "$work"
  if [[ $tool == ours ]]; then
    "$work/rusage" "$work/time" "$TIMEOUT" "$bin" sgml "$d/manifest.jsonl" "$o" "$n" \
      "$DECOMP_WORKERS" true none </dev/null >"$work/stdout" 2>"$work/stderr" || rc=$?
  elif ((n == 1)); then
    IFS=$'\t' read -r obj out _ <"$d/docs.tsv"
    "$work/rusage" "$work/time" "$TIMEOUT" bash "$work/one.sh" "$tool" 1 "$obj" "$out" \
      </dev/null >"$work/stdout" 2>"$work/stderr" || rc=$?
  else
    awk -F'\t' -v t="$tool" '{print t, NR, $1, $2}' "$d/docs.tsv" >"$work/list"
    "$work/rusage" "$work/time" "$TIMEOUT" xargs -a "$work/list" -P "$n" -L 1 bash "$work/one.sh" \
      </dev/null >"$work/stdout" 2>"$work/stderr" || rc=$?
  fi
  note=$(check "$d" "$tool" "$rc")
  read -r wall user sys largest <"$work/time"
  rss=$largest
  [[ $tool == ours ]] || rss=$(peer_rss "$tool" "$n")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "${CASES_ARR[$i]}" "$n" \
    "${case_size[$i]}" "$zst_bytes" "$tool" "$r" "$wall" "$user" "$sys" "$rss" "$largest" \
    "$([[ -z $note ]] && echo 1 || echo 0)" "$note" >>"$results"
  printf '   %-8s %-9s run %s: %7.3f s, cpu %7.3f s, peak rss %5d MB (largest process %5d MB)%s\n' \
    "${CASES_ARR[$i]}" "$tool" "$r" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')" \
    $((rss * 1024 / 1000000)) $((largest * 1024 / 1000000)) "${note:+  INVALID: $note}" >&2
  rm -rf "$o" "$m"
}

read -r -a CASES_ARR <<<"$CASES"
for i in "${!case_n[@]}"; do
  d=$(case_dir "$i")
  nginx_archive_start "$d/root" "$work/nginx" "$NGINX_WORKERS" >/dev/null
  export VELMARIK_SGML_BASE_URL=$NGINX_BASE_URL VELMARIK_EXTRA_CA_FILE=$NGINX_CA_FILE
  write_peer "$NGINX_BASE_URL" "$NGINX_CA_FILE"
  zst_bytes=$(cat "$d"/root/*/* | wc -c)  # and into the page cache
  log "case ${CASES_ARR[$i]}: ${case_n[$i]} document(s) of ${case_size[$i]} bytes ($zst_bytes compressed), W ${case_n[$i]}; nginx at $NGINX_BASE_URL ($NGINX_WORKERS workers)"
  for ((r = 1; r <= ROUNDS; r++)); do
    for t in $TOOLS; do run_one "$i" "$t" "$r"; done
  done
  nginx_archive_stop "$work/nginx"
  rm -rf "$work/nginx"
done

# 6. Report.
mkdir -p "$OUT"
cp "$results" "$OUT/large.tsv"
elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", b - a}')
knobs=""
for k in BENCH_LARGE_CASES BENCH_LARGE_ROUNDS BENCH_NGINX_WORKERS; do
  [[ -n ${!k:-} ]] && knobs+="$k=\"${!k}\" "
done
python3 "$here/large_report.py" --results "$OUT/large.tsv" --out "$OUT/LARGE.md" \
  --command "${knobs}bash bench/large_bench.sh" --elapsed "$elapsed" --cores "$CORES" \
  --nginx-workers "$NGINX_WORKERS" --decomp-workers "$DECOMP_WORKERS" --scratch "$SCRATCH" \
  --build "$BUILD" --load-start "$load_start" --load-end "$(cut -d' ' -f1-3 /proc/loadavg)"
log "done in $elapsed s: $OUT/LARGE.md"
