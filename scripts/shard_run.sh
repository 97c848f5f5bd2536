#!/usr/bin/env bash
# Runs one manifest as SHARDS archive-downloader processes with GNU parallel:
# the manifest is split by line into SHARDS pieces (split -n l/SHARDS), each
# piece runs in a process of its own with an OUTPUT_DIR of its own, and the
# events of every shard come out on standard output as they are printed,
# each line prefixed with the shard's name and a tab:
#
#   shard-02<TAB>{"paths":["shard-02/2024-01-02/A7.sgml"],"type":"complete"}
#
# Usage: shard_run.sh SHARDS MODE MANIFEST OUTPUT_ROOT MAX_WORKERS
#          DECOMP_WORKERS DECOMPRESS TAR_MAX_BYTES [PARALLEL_OPTION...]
#
# MODE and the settings after OUTPUT_ROOT are the program's, per process.
# OUTPUT_ROOT (created; it must not hold anything) receives shard-K.jsonl,
# the manifest of shard K (K = 00, 01, ...; `split -n l/K+1/SHARDS MANIFEST`
# prints the same lines), shard-K/, its OUTPUT_DIR, and joblog, parallel's
# record of each shard's exit status. The processes run in OUTPUT_ROOT, so
# the paths in the events are relative to it. A shard's standard error
# reaches standard error with the same prefix.
#
# PARALLEL_OPTIONs go to GNU parallel after the script's own (-j SHARDS:
# every shard at once), so they override them: -j 2 runs two shards at a
# time. Across machines, for example
#   -j 1 --sshlogin host1,host2 --wd ... --transferfile {} --return {.}
#   --cleanup --env VELMARIK_SGML_BASE_URL
# runs one shard at a time on each host (archive-downloader in its PATH), in
# a fresh directory there, and brings the shard's OUTPUT_DIR back.
#
# The program is $ARCHIVE_DOWNLOADER, by default archive-downloader from
# PATH. Exit status: 0 when every shard exited with 0, else parallel's: the
# number of shards that did not (101 for more than 100), 255 for its own
# errors; the other shards run to their end either way.
set -euo pipefail

usage() {
  echo "usage: shard_run.sh SHARDS MODE MANIFEST OUTPUT_ROOT MAX_WORKERS" \
    "DECOMP_WORKERS DECOMPRESS TAR_MAX_BYTES [PARALLEL_OPTION...]" >&2
  exit 2
}
(($# >= 8)) || usage
shards=$1 mode=$2 manifest=$3 root=$4
settings=("$5" "$6" "$7" "$8")
shift 8
[[ $shards =~ ^[1-9][0-9]*$ ]] || usage

if ! parallel --version 2>/dev/null | grep -q '^GNU parallel'; then
  echo "shard_run: GNU parallel is needed (Debian package parallel)" >&2
  exit 1
fi

. "$(dirname "${BASH_SOURCE[0]}")/lib/shards.sh"
bin=$(shards_program)
shards_split "$shards" "$manifest" "$root"
cd "$root"
names=("${shard_names[@]/%/.jsonl}")

# {} is the shard's manifest, {.} its name and OUTPUT_DIR.
exec parallel -q -j "$shards" --line-buffer --tagstring {.} --joblog joblog \
  "$@" "$bin" "$mode" {} {.} "${settings[@]}" ::: "${names[@]}" </dev/null
