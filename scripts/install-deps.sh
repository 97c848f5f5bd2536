#!/usr/bin/env bash
# Installs every system package the build, the tests, the fuzzers, the demo,
# the package script and the benchmarks need.
# Idempotent; run as root on a fresh Debian 12 machine.
#
# Supported: Debian 12 (bookworm) only, the system everything is tested on;
# the package names and versions below are its. Elsewhere the script stops:
# install the build's needs by hand (README, "Install").
set -euo pipefail

id= version= name="a system without /etc/os-release"
if [[ -r /etc/os-release ]]; then
  id=$(. /etc/os-release && echo "${ID:-}")
  version=$(. /etc/os-release && echo "${VERSION_ID:-}")
  name=$(. /etc/os-release && echo "${PRETTY_NAME:-$id $version}")
fi
if [[ $id != debian || $version != 12 ]]; then
  echo "install-deps: supports Debian 12 only, not $name." \
    "Install CMake >= 3.25, Ninja, pkg-config, a C++20 compiler, Boost >= 1.81," \
    "libcurl, libzstd, OpenSSL and GoogleTest by hand (README, \"Install\")." >&2
  exit 1
fi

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
  parallel man-db strace libarchive-tools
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
