#!/usr/bin/env bash
# Installs, builds and shows the program on a small local run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)" --target archive-downloader

bin=build/archive-downloader
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT

echo "== version"
grep -m1 '^CMAKE_PROJECT_VERSION:' build/CMakeCache.txt | cut -d= -f2

echo "== usage (no arguments)"
"$bin" || echo "(exit status $?)"

echo "== a run over a two-line manifest, tar batches of at most 1 MiB"
printf '%s\n' \
  '{"filingDate":"2024-01-02","accession":"0000000000-24-000001"}' \
  '["2024-01-02","0000000000-24-000002",null,null,null]' >"$demo/jobs.jsonl"
"$bin" sgml "$demo/jobs.jsonl" "$demo/out" 8 2 true 1048576 || echo "(exit status $?)"

echo "== output directory"
ls -la "$demo/out"
