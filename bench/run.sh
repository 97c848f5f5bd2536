#!/usr/bin/env bash
# Whole-run benchmark: archive-downloader in every mode against curl and
# zstd (more peers, such as aria2c, on request) on the same objects, served
# by nginx over TLS on loopback.
#
# Usage: bash bench/run.sh
#
# Builds the program (BENCH_BUILD, RelWithDebInfo), generates the archive
# (bench/gen_archive.py; cached by seed and counts), starts nginx
# (scripts/lib/common.sh) and the download-link service
# (bench/link_service.py), runs each group's configurations in rounds
# (A B C ... A B C ...), and writes bench/RESULTS.md and bench/results.png
# (bench/report.py): the goal ratios computed per round (median and range),
# then medians per configuration. Every file is in the page cache when it
# is measured: the archive is read once before each group and output goes
# to tmpfs (the durable-disk group: a disk), a fresh directory per run,
# removed after it, with the file system synced before it (untimed).
#
# Groups: sgml-small (ours plain files and tar batches, curl-null) and
# submission (ours, curl, curl+tar+zstd, zstd-files) get the goal
# treatment (every W of their list, BENCH_ROUNDS rounds); startup is one
# filing, ours against one curl fetch, BENCH_STARTUP_ROUNDS rounds; sgml,
# range, metadata and xbrl run ours DECOMPRESS true, curl-null and the curl
# pipeline at BENCH_OTHER_WORKERS. durable-disk and durable-tmpfs run ours
# with durable events (the default) against ours-nosync
# (VELMARIK_FSYNC=false), plain files and tar batches, at every W of
# BENCH_DURABLE_WORKERS, with the output on BENCH_DISK_SCRATCH and on
# BENCH_SCRATCH; after their rounds, one more run of each configuration
# under strace counts its sync calls (untimed). startup and the durable
# groups take the first filings of sgml-small. Each group has its own count
# of filings, sized so that its fastest run lasts about a second on a quiet
# machine (runs of 3 s and more, such as curl+tar+zstd, get
# BENCH_SLOW_ROUNDS rounds). The expected length of the runs is printed at
# the start: about 12 minutes with the defaults, plus a few seconds to
# generate the archive when it is not cached.
#
# Knobs (environment, default in brackets):
#   BENCH_COUNTS ["sgml-small=6000 sgml=2400 range=4000 metadata=2400
#                 submission=1200 xbrl=3000 durable-disk=3500
#                 durable-tmpfs=3500"]  filings per group (sgml-small:
#                          objects of at most 64 KiB; the durable groups
#                          take at most as many); startup takes one
#   BENCH_SCALE [1]        multiplies every count (0.05 for a quick trial)
#   BENCH_SEED [1]         generator seed
#   BENCH_ROUNDS [10]      rounds per configuration; figures are medians
#   BENCH_SLOW_ROUNDS [3]  rounds of the configurations whose runs last
#                          several seconds (curl+tar+zstd)
#   BENCH_STARTUP_ROUNDS [20]  rounds of the startup group
#   BENCH_WORKERS ["8 64 256"]   MAX_WORKERS (and the peers' concurrency)
#                                of sgml-small
#   BENCH_SUBMISSION_WORKERS ["8 64"]  the same for submission
#   BENCH_OTHER_WORKERS ["64"]   the same for sgml, range, metadata, xbrl
#   BENCH_DURABLE_WORKERS ["8 64"]   MAX_WORKERS of the durable groups
#   BENCH_EXTRA_PEERS [""] more peers, run at every W of each group they
#                          apply to: aria2c, curl, curl+zstd, curl+tar,
#                          curl+tar+zstd, curl-null, zstd-null, zstd-files
#   BENCH_GROUPS ["sgml-small submission startup sgml range metadata xbrl
#                 durable-disk durable-tmpfs"]
#   BENCH_TAR_CAP [1073741824]  TAR_MAX_BYTES of the tar-output runs
#   BENCH_CACHE [/var/tmp/archive-downloader-bench]  generated archives
#   BENCH_SCRATCH [/dev/shm]    where outputs go (tmpfs keeps disk writeback
#                               out of the figures)
#   BENCH_DISK_SCRATCH [/var/tmp]  where the durable-disk outputs go: a
#                               directory on a disk file system
#   BENCH_BUILD [build-bench]   CMake build directory
#   BENCH_NGINX_WORKERS [cores] nginx worker processes
#   BENCH_TIMEOUT [600]    seconds before one run is killed (and marked invalid)
#   BENCH_OUT [bench]      where RESULTS.md, results.png and results.tsv go
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
COUNTS=${BENCH_COUNTS:-"sgml-small=6000 sgml=2400 range=4000 metadata=2400 submission=1200 xbrl=3000 durable-disk=3500 durable-tmpfs=3500"}
SCALE=${BENCH_SCALE:-1}
SEED=${BENCH_SEED:-1}
ROUNDS=${BENCH_ROUNDS:-10}
SLOW_ROUNDS=${BENCH_SLOW_ROUNDS:-3}
STARTUP_ROUNDS=${BENCH_STARTUP_ROUNDS:-20}
WORKERS=${BENCH_WORKERS:-"8 64 256"}
SUB_WORKERS=${BENCH_SUBMISSION_WORKERS:-"8 64"}
OTHER_WORKERS=${BENCH_OTHER_WORKERS:-"64"}
DURABLE_WORKERS=${BENCH_DURABLE_WORKERS:-"8 64"}
EXTRA_PEERS=${BENCH_EXTRA_PEERS:-}
GROUPS_RUN=${BENCH_GROUPS:-"sgml-small submission startup sgml range metadata xbrl durable-disk durable-tmpfs"}
TAR_CAP=${BENCH_TAR_CAP:-1073741824}
CACHE=${BENCH_CACHE:-/var/tmp/archive-downloader-bench}
SCRATCH=${BENCH_SCRATCH:-/dev/shm}
DISK_SCRATCH=${BENCH_DISK_SCRATCH:-/var/tmp}
BUILD=${BENCH_BUILD:-$repo/build-bench}
CORES=$(nproc)
NGINX_WORKERS=${BENCH_NGINX_WORKERS:-$CORES}
TIMEOUT=${BENCH_TIMEOUT:-600}
OUT=${BENCH_OUT:-$here}
API_KEY=bench-key
started=$EPOCHREALTIME
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# shellcheck source=scripts/lib/common.sh
source "$repo/scripts/lib/common.sh"
require_tools bench cmake ninja nginx curl zstd tar gnuplot python3 openssl cc
[[ " $EXTRA_PEERS " != *" aria2c "* ]] || require_tools bench aria2c
[[ " $GROUPS_RUN " != *" durable-"* ]] || require_tools bench strace
# Everything talks to 127.0.0.1 directly.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY

# 1. Build.
build_program "$BUILD" "$CORES"
bin=$AD_PROGRAM

# 2. Archive, cached by seed, counts, generator and zstd version. Every
# generated group of BENCH_COUNTS is generated, so that a run of a few
# groups finds the whole suite's archive. startup and the durable groups
# are the first filings of sgml-small.
subset_of() {  # group: the group whose first filings it takes, if any
  case $1 in startup | durable-*) echo sgml-small ;; esac
}
declare -A count=([startup]=1)
gen_args=()
for kv in $COUNTS; do
  g=${kv%%=*}
  count[$g]=$(awk -v n="${kv#*=}" -v s="$SCALE" 'BEGIN {n = int(n * s + 0.5); print n < 1 ? 1 : n}')
  [[ -n $(subset_of "$g") ]] || gen_args+=("$g=${count[$g]}")
done
for g in $GROUPS_RUN; do
  src=$(subset_of "$g")
  [[ -n ${count[$g]:-} && -n ${count[${src:-$g}]:-} ]] ||
    { echo "unknown group $g, or no count for it (or ${src:-it}) in BENCH_COUNTS" >&2; exit 1; }
  ((count[$g] <= count[${src:-$g}])) ||
    { echo "group $g: more filings than $src has (${count[$src]})" >&2; exit 1; }
done
gen_id=$( (cat "$here/gen_archive.py"; zstd --version; echo "${gen_args[*]}") | sha1sum | cut -c1-10)
data=$CACHE/s$SEED-$gen_id
if [[ ! -f $data/done ]]; then
  log "generating ${gen_args[*]} (seed $SEED) in $data"
  rm -rf "$data"
  mkdir -p "$CACHE"
  t0=$EPOCHREALTIME
  python3 "$here/gen_archive.py" "$data" "$SEED" "${gen_args[@]}"
  touch "$data/done"
  log "generated in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}') s"
fi

# 3. Servers.
work=$(mktemp -d "$SCRATCH/ad-bench.XXXXXX")
disk=
links_pid=
cleanup() {
  nginx_archive_stop "$work/nginx" || true
  if [[ -n $links_pid ]]; then
    kill "$links_pid" 2>/dev/null || true
    wait "$links_pid" 2>/dev/null || true
  fi
  rm -rf "$work" ${disk:+"$disk"}
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cc -O2 -o "$work/rusage" "$here/rusage.c"
if [[ " $GROUPS_RUN " == *" durable-disk "* ]]; then
  disk_fs=$(stat -f -c %T "$DISK_SCRATCH")
  [[ $disk_fs != tmpfs && $disk_fs != ramfs ]] ||
    { echo "BENCH_DISK_SCRATCH=$DISK_SCRATCH is on $disk_fs, not a disk" >&2; exit 1; }
  disk=$(mktemp -d "$DISK_SCRATCH/ad-bench.XXXXXX")
fi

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

# Each group's manifest, targets and sizes (one line per filing in each).
sets=$work/sets
for k in manifests:jsonl targets:tsv sizes:tsv; do
  mkdir -p "$sets/${k%:*}"
  for g in $GROUPS_RUN; do
    src=$(subset_of "$g")
    if [[ -n $src ]]; then
      head -n "${count[$g]}" "$data/${k%:*}/$src.${k#*:}" >"$sets/${k%:*}/$g.${k#*:}"
    else
      ln -s "$data/${k%:*}/$g.${k#*:}" "$sets/${k%:*}/$g.${k#*:}"
    fi
  done
done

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
# fails when any step fails. $o is the group's output directory: on the
# disk for durable-disk, else on the scratch file system.
o=$work/out
peers=$work/peers
mkdir -p "$peers"
pdir=   # the group's tar members, extracted once for the local ceilings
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
  local g=$1 t=$sets/targets/$1.tsv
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
      if [[ -d $pdir ]]; then (cd "$pdir" && find . -name '*.zst' -print0) >"$peers/$g.local"; fi
      ceilings "$pdir" "$peers/$g.local" ;;
  esac
}

# 5. Runs.
results=$work/results.tsv
printf 'group\ttool\tdecompress\tcap\tworkers\trun\twall\tuser\tsys\trss_kb\tserver_cpu\tstored\tvalid\tnote\n' >"$results"

# run_measured CMD...: runs CMD under bench/rusage.c into a fresh output
# directory, with nothing of earlier runs left to write back on its file
# system, and removes the output after; sets rc and stored (bytes left in
# the output directory).
run_measured() {
  rm -rf "$o"
  sync -f "$(dirname "$o")"
  rc=0
  "$work/rusage" "$work/time" "$TIMEOUT" "$@" </dev/null >"$work/stdout" 2>"$work/stderr" || rc=$?
  stored=0
  [[ -d $o ]] && stored=$(find "$o" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  rm -rf "$o"
}

# run_one group tool decompress cap workers run CMD...: measures CMD
# (wall, user+sys of its process tree, peak RSS of its largest process;
# bench/rusage.c) and appends a row; check below decides whether the run
# is valid.
run_one() {
  local g=$1 tool=$2 d=$3 cap=$4 w=$5 r=$6 rc stored s0 s1
  shift 6
  s0=$(server_cpu)
  run_measured "$@"
  s1=$(server_cpu)
  local note
  note=$(check "$g" "$tool" "$d" "$cap" "$rc" "$stored")
  local valid=1
  [[ -z $note ]] || valid=0
  local wall user sys rss
  read -r wall user sys rss <"$work/time"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$g" "$tool" "$d" "$cap" "$w" "$r" \
    "$wall" "$user" "$sys" "$rss" "$(awk -v a="$s0" -v b="$s1" 'BEGIN {printf "%.2f", b - a}')" \
    "$stored" "$valid" "$note" >>"$results"
  printf '   %-10s %-14s d=%-5s cap=%-10s w=%-3s run %s: %7.3f s, cpu %7.3f s, rss %4d MB%s\n' \
    "$g" "$tool" "$d" "$cap" "$w" "$r" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')" \
    $((rss / 1024)) "${note:+  INVALID: $note}" >&2
}

# count_syncs group tool decompress cap workers CMD...: runs CMD once more,
# untimed, under strace (which stops the program at the sync calls only)
# and appends its sync calls by kind to $syncs.
syncs=$work/syncs.tsv
printf 'group\ttool\tdecompress\tcap\tworkers\tsyncfs\tfdatasync\tfsync\tvalid\tnote\n' >"$syncs"
count_syncs() {
  local g=$1 tool=$2 d=$3 cap=$4 w=$5 rc stored
  shift 5
  run_measured strace -f --seccomp-bpf -qq -c -U calls,name -o "$work/strace" \
    -e trace=syncfs,fdatasync,fsync "$@"
  local note calls
  note=$(check "$g" "$tool" "$d" "$cap" "$rc" "$stored")
  calls=$(awk '{n[$2] = $1} END {printf "%d\t%d\t%d", n["syncfs"], n["fdatasync"], n["fsync"]}' \
    "$work/strace" 2>/dev/null || printf '0\t0\t0')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$g" "$tool" "$d" "$cap" "$w" "$calls" \
    "$([[ -z $note ]] && echo 1 || echo 0)" "$note" >>"$syncs"
  printf '   %-13s %-11s d=%-5s cap=%-10s w=%-3s syncfs, fdatasync, fsync: %s%s\n' \
    "$g" "$tool" "$d" "$cap" "$w" "$(tr '\t' ' ' <<<"$calls")" "${note:+  INVALID: $note}" >&2
}

# Prints nothing for a valid run, else why it is not.
check() {
  local g=$1 tool=$2 d=$3 cap=$4 rc=$5 stored=$6 want
  [[ $rc == 0 ]] || { echo "exit $rc: $(head -c 300 "$work/stderr" | tr '\n\t' '  ')"; return; }
  case $tool in
    ours*)
      local n events complete
      n=$(wc -l <"$sets/manifests/$g.jsonl")
      events=$(wc -l <"$work/stdout")
      complete=$(grep -c '"type":"complete"' "$work/stdout" || true)
      [[ $events == "$n" && $complete == "$n" ]] || { echo "$complete of $n complete, $events events"; return; }
      # Stored bytes: decompressed sizes (column 2) or as fetched (column 3);
      # tar batches add headers, so there it is a lower bound.
      want=$(awk -v c=$([[ $d == true ]] && echo 2 || echo 3) '{s += $c} END {print s}' "$sets/sizes/$g.tsv")
      if [[ $cap == none && $stored != "$want" ]] || ((stored < want)); then
        echo "stored $stored bytes, expected $want"
      fi ;;
    curl*)
      want=$(wc -l <"$sets/targets/$g.tsv")
      # xbrl: curl and curl+zstd also POST one link request per object.
      [[ $g == xbrl && $tool != curl-null ]] && want=$((2 * want))
      local ok
      ok=$(grep -cE '^(200|206)$' "$work/stdout" || true)
      [[ $ok == "$want" ]] || echo "$ok of $want requests answered" ;;
    aria2c)
      want=$(awk '{s += $1} END {print s}' "$sets/sizes/$g.tsv")
      [[ $stored == "$want" ]] || echo "stored $stored bytes, expected $want" ;;
  esac
}

peers_of() {  # group: the peers make_peers writes for it
  case $1 in
    sgml|sgml-small|xbrl) echo "curl curl+zstd aria2c curl-null zstd-null zstd-files" ;;
    range) echo "curl curl+zstd curl-null zstd-null zstd-files" ;;
    metadata) echo "curl curl-null" ;;
    submission) echo "curl curl+tar curl+tar+zstd aria2c curl-null zstd-null zstd-files" ;;
  esac
}

# The configurations of a group, one a line: tool decompress cap workers
# rounds. Runs of a group go round by round, each round through every
# configuration that has that many rounds.
group_configs() {  # group
  local g=$1 w p cap ws=$OTHER_WORKERS
  [[ $g == sgml-small ]] && ws=$WORKERS
  [[ $g == submission ]] && ws=$SUB_WORKERS
  [[ $g == durable-* ]] && ws=$DURABLE_WORKERS
  {
    case $g in
      durable-*)
        for w in $ws; do
          for cap in none "$TAR_CAP"; do
            printf '%s\n' "ours true $cap $w $ROUNDS" "ours-nosync true $cap $w $ROUNDS"
          done
        done ;;
      sgml-small)
        for w in $ws; do
          printf '%s\n' "ours true none $w $ROUNDS" "ours true $TAR_CAP $w $ROUNDS" \
            "curl-null - - $w $ROUNDS"
        done ;;
      submission)
        for w in $ws; do
          printf '%s\n' "ours true none $w $ROUNDS" "curl - - $w $ROUNDS" \
            "curl+tar+zstd - - $w $SLOW_ROUNDS"
        done
        echo "zstd-files - - $CORES $ROUNDS" ;;
      startup)
        printf '%s\n' "ours true none 1 $STARTUP_ROUNDS" "curl - - 1 $STARTUP_ROUNDS" ;;
      *)
        p=curl+zstd
        [[ $g == metadata ]] && p=curl
        for w in $ws; do
          printf '%s\n' "ours true none $w $ROUNDS" "curl-null - - $w $ROUNDS" "$p - - $w $ROUNDS"
        done ;;
    esac
    # BENCH_EXTRA_PEERS: at every W of the group, where the peer applies
    # (the local ceilings at the cores).
    for p in $EXTRA_PEERS; do
      [[ " $(peers_of "$g") " == *" $p "* ]] || continue
      if [[ $p == zstd-* ]]; then
        echo "$p - - $CORES $ROUNDS"
      else
        for w in $ws; do echo "$p - - $w $ROUNDS"; done
      fi
    done
  } | awk '!seen[$1 " " $3 " " $4]++'
}

# Expected seconds of one run: microseconds per filing of each tool in each
# group (the mean over W, start-up included), measured on this 2-core machine
# with nothing else running, plus the run's own bookkeeping; 2000 for a peer
# not listed. The durable groups run each configuration once more to count
# its syncs.
declare -A us_per_object=(
  [sgml-small:ours]=340 [sgml-small:curl-null]=240 [sgml-small:curl+zstd]=500
  [submission:ours]=2400 [submission:curl]=820 [submission:curl+tar+zstd]=5100
  [submission:zstd-files]=2800
  [sgml:ours]=870 [sgml:curl-null]=380 [sgml:curl+zstd]=960
  [range:ours]=290 [range:curl-null]=250 [range:curl+zstd]=450
  [metadata:ours]=390 [metadata:curl-null]=480 [metadata:curl]=530
  [xbrl:ours]=1000 [xbrl:curl-null]=270 [xbrl:curl+zstd]=1300
  [startup:ours]=150000 [startup:curl]=60000
  [durable-disk:ours]=900 [durable-disk:ours-nosync]=450
  [durable-tmpfs:ours]=450 [durable-tmpfs:ours-nosync]=450
)
expected=0
for g in $GROUPS_RUN; do
  n=${count[$g]}
  while read -r tool d cap w rounds; do
    [[ $g != durable-* ]] || rounds=$((rounds + 1))
    expected=$(awk -v e="$expected" -v n="$n" -v us="${us_per_object[$g:$tool]:-2000}" -v r="$rounds" \
      'BEGIN {print e + r * (n * us / 1e6 + 0.1)}')
  done < <(group_configs "$g")
done
log "expected length of the runs: about $(awk -v e="$expected" 'BEGIN {printf "%.0f s (%.1f min)", e, e / 60}') (load average $load_start)"

# ours_command group tool decompress cap workers: sets cmd to the command
# of that run of ours.
ours_command() {
  local mode=$1
  [[ $1 == sgml-small || -n $(subset_of "$1") ]] && mode=sgml
  cmd=("$bin" "$mode" "$sets/manifests/$1.jsonl" "$o" "$5" "$CORES" "$3" "$4")
  [[ $2 != ours-nosync ]] || cmd=(env VELMARIK_FSYNC=false "${cmd[@]}")
}

configs=$work/configs
for g in $GROUPS_RUN; do
  group_configs "$g" >"$configs"
  o=$work/out
  [[ $g == durable-disk ]] && o=$disk/out
  pdir=$work/members/$g
  if [[ ($g == submission || $g == range) && ! -d $pdir ]] && grep -q '^zstd-' "$configs"; then
    log "extracting the $g tar members once for the local ceilings"
    mkdir -p "$pdir"
    (cd "$data/root" && cut -f1 "$sets/targets/$g.tsv" | sort -u | sed 's,\.tar$,,' |
      xargs -P "$CORES" -n 64 bash -c 'for t; do tar --no-same-owner --one-top-level="$0/$t" -xf "$t.tar"; done' "$pdir")
  fi
  make_peers "$g"
  most=$(awk '$5 > m {m = $5} END {print m}' "$configs")
  log "group $g: $(wc -l <"$sets/manifests/$g.jsonl") filings, $(wc -l <"$configs") configurations, up to $most rounds; warming the page cache"
  find "$data/root" "$work/members" -type f -exec cat {} + >/dev/null 2>&1 || true
  for ((r = 1; r <= most; r++)); do
    while read -r tool d cap w rounds; do
      ((r <= rounds)) || continue
      if [[ $tool == ours* ]]; then
        ours_command "$g" "$tool" "$d" "$cap" "$w"
        run_one "$g" "$tool" "$d" "$cap" "$w" "$r" "${cmd[@]}"
      elif [[ $g == startup ]]; then
        # curl itself, not through a shell, as ours is run.
        IFS=$'\t' read -r path _ _ dest <"$sets/targets/startup.tsv"
        run_one "$g" "$tool" "$d" "$cap" "$w" "$r" curl --http1.1 --no-progress-meter \
          --cacert "$ca" --write-out '%{http_code}\n' --create-dirs -o "$o/$dest" "$base/$path"
      else
        run_one "$g" "$tool" "$d" "$cap" "$w" "$r" bash "$peers/$g.$tool.sh" "$w"
      fi
    done <"$configs"
  done
  if [[ $g == durable-* ]]; then
    log "group $g: counting the sync calls of one more run of each configuration"
    while read -r tool d cap w rounds; do
      ours_command "$g" "$tool" "$d" "$cap" "$w"
      count_syncs "$g" "$tool" "$d" "$cap" "$w" "${cmd[@]}"
    done <"$configs"
  fi
done

# 6. Report.
mkdir -p "$OUT"
cp "$results" "$OUT/results.tsv"
cp "$syncs" "$OUT/syncs.tsv"
elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", b - a}')
knobs=""
for k in BENCH_COUNTS BENCH_SCALE BENCH_SEED BENCH_ROUNDS BENCH_SLOW_ROUNDS BENCH_STARTUP_ROUNDS \
  BENCH_WORKERS BENCH_SUBMISSION_WORKERS BENCH_OTHER_WORKERS BENCH_DURABLE_WORKERS BENCH_EXTRA_PEERS \
  BENCH_GROUPS BENCH_TAR_CAP BENCH_NGINX_WORKERS BENCH_DISK_SCRATCH; do
  [[ -n ${!k:-} ]] && knobs+="$k=\"${!k}\" "
done
python3 "$here/report.py" --results "$OUT/results.tsv" --syncs "$OUT/syncs.tsv" --data "$sets" \
  --out "$OUT" --command "${knobs}bash bench/run.sh" --elapsed "$elapsed" --cores "$CORES" \
  --build "$BUILD" --scratch "$SCRATCH" ${disk:+--disk-scratch "$DISK_SCRATCH"} --load-start "$load_start" \
  --load-end "$(cut -d' ' -f1-3 /proc/loadavg)"
log "done in ${elapsed} s: $OUT/RESULTS.md, $OUT/results.png"
