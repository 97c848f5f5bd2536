#!/usr/bin/env bash
# Checks the locking of shared state with clang's thread-safety analysis:
# compiles every src/**/*.cc for syntax only with clang++ and
# -Werror=thread-safety, each on the include path of its module, two at a
# time. Any warning of the analysis, or anything clang cannot compile, fails
# the check.
#
# Usage: scripts/thread_safety.sh [BUILD_DIR [FILE...]]
# BUILD_DIR (default build) must be configured: it holds
# module_include/<module>. FILEs (src/<module>/*.cc) narrow the check.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift $(($# > 0))
if [[ ! -d $build/module_include ]]; then
  echo "thread_safety: no $build/module_include; configure $build first" >&2
  exit 1
fi

check() {
  local file=$1 module out
  module=$(basename "$(dirname "$file")")
  # AD_VERSION stands in for the version CMake gives the main module.
  if ! out=$(clang++ -std=c++20 -fsyntax-only -Wthread-safety \
    -Werror=thread-safety -DBOOST_JSON_NO_LIB -DBOOST_ASIO_NO_DEPRECATED \
    -DAD_VERSION='"0"' -I"$build/module_include/$module" "$file" 2>&1); then
    printf '%s\nthread_safety: FAILED %s\n' "$out" "$file"
    return 1
  fi
  [[ -z $out ]] || printf '%s\n' "$out"
}
export -f check
export build

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if (($#)); then
  files=$(printf '%s\n' "$@")
else
  files=$(find src -name '*.cc' | sort)
fi
xargs -P 2 -n 1 bash -c 'check "$1"' _ <<<"$files" | tee "$log" || true
status=0
grep -q '^thread_safety: FAILED ' "$log" && status=1
if ((status)); then
  echo "thread_safety: failed" >&2
  exit 1
fi
echo "thread_safety: $(wc -l <<<"$files") files checked"
