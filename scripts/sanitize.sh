#!/usr/bin/env bash
# Builds the tests with sanitizers and runs them.
#
#   bash scripts/sanitize.sh asan   AddressSanitizer, LeakSanitizer and
#                                   UndefinedBehaviorSanitizer, built with
#                                   clang: the same build also fails on any
#                                   finding of the thread-safety analysis and
#                                   holds the fuzz targets (scripts/fuzz.sh)
#   bash scripts/sanitize.sh tsan   ThreadSanitizer, built with g++
#
# Both run every test; further arguments go to ctest (e.g. -R AppTest).
# `bash scripts/sanitize.sh MODE --build [TARGET...]` only builds (every
# target by default).
# Installs nothing (scripts/install-deps.sh must have run). Builds in
# build-asan or build-tsan. The whole-binary tests run the sanitized
# archive-downloader too: the options below reach it through the test
# helpers, and any report ends that process with status 66, which no test
# expects. Ends with one summary line; the status is non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
shift || true
case $mode in
  asan)
    sanitize=address,undefined
    config=(-DCMAKE_CXX_COMPILER=clang++ -DAD_BUILD_FUZZ=ON)
    export ASAN_OPTIONS=detect_leaks=1:exitcode=66:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:strict_string_checks=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=66
    export LSAN_OPTIONS=exitcode=66
    ;;
  tsan)
    sanitize=thread
    config=(-DCMAKE_CXX_COMPILER=g++)
    export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1
    ;;
  *)
    echo "usage: $0 asan|tsan [--build [TARGET...] | CTEST_ARG...]" >&2
    exit 2
    ;;
esac

dir=build-$mode
jobs=$(nproc)
log=$dir/sanitize-ctest.log

# ThreadSanitizer needs a fixed address-space layout; on kernels with more
# mmap randomisation it stops with "unexpected memory mapping". setarch -R
# turns randomisation off for the run and every process it starts, where the
# machine lets it.
run=()
if [[ $mode == tsan ]] && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi

build_only=0 targets=()
if [[ ${1:-} == --build ]]; then
  build_only=1
  shift
  (($# == 0)) || targets=(--target "$@")
fi

summary() {
  echo "sanitize $mode: $1 (build ${build_s:-0}s, tests ${test_s:-0}s)"
}

# Debug keeps assert() on; -O1 keeps the sanitized tests quick; -g1 (line
# tables, inlined frames) is all a report's stack needs and compiles in two
# thirds of the time of -g.
start=$SECONDS
if ! { cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS= -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" "${config[@]}" \
  -DAD_SANITIZE="$sanitize" -DAD_BUILD_BENCH=OFF -DAD_BUILD_TESTS=ON &&
  "${run[@]}" cmake --build "$dir" --parallel "$jobs" "${targets[@]}"; }; then
  build_s=$((SECONDS - start))
  summary "FAILED to build"
  exit 1
fi
build_s=$((SECONDS - start))
if ((build_only)); then
  echo "sanitize $mode: built in ${build_s}s"
  exit 0
fi

start=$SECONDS
status=0
# One test more than cores, as in the release run: some cases wait on
# servers and time limits.
"${run[@]}" ctest --test-dir "$dir" --output-on-failure --parallel $((jobs + 1)) \
  "$@" 2>&1 | tee "$log" || status=$?
test_s=$((SECONDS - start))

result=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -1)
if ((status != 0)) || [[ -z $result ]]; then
  summary "FAILED: ${result:-ctest did not finish}"
  exit 1
fi
summary "passed: $result"
