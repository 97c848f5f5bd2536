#!/usr/bin/env bash
# Runs one manifest as a Slurm job array: the manifest is split by line into
# SHARDS pieces as shard_run.sh splits it, and each piece runs as one array
# task, in a process of its own with an OUTPUT_DIR of its own, on whichever
# node Slurm gives it. The script waits for the whole array (sbatch --wait),
# then prints every shard's events, shard by shard, each line prefixed with
# the shard's name and a tab, as shard_run.sh prints them:
#
#   shard-02<TAB>{"paths":["shard-02/2024-01-02/A7.sgml"],"type":"complete"}
#
# Usage: slurm_array.sh SHARDS[%AT_ONCE] MODE MANIFEST OUTPUT_ROOT
#          MAX_WORKERS DECOMP_WORKERS DECOMPRESS TAR_MAX_BYTES
#          [SBATCH_OPTION...]
#
# AT_ONCE bounds the tasks that run at the same time (default: all). MODE
# and the settings after OUTPUT_ROOT are the program's, per task.
# OUTPUT_ROOT (created; it must not hold anything) must be on a file system
# that every node shares. It receives shard-K.jsonl, the manifest of shard K
# (K = 00, 01, ...), shard-K/, its OUTPUT_DIR, shard-K.events.jsonl and
# shard-K.err, the task's standard output (its events) and standard error,
# and jobid, the array's job id (`sacct -j`, `scancel`). The tasks run in
# OUTPUT_ROOT, so the paths in the events are relative to it. A shard's
# standard error reaches standard error with the same prefix.
#
# SBATCH_OPTIONs go to sbatch after the script's own, so they override them:
# --partition=..., --cpus-per-task=2, --time=.... The tasks get the
# environment of the script (sbatch's default), VELMARIK_* included.
#
# The program is $ARCHIVE_DOWNLOADER, by default archive-downloader from
# PATH on the nodes. Exit status: sbatch's: 0 when every task exited with 0,
# else the highest exit status of the tasks (or sbatch's own error); the
# other tasks run to their end either way. Interrupting the script leaves
# the array running: `scancel $(cat OUTPUT_ROOT/jobid)` stops it.
set -euo pipefail

usage() {
  echo "usage: slurm_array.sh SHARDS[%AT_ONCE] MODE MANIFEST OUTPUT_ROOT" \
    "MAX_WORKERS DECOMP_WORKERS DECOMPRESS TAR_MAX_BYTES [SBATCH_OPTION...]" >&2
  exit 2
}
(($# >= 8)) || usage
[[ $1 =~ ^([1-9][0-9]*)(%([1-9][0-9]*))?$ ]] || usage
shards=${BASH_REMATCH[1]} at_once=${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}
mode=$2 manifest=$3 root=$4
settings=("$5" "$6" "$7" "$8")
shift 8

if ! command -v sbatch >/dev/null; then
  echo "slurm_array: sbatch is needed (Debian package slurm-client)" >&2
  exit 1
fi

scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$scripts/lib/shards.sh"
bin=$(shards_program)
shards_split "$shards" "$manifest" "$root"
cd "$root"

# sbatch sends the task script to the controller, which hands each task its
# copy: it must hold all it needs. %Na is the task id in N digits, the
# shard's K.
status=0
sbatch --parsable --wait --array="0-$((shards - 1))%$at_once" \
  --job-name="archive-downloader-$mode" \
  --output="shard-%${shard_width}a.events.jsonl" \
  --error="shard-%${shard_width}a.err" \
  "$@" "$scripts/lib/slurm_task.sh" \
  "$bin" "$mode" "${settings[@]}" "${shard_names[@]}" >jobid || status=$?

for name in "${shard_names[@]}"; do
  [[ ! -e $name.events.jsonl ]] || sed "s/^/$name\t/" "$name.events.jsonl"
  [[ ! -s $name.err ]] || sed "s/^/$name\t/" "$name.err" >&2
done
exit "$status"
