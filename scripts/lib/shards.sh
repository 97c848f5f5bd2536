#!/usr/bin/env bash
# How a manifest is cut into shards, shared by shard_run.sh and
# slurm_array.sh. Source it; it sets no shell options.
#
#   shards_program        prints $ARCHIVE_DOWNLOADER (default
#                         archive-downloader): a path made absolute, so that
#                         it still holds where the shards run; a bare name
#                         is left for PATH there
#   shards_split SHARDS MANIFEST ROOT
#                         refuses a ROOT that holds anything (exit 2), then
#                         cuts MANIFEST into SHARDS pieces of whole lines,
#                         ROOT/shard-K.jsonl (K = 00, 01, ...; as many digits
#                         as SHARDS has, at least two), and sets
#                         shard_names (shard-00 ...) and shard_width (the
#                         digits of K)
#
# `split -n l/K+1/SHARDS MANIFEST` prints the lines of shard K: pieces are
# cut by size at line ends, so they hold about the same bytes, not the same
# number of lines.

shards_program() {
  local bin=${ARCHIVE_DOWNLOADER:-archive-downloader}
  if [[ $bin == */* ]]; then
    bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
  fi
  printf '%s\n' "$bin"
}

shards_split() {
  local shards=$1 manifest=$2 root=$3 me=${0##*/} k
  # Every shard starts from an empty OUTPUT_DIR: files of an earlier run
  # would pass for this run's (tar batch names start at batch_000001.tar in
  # every run).
  if [[ -n $(ls -A "$root" 2>/dev/null) ]]; then
    echo "${me%.sh}: $root is not empty; give a new OUTPUT_ROOT" >&2
    exit 2
  fi
  mkdir -p "$root"
  shard_width=${#shards}
  ((shard_width >= 2)) || shard_width=2
  split -n "l/$shards" -d -a "$shard_width" --additional-suffix=.jsonl \
    "$manifest" "$root/shard-"
  shard_names=()
  for ((k = 0; k < shards; k++)); do
    shard_names+=("$(printf 'shard-%0*d' "$shard_width" "$k")")
  done
}
