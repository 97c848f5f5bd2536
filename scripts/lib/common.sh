#!/usr/bin/env bash
# What the benchmarks and the load test share: their log lines, tool checks,
# the open-file limit, the build of the program, and nginx serving a
# directory over HTTPS on loopback (keep-alive, byte ranges, TLS session
# cache). Source it; it sets no shell options.
#
#   log MESSAGE...                 "== MESSAGE" on standard error
#   require_tools NAME TOOL...     exits 1 naming the first TOOL missing
#   raise_open_files [MAX]         soft open-file limit to the hard one, at
#                                  most MAX (no bound by default); sets
#                                  OPEN_FILES to it (call it in the shell
#                                  itself, not in $(...))
#   build_program BUILD_DIR JOBS   configures BUILD_DIR (RelWithDebInfo, no
#                                  tests or benchmarks) when it is new, builds
#                                  archive-downloader with JOBS jobs, and sets
#                                  AD_PROGRAM to its path
#   nginx_archive_start ROOT RUNDIR [WORKERS]   sets NGINX_BASE_URL and
#       NGINX_CA_FILE; RUNDIR holds the config, the certificates, the logs.
#   nginx_archive_stop RUNDIR
# Files under ROOT are served at the same path; a missing file is a 404.

_common_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

log() { printf '== %s\n' "$*" >&2; }

require_tools() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: missing tool: $tool" >&2; exit 1; }
  done
}

raise_open_files() {
  local want hard
  hard=$(ulimit -Hn)
  want=${1:-$hard}
  [[ $hard != unlimited && $want != unlimited && $hard -lt $want ]] && want=$hard
  ulimit -n "$want"
  OPEN_FILES=$want
}

build_program() {
  local dir=$1 jobs=$2
  if [[ ! -f $dir/build.ninja ]]; then
    log "configuring $dir"
    cmake -S "$(dirname "$_common_scripts")" -B "$dir" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAD_BUILD_TESTS=OFF \
      -DAD_BUILD_BENCH=OFF >/dev/null
  fi
  log "building archive-downloader in $dir"
  cmake --build "$dir" --parallel "$jobs" --target archive-downloader >/dev/null
  AD_PROGRAM=$dir/archive-downloader
}

nginx_archive_start() {
  local root run workers port
  root=$(cd "$1" && pwd)
  run=$(mkdir -p "$2" && cd "$2" && pwd)
  workers=${3:-1}
  bash "$_common_scripts/make_certs.sh" "$run"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$run/tmp"
  cat >"$run/nginx.conf" <<CONF
user root;
worker_processes $workers;
pid $run/nginx.pid;
error_log $run/error.log warn;
worker_rlimit_nofile 65536;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 90s;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $run/tmp/body;
  proxy_temp_path $run/tmp/proxy;
  fastcgi_temp_path $run/tmp/fastcgi;
  uwsgi_temp_path $run/tmp/uwsgi;
  scgi_temp_path $run/tmp/scgi;
  ssl_session_cache shared:SSL:16m;
  ssl_session_timeout 1h;
  server {
    listen 127.0.0.1:$port ssl backlog=4096;
    ssl_certificate $run/server.pem;
    ssl_certificate_key $run/server.key;
    root $root;
    location / { try_files \$uri =404; }
  }
}
CONF
  nginx -c "$run/nginx.conf" -e "$run/error.log"
  for _ in $(seq 100); do
    [[ -s $run/nginx.pid ]] && break
    sleep 0.05
  done
  [[ -s $run/nginx.pid ]] || { echo "nginx did not start:" >&2; cat "$run/error.log" >&2; return 1; }
  NGINX_BASE_URL="https://127.0.0.1:$port"
  NGINX_CA_FILE="$run/ca.pem"
}

nginx_archive_stop() {
  local run=$1 pid
  [[ -s $run/nginx.pid ]] || return 0
  pid=$(cat "$run/nginx.pid")
  kill -QUIT "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}
