#!/usr/bin/env bash
# Serves a directory over HTTPS on loopback with nginx (keep-alive, byte
# ranges, TLS session cache), for the benchmarks and the load test.
#
# Source it, then:
#   nginx_archive_start ROOT RUNDIR [WORKERS]   sets NGINX_BASE_URL and
#       NGINX_CA_FILE; RUNDIR holds the config, the certificates, the logs.
#   nginx_archive_stop RUNDIR
# Files under ROOT are served at the same path; a missing file is a 404.

_nginx_archive_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

nginx_archive_start() {
  local root run workers port
  root=$(cd "$1" && pwd)
  run=$(mkdir -p "$2" && cd "$2" && pwd)
  workers=${3:-1}
  bash "$_nginx_archive_dir/make_certs.sh" "$run"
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
