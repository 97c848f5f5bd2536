#!/usr/bin/env bash
# Installs every system package the build, the tests, the fuzzers, the demo,
# the package script and the benchmarks need.
# Idempotent: when every package is there it changes nothing and needs no
# root, on any system with dpkg. It installs missing ones as root on Debian 12
# (bookworm) only, the system everything is tested on: the package names and
# versions below are its. Elsewhere it names what is missing and stops:
# install the build's needs by hand (README, "Install").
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
  parallel man-db strace libarchive-tools
  openssh-server rsync
  slurmctld slurmd slurm-client munge
)

missing=()
if command -v dpkg-query >/dev/null; then
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null |
      grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
else
  missing=("${packages[@]}")
fi
((${#missing[@]})) || exit 0

id= version= name="a system without /etc/os-release"
if [[ -r /etc/os-release ]]; then
  id=$(. /etc/os-release && echo "${ID:-}")
  version=$(. /etc/os-release && echo "${VERSION_ID:-}")
  name=$(. /etc/os-release && echo "${PRETTY_NAME:-$id $version}")
fi
if [[ $id != debian || $version != 12 ]]; then
  echo "install-deps: Debian 12 packages missing or not checkable here" \
    "(${missing[*]}); installs them on Debian 12 only, not $name." \
    "Install CMake >= 3.25, Ninja, pkg-config, a C++20 compiler, clang," \
    "Boost >= 1.81, libcurl, libzstd, OpenSSL and GoogleTest by hand (README, \"Install\")." >&2
  exit 1
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# The tests start sshd, munged, slurmctld and slurmd of their own on
# loopback: the packages must not leave system daemons running. Where no
# policy says so already, one that forbids starting services holds for the
# install.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
