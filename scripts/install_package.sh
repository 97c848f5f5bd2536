#!/usr/bin/env bash
# Builds the Debian package in build-package (CPack), installs it with apt
# (which brings the libraries it depends on), shows that man finds its
# manual page, and runs the demo against the installed program from PATH.
# Run as root; installs the build's packages first (scripts/install-deps.sh).
# Remove the package with `apt-get remove archive-downloader`.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "install_package: run as root (apt-get installs the package)" >&2
  exit 1
fi
bash scripts/install-deps.sh
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAD_BUILD_TESTS=OFF -DAD_BUILD_BENCH=OFF >/dev/null
cmake --build build-package --parallel "$(nproc)"
rm -f build-package/archive-downloader_*.deb
(cd build-package && cpack -G DEB >/dev/null)
deb=$(echo build-package/archive-downloader_*.deb)

echo "== $deb: $(stat -c %s "$deb") bytes"
dpkg-deb --show --showformat='Depends: ${Depends}\nInstalled-Size: ${Installed-Size} KiB\n' "$deb"
dpkg-deb --contents "$deb"

echo "== installing"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall "./$deb"
echo "== archive-downloader in PATH: $(command -v archive-downloader)"

# Minimal images tell dpkg to leave manual pages out (a path-exclude line in
# /etc/dpkg/dpkg.cfg.d/); then the page is in the package but not on disk.
if ! page=$(man -w archive-downloader 2>/dev/null); then
  echo "install_package: man does not find archive-downloader(1)" >&2
  grep -Hs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/* >&2 &&
    echo "install_package: dpkg leaves manual pages out (lines above);" \
      "remove those lines and run this script again" >&2
  exit 1
fi
echo "== man archive-downloader: $page"
MANWIDTH=80 man archive-downloader | sed -n 1,12p

echo "== demo with the installed program"
ARCHIVE_DOWNLOADER=archive-downloader bash scripts/demo.sh
