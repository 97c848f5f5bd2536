#!/usr/bin/env bash
# One task of slurm_array.sh's job array, run by Slurm in OUTPUT_ROOT with
# standard output and standard error already on the shard's files: runs the
# shard that SLURM_ARRAY_TASK_ID picks.
#
# Usage: slurm_task.sh PROGRAM MODE MAX_WORKERS DECOMP_WORKERS DECOMPRESS
#          TAR_MAX_BYTES SHARD_NAME...
set -euo pipefail
bin=$1 mode=$2
settings=("$3" "$4" "$5" "$6")
shift 6
names=("$@")
name=${names[SLURM_ARRAY_TASK_ID]}
# A requeued task starts again from an empty OUTPUT_DIR.
rm -rf "$name"
exec "$bin" "$mode" "$name.jsonl" "$name" "${settings[@]}"
