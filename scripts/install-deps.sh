#!/usr/bin/env bash
# Installs every system package the build, the tests, the fuzzers, the demo
# and the benchmarks need.
# Idempotent; run as root on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev
  libcurl4-openssl-dev
  libzstd-dev zstd
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates openssl
  python3 tar
  clang-format
  clang libclang-rt-14-dev
  nginx-light aria2 gnuplot-nox time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
