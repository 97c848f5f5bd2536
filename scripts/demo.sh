#!/usr/bin/env bash
# Installs, builds, serves the bundled demo archive over HTTPS on loopback
# and runs the program on it in every mode (xbrl through a stand-in link service),
# showing the events and the stored files.
#
# With ARCHIVE_DOWNLOADER set (a path, or a name looked up in PATH, e.g.
# ARCHIVE_DOWNLOADER=archive-downloader for the installed package) that
# program runs, and nothing is installed or built; the demo then needs
# python3, openssl and tar.
set -euo pipefail

bin=
if [[ -n ${ARCHIVE_DOWNLOADER:-} ]]; then
  bin=$(command -v "$ARCHIVE_DOWNLOADER") ||
    { echo "demo: no program $ARCHIVE_DOWNLOADER" >&2; exit 1; }
  [[ $bin == /* ]] || bin=$PWD/$bin
fi
cd "$(dirname "$0")/.."

if [[ -z $bin ]]; then
  bash scripts/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --parallel "$(nproc)" --target archive-downloader
  bin=build/archive-downloader
fi
echo "== program: $bin"

work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

bash scripts/make_certs.sh "$work"
coproc SERVER { exec python3 tests/https_server.py demo/archive \
  "$work/server.pem" "$work/server.key" "$work/requests.jsonl"; }
server=$SERVER_PID
read -r line <&"${SERVER[0]}"
port=${line##* }
base="https://127.0.0.1:$port"
echo "== demo archive served at $base"

export VELMARIK_SGML_BASE_URL=$base VELMARIK_TAR_BASE_URL=$base
export VELMARIK_EXTRA_CA_FILE=$work/ca.pem

echo "== sgml mode, plain files (the last filing is not in the archive)"
cat demo/sgml.jsonl
"$bin" sgml demo/sgml.jsonl "$work/out" 8 2 true none
find "$work/out" -type f | sort
cat "$work/out/2024-01-02/0000000000-24-000001.sgml"

echo "== range mode, tar batches of at most 1 MiB"
cat demo/range.jsonl
"$bin" range demo/range.jsonl "$work/tar" 8 2 true 1048576
tar -tvf "$work/tar/batch_000001.tar"
tar -xOf "$work/tar/batch_000001.tar"

echo "== metadata mode: the archive's first member by two byte ranges"
cat demo/submission.jsonl
"$bin" metadata demo/submission.jsonl "$work/meta" 8 2 true none
cat "$work/meta/2024-01-02/0000000000-24-000001/metadata.json"

echo "== submission mode: the whole archive split into its documents"
"$bin" submission demo/submission.jsonl "$work/sub" 8 2 true none
find "$work/sub" -type f | sort

echo "== xbrl mode: a download link from the (stand-in) link service, then the object"
# The service runs until its standard input closes: feed it from a FIFO
# that this script holds open. Its first line tells its port.
mkfifo "$work/links.in"
exec {links_out}< <(exec python3 tests/xbrl_service.py "$work/server.pem" \
  "$work/server.key" "$work/links.jsonl" <"$work/links.in")
links=$!
exec {hold}>"$work/links.in"
read -r line <&"$links_out"
answer=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' \
  "{\"success\":true,\"data\":{\"download_url\":\"$base/xbrl/0000000000-24-000001.json.zst\"}}")
export VELMARIK_XBRL_ENDPOINT="https://127.0.0.1:${line##* }/v3/get-s3-link?body=$answer"
VELMARIK_API_KEY=demo-key "$bin" xbrl demo/xbrl.jsonl "$work/xbrl" 8 2 true none
cat "$work/xbrl/2024-01-02/0000000000-24-000001.json"
exec {hold}>&-
wait "$links" 2>/dev/null || true
