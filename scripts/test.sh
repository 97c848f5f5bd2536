#!/usr/bin/env bash
# The test command. Installs the system packages; checks the formatting;
# builds everything with g++ and runs every test; builds again with clang
# under AddressSanitizer and UndefinedBehaviorSanitizer, a build that also
# fails on any finding of the thread-safety analysis and holds the fuzz
# targets, and runs every test there; then runs each fuzz target over its
# seeds and a fixed number of runs. The release tests run beside the
# sanitizer build, and the fuzzing beside the sanitizer tests. Ends with the
# time of each stage and of the whole.
set -euo pipefail
cd "$(dirname "$0")/.."

scratch=$(mktemp -d)
times=$scratch/times
: >"$times"
started=$SECONDS
report() {
  local status=$?
  printf '%s\n' "" "stage            wall  cpu (user+sys)"
  cat "$times"
  printf '%-14s %5ss\n' total $((SECONDS - started))
  rm -rf "$scratch"
  ((status == 0)) || echo "test: FAILED" >&2
}
trap report EXIT

# Runs one stage and notes its wall and CPU seconds.
stage() {
  local name=$1 out status=0 TIMEFORMAT='%0R %0U %0S'
  shift
  echo "== $name" >&2
  out=$(mktemp)
  { time "$@" 2>&3 3>&-; } 3>&2 2>"$out" || status=$?
  read -r wall user sys <"$out"
  rm -f "$out"
  printf '%-14s %5ss %6ss\n' "$name" "$wall" $((user + sys)) >>"$times"
  return $status
}

# Runs two stages side by side, since neither keeps both cores busy alone
# (tests wait on servers, links run one at a time); their output follows,
# the first's, then the second's.
beside() {
  local first=$1 second=$2 status=0 pid
  stage $first >"$scratch/first.log" 2>&1 &
  pid=$!
  stage $second >"$scratch/second.log" 2>&1 || status=$?
  wait "$pid" || status=$?
  cat "$scratch/first.log" "$scratch/second.log" >&2
  return $status
}

# Line tables (-g1) serve a stack trace and compile in two thirds of the
# time of -g.
release() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  cmake --build build --parallel "$(nproc)"
}

stage install-deps bash scripts/install-deps.sh
stage format bash scripts/check_format.sh
stage build release
# One test more than cores: some cases wait on servers and time limits.
beside "tests ctest --test-dir build --output-on-failure --parallel $(($(nproc) + 1))" \
  "asan-build bash scripts/sanitize.sh asan --build"
# The fuzzing runs the targets that the sanitizer build made, without
# configuring build-asan again, so it can run beside the sanitizer tests.
beside "asan-tests bash scripts/sanitize.sh asan" \
  "fuzz bash scripts/fuzz.sh fixed --built"
