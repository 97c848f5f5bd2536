#!/usr/bin/env bash
# Checks that every C and C++ source of src/, tests/, bench/ and cmake/ is as
# clang-format (the repository's .clang-format) would write it; names the
# files that are not. `clang-format -i FILE` formats one.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(find src tests bench cmake -type f \
  \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) | sort)
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "check_format: files above differ from clang-format's output" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files formatted"
