#!/usr/bin/env bash
# Installs the system packages, builds everything and runs every test, checks
# the locking with clang's thread-safety analysis, then runs the whole suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, then every
# fuzz target over its seeds and a fixed number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$(nproc)"
# One test more than cores: some cases wait on servers and time limits.
ctest --test-dir build --output-on-failure --parallel "$(($(nproc) + 1))"
bash scripts/thread_safety.sh build
bash scripts/sanitize.sh asan
bash scripts/fuzz.sh fixed
