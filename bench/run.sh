#!/usr/bin/env bash
# Whole-run benchmark: archive-downloader in every mode against curl, aria2c
# and zstd on the same objects, served by nginx over TLS on loopback.
#
# Usage: bash bench/run.sh
#
# Builds the program (BENCH_BUILD, RelWithDebInfo), generates the archive
# (bench/gen_archive.py; cached by seed and size), starts nginx
# (scripts/lib/common.sh) and the download-link service
# (bench/link_service.py), runs every configuration BENCH_RUNS times in
# alternation, and writes bench/RESULTS.md and bench/results.png
# (bench/report.py). Every file is in the page cache when it is measured:
# the archive is read once before the runs and output goes to tmpfs.
#
# Knobs (environment, default in brackets):
#   BENCH_FILINGS [1200]   filings in the archive (the scale knob; the suite
#                          costs about 1 CPU second per filing)
#   BENCH_SEED [1]         generator seed
#   BENCH_RUNS [3]         runs per configuration; figures are medians
#   BENCH_WORKERS ["8 64 256"]  MAX_WORKERS, and the peers' concurrency
#   BENCH_GROUPS ["sgml-small sgml range metadata submission xbrl"]
#   BENCH_TAR_CAP [1073741824]  TAR_MAX_BYTES of the tar-output runs
#   BENCH_CACHE [/var/tmp/archive-downloader-bench]  generated archives
#   BENCH_SCRATCH [/dev/shm]    where outputs go (tmpfs keeps disk writeback
#                               out of the figures)
#   BENCH_BUILD [build-bench]   CMake build directory
#   BENCH_NGINX_WORKERS [cores] nginx worker processes
#   BENCH_TIMEOUT [600]    seconds before one run is killed (and marked invalid)
#   BENCH_OUT [bench]      where RESULTS.md, results.png and results.tsv go
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
FILINGS=${BENCH_FILINGS:-1200}
SEED=${BENCH_SEED:-1}
RUNS=${BENCH_RUNS:-3}
WORKERS=${BENCH_WORKERS:-"8 64 256"}
GROUPS_RUN=${BENCH_GROUPS:-"sgml-small sgml range metadata submission xbrl"}
TAR_CAP=${BENCH_TAR_CAP:-1073741824}
CACHE=${BENCH_CACHE:-/var/tmp/archive-downloader-bench}
SCRATCH=${BENCH_SCRATCH:-/dev/shm}
BUILD=${BENCH_BUILD:-$repo/build-bench}
CORES=$(nproc)
NGINX_WORKERS=${BENCH_NGINX_WORKERS:-$CORES}
TIMEOUT=${BENCH_TIMEOUT:-600}
OUT=${BENCH_OUT:-$here}
API_KEY=bench-key
started=$EPOCHREALTIME

# shellcheck source=scripts/lib/common.sh
source "$repo/scripts/lib/common.sh"
require_tools bench cmake ninja nginx curl aria2c zstd tar gnuplot python3 openssl timeout /usr/bin/time
# Everything talks to 127.0.0.1 directly.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY

# 1. Build.
build_program "$BUILD" "$CORES"
bin=$AD_PROGRAM

# 2. Archive, cached by seed, size, generator and zstd version.
gen_id=$( (cat "$here/gen_archive.py"; zstd --version) | sha1sum | cut -c1-10)
data=$CACHE/s$SEED-n$FILINGS-$gen_id
if [[ ! -f $data/done ]]; then
  log "generating $FILINGS filings (seed $SEED) in $data"
  rm -rf "$data"
  mkdir -p "$CACHE"
  t0=$EPOCHREALTIME
  python3 "$here/gen_archive.py" "$data" "$FILINGS" "$SEED"
  touch "$data/done"
  log "generated in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}') s"
fi

# 3. Servers.
work=$(mktemp -d "$SCRATCH/ad-bench.XXXXXX")
links_pid=
cleanup() {
  nginx_archive_stop "$work/nginx" || true
  if [[ -n $links_pid ]]; then
    kill "$links_pid" 2>/dev/null || true
    wait "$links_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

nginx_archive_start "$data/root" "$work/nginx" "$NGINX_WORKERS" >/dev/null
base=$NGINX_BASE_URL
ca=$NGINX_CA_FILE
# The service exits when its standard input, held by this shell, closes.
coproc LINKS { exec python3 "$here/link_service.py" "$data/root" "$base" \
  "$work/nginx/server.pem" "$work/nginx/server.key" "$API_KEY" 2>"$work/links.err"; }
links_pid=$LINKS_PID
read -r -t 30 -u "${LINKS[0]}" line || true
[[ $line == "listening on "* ]] || { echo "link service did not start" >&2; cat "$work/links.err" >&2; exit 1; }
endpoint="https://127.0.0.1:${line##* }/v3/get-s3-link"
export VELMARIK_SGML_BASE_URL=$base VELMARIK_TAR_BASE_URL=$base VELMARIK_EXTRA_CA_FILE=$ca
export VELMARIK_XBRL_ENDPOINT=$endpoint VELMARIK_API_KEY=$API_KEY
log "nginx at $base ($NGINX_WORKERS workers), link service at $endpoint"

# Server processes whose CPU time is reported apart (never added to a run's).
server_pids() {
  local master
  master=$(cat "$work/nginx/nginx.pid")
  echo "$links_pid $master $(cat /proc/"$master"/task/*/children 2>/dev/null)"
}
server_cpu() {  # CPU seconds used so far by the server processes
  local hz p total=0
  hz=$(getconf CLK_TCK)
  for p in $(server_pids); do
    total=$(awk -v t="$total" -v hz="$hz" '{sub(/^.*\) /, ""); print t + ($12 + $13) / hz}' \
      "/proc/$p/stat" 2>/dev/null || echo "$total")
  done
  echo "$total"
}

# 4. Peer scripts. Each takes the concurrency as $1, writes under $o (or to
# /dev/null), prints one HTTP status per request on standard output, and
# fails when any step fails.
o=$work/out
peers=$work/peers
mkdir -p "$peers"
pdir=$work/members   # tar members extracted once, for the local ceilings
# --silent does not stop the progress meter of --parallel; --no-progress-meter does.
curl_common="--http1.1 --no-progress-meter --cacert $ca --write-out '%{http_code}\\n'"
unzst_files() {  # decompresses every *.zst file under $1 next to itself
  echo "find $1 -name '*.zst' -print0 | xargs -0 -r -P $CORES -n 64 zstd -d -q"
}

# curl configs: one operation with url/output pairs, or one operation per
# request ("next") when requests carry their own byte range.
curl_cfg() {  # targets-file dest(files|null) base-url
  awk -F'\t' -v base="$3" -v o="$o" -v dest="$2" -v ca="$ca" '
    $2 == "-" { printf "url = \"%s/%s\"\noutput = \"%s\"\n", base, $1, dest == "null" ? "/dev/null" : o "/" $4; next }
    { if (n++) print "next"
      printf "url = \"%s/%s\"\nrange = \"%s-%s\"\noutput = \"%s\"\n", base, $1, $2, $3, dest == "null" ? "/dev/null" : o "/" $4
      printf "http1.1\nno-progress-meter\ncreate-dirs\ncacert = \"%s\"\nwrite-out = \"%%{http_code}\\n\"\n", ca }' "$1"
}
aria_list() {  # targets-file base-url
  awk -F'\t' -v base="$2" '{printf "%s/%s\n  out=%s\n", base, $1, $4}' "$1"
}
# aria2c: -j is the concurrency; -x1 -s1 one connection per object (objects
# are small; splitting them would only add requests); --max-connection-per-
# server caps connections per download, and 16 is its limit, so it is not a
# way to reach 256 connections: -j is. No preallocation, no retries, no
# console output, overwrite the previous run's files.
aria_opts="--ca-certificate=$ca --check-certificate=true -x1 -s1 --file-allocation=none \
--allow-overwrite=true --auto-file-renaming=false --max-tries=1 --retry-wait=0 \
--console-log-level=warn --summary-interval=0 --download-result=hide --quiet=true \
--enable-http-keep-alive=true --deferred-input=true --remote-time=false"

make_peers() {  # group
  local g=$1 t=$data/targets/$1.tsv
  case $g in
    sgml|sgml-small|xbrl|submission)
      curl_cfg "$t" files "$base" >"$peers/$g.files.cfg"
      curl_cfg "$t" null "$base" >"$peers/$g.null.cfg"
      aria_list "$t" "$base" >"$peers/$g.aria" ;;
    range|metadata)
      curl_cfg "$t" files "$base" >"$peers/$g.files.cfg"
      curl_cfg "$t" null "$base" >"$peers/$g.null.cfg" ;;
  esac
  local get_files="curl --parallel --parallel-max \"\$1\" --create-dirs $curl_common -K $peers/$g.files.cfg"
  local get_null="curl --parallel --parallel-max \"\$1\" $curl_common -K $peers/$g.null.cfg"
  local aria="aria2c -j \"\$1\" $aria_opts -d $o -i $peers/$g.aria"
  if [[ $g == xbrl ]]; then
    # The link step as a client would do it: POST every key, then fetch the
    # answered URLs.
    awk -F'\t' -v ep="$endpoint" -v links="$work/links" -v ca="$ca" -v key="$API_KEY" '{
      if (n++) print "next"
      printf "url = \"%s\"\ndata = \"{\\\"path\\\":\\\"%s\\\"}\"\noutput = \"%s/%s\"\n", ep, $1, links, $4
      printf "header = \"Authorization: Bearer %s\"\nheader = \"Content-Type: application/json\"\n", key
      printf "http1.1\nno-progress-meter\ncreate-dirs\ncacert = \"%s\"\nwrite-out = \"%%{http_code}\\n\"\n", ca }' \
      "$t" >"$peers/xbrl.links.cfg"
    cat >"$peers/links.awk" <<'AWK'
# One answer of the link service per file: the GET for its download URL,
# written where the object goes: the answer's path moved from links to o.
match($0, /"download_url":"[^"]*"/) {
  printf "url = \"%s\"\noutput = \"%s\"\n", substr($0, RSTART + 16, RLENGTH - 17),
    o substr(FILENAME, length(links) + 1)
}
AWK
    get_files="rm -rf $work/links
curl --parallel --parallel-max \"\$1\" --no-progress-meter -K $peers/xbrl.links.cfg
find $work/links -type f -exec awk -v o=$o -v links=$work/links -f $peers/links.awk {} + >$work/get.cfg
curl --parallel --parallel-max \"\$1\" --create-dirs $curl_common -K $work/get.cfg"
  fi
  peer() {  # name body
    printf '#!/usr/bin/env bash\nset -euo pipefail\n%s\n' "$2" >"$peers/$g.$1.sh"
  }
  ceilings() {  # directory, NUL-separated list of the files relative to it
    peer zstd-null "cd $1; xargs -0 -P $CORES -n 64 zstd -d -q -c <$2 >/dev/null"
    peer zstd-files "cd $1; xargs -0 -P $CORES -n 64 zstd -d -q --output-dir-mirror $o <$2"
  }
  case $g in
    sgml|sgml-small|xbrl)
      peer curl "$get_files"
      peer curl+zstd "$get_files
$(unzst_files "$o")"
      peer aria2c "$aria"
      peer curl-null "$get_null"
      cut -f1 "$t" | tr '\n' '\0' >"$peers/$g.local"
      ceilings "$data/root" "$peers/$g.local" ;;
    range)
      peer curl "$get_files"
      peer curl+zstd "$get_files
$(unzst_files "$o")"
      peer curl-null "$get_null"
      cut -f4 "$t" | tr '\n' '\0' >"$peers/$g.local"
      ceilings "$pdir" "$peers/$g.local" ;;
    metadata)
      peer curl "$get_files"
      peer curl-null "$get_null" ;;
    submission)
      # Each archive into a directory of its own name (GNU tar creates it);
      # --no-same-owner: as root tar would chown every member, which a user
      # running it would not pay for.
      local untar="find $o -name '*.tar' -print0 | xargs -0 -r -P $CORES -n 32 bash -c 'for t; do tar --no-same-owner --one-top-level=\"\${t%.tar}\" -xf \"\$t\"; done' untar"
      peer curl "$get_files"
      peer curl+tar "$get_files
$untar"
      peer curl+tar+zstd "$get_files
$untar
$(unzst_files "$o")"
      peer aria2c "$aria"
      peer curl-null "$get_null"
      (cd "$pdir" && find . -name '*.zst' -print0) >"$peers/$g.local"
      ceilings "$pdir" "$peers/$g.local" ;;
  esac
}

# 5. Runs.
results=$work/results.tsv
printf 'group\ttool\tdecompress\tcap\tworkers\trun\twall\tuser\tsys\trss_kb\tserver_cpu\tstored\tvalid\tnote\n' >"$results"

# run_one group tool decompress cap workers run CMD...: measures CMD
# (wall, user+sys of its process tree, peak RSS of its largest process)
# and appends a row; check below decides whether the run is valid.
run_one() {
  local g=$1 tool=$2 d=$3 cap=$4 w=$5 r=$6 rc=0 t0 t1 s0 s1 stored
  shift 6
  rm -rf "$o"
  s0=$(server_cpu)
  t0=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$work/time" timeout -k 5 "$TIMEOUT" "$@" \
    >"$work/stdout" 2>"$work/stderr" || rc=$?
  t1=$EPOCHREALTIME
  s1=$(server_cpu)
  stored=0
  [[ -d $o ]] && stored=$(find "$o" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  local note
  note=$(check "$g" "$tool" "$d" "$cap" "$rc" "$stored")
  local valid=1
  [[ -z $note ]] || valid=0
  read -r user sys rss < <(tail -n 1 "$work/time")
  local wall
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$g" "$tool" "$d" "$cap" "$w" "$r" \
    "$wall" "$user" "$sys" "$rss" "$(awk -v a="$s0" -v b="$s1" 'BEGIN {printf "%.2f", b - a}')" \
    "$stored" "$valid" "$note" >>"$results"
  printf '   %-10s %-14s d=%-5s cap=%-10s w=%-3s run %s: %6.2f s, cpu %5.2f s, rss %4d MB%s\n' \
    "$g" "$tool" "$d" "$cap" "$w" "$r" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')" \
    $((rss / 1024)) "${note:+  INVALID: $note}" >&2
}

# Prints nothing for a valid run, else why it is not.
check() {
  local g=$1 tool=$2 d=$3 cap=$4 rc=$5 stored=$6 want
  [[ $rc == 0 ]] || { echo "exit $rc: $(head -c 300 "$work/stderr" | tr '\n\t' '  ')"; return; }
  case $tool in
    ours)
      local n events complete
      n=$(wc -l <"$data/manifests/$g.jsonl")
      events=$(wc -l <"$work/stdout")
      complete=$(grep -c '"type":"complete"' "$work/stdout" || true)
      [[ $events == "$n" && $complete == "$n" ]] || { echo "$complete of $n complete, $events events"; return; }
      # Stored bytes: decompressed sizes (column 2) or as fetched (column 3);
      # tar batches add headers, so there it is a lower bound.
      want=$(awk -v c=$([[ $d == true ]] && echo 2 || echo 3) '{s += $c} END {print s}' "$data/sizes/$g.tsv")
      if [[ $cap == none && $stored != "$want" ]] || ((stored < want)); then
        echo "stored $stored bytes, expected $want"
      fi ;;
    curl*)
      want=$(wc -l <"$data/targets/$g.tsv")
      # xbrl: curl and curl+zstd also POST one link request per object.
      [[ $g == xbrl && $tool != curl-null ]] && want=$((2 * want))
      local ok
      ok=$(grep -cE '^(200|206)$' "$work/stdout" || true)
      [[ $ok == "$want" ]] || echo "$ok of $want requests answered" ;;
    aria2c)
      want=$(awk '{s += $1} END {print s}' "$data/sizes/$g.tsv")
      [[ $stored == "$want" ]] || echo "stored $stored bytes, expected $want" ;;
  esac
}

configs=$work/configs
for g in $GROUPS_RUN; do
  [[ -f $data/manifests/$g.jsonl ]] || { echo "unknown group $g" >&2; exit 1; }
  if [[ ($g == range || $g == submission) && ! -d $pdir ]]; then
    log "extracting the tar members once for the local ceilings"
    mkdir -p "$pdir"
    (cd "$data/root" && find . -name '*.tar' | sed 's,\.tar$,,' |
      xargs -P "$CORES" -n 64 bash -c 'for t; do tar --no-same-owner --one-top-level="$0/$t" -xf "$t.tar"; done' "$pdir")
  fi
  make_peers "$g"
  # The configurations of the group, run in turn, BENCH_RUNS times over.
  : >"$configs"
  for w in $WORKERS; do
    for d in true false; do
      for cap in none "$TAR_CAP"; do echo "ours $d $cap $w" >>"$configs"; done
    done
    for p in "$peers/$g".*.sh; do
      p=${p##*/$g.}; p=${p%.sh}
      [[ $p == zstd-* ]] || echo "$p - - $w" >>"$configs"
    done
  done
  for p in "$peers/$g".*.sh; do
    p=${p##*/$g.}; p=${p%.sh}
    [[ $p == zstd-* ]] && echo "$p - - $CORES" >>"$configs"
  done
  log "group $g: $(wc -l <"$configs") configurations x $RUNS runs; warming the page cache"
  find "$data/root" "$pdir" -type f -exec cat {} + >/dev/null 2>&1 || true
  for ((r = 1; r <= RUNS; r++)); do
    while read -r tool d cap w; do
      if [[ $tool == ours ]]; then
        mode=$g
        [[ $g == sgml-small ]] && mode=sgml
        run_one "$g" ours "$d" "$cap" "$w" "$r" \
          "$bin" "$mode" "$data/manifests/$g.jsonl" "$o" "$w" "$CORES" "$d" "$cap"
      else
        run_one "$g" "$tool" "$d" "$cap" "$w" "$r" bash "$peers/$g.$tool.sh" "$w"
      fi
    done <"$configs"
  done
done

# 6. Report.
mkdir -p "$OUT"
cp "$results" "$OUT/results.tsv"
elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", b - a}')
knobs=""
for k in BENCH_FILINGS BENCH_SEED BENCH_RUNS BENCH_WORKERS BENCH_GROUPS BENCH_TAR_CAP BENCH_NGINX_WORKERS; do
  [[ -n ${!k:-} ]] && knobs+="$k=\"${!k}\" "
done
python3 "$here/report.py" --results "$OUT/results.tsv" --data "$data" --out "$OUT" \
  --command "${knobs}bash bench/run.sh" --elapsed "$elapsed" --cores "$CORES" \
  --workers "$WORKERS" --build "$BUILD" --scratch "$SCRATCH"
log "done in ${elapsed} s: $OUT/RESULTS.md, $OUT/results.png"
