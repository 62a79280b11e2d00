#!/usr/bin/env bash
# Serves a directory over HTTPS with nginx (Range requests, keep-alive) until
# killed. Usage: serve_https.sh DIR PORT CERT.pem KEY.pem [STATE_DIR]
# With BENCH_ACCESS_LOG set, each request is logged to that file (one line each).
set -euo pipefail
root=$(realpath "$1")
port=$2
cert=$(realpath "$3")
key=$(realpath "$4")
state=${5:-$(mktemp -d /tmp/ulvenor-nginx.XXXXXX)}
mkdir -p "$state"
cat >"$state/nginx.conf" <<CONF
user root;
worker_processes 2;
daemon off;
pid $state/nginx.pid;
error_log $state/error.log warn;
events { worker_connections 512; }
http {
  access_log ${BENCH_ACCESS_LOG:-off};
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  client_body_temp_path $state/body;
  proxy_temp_path $state/proxy;
  fastcgi_temp_path $state/fastcgi;
  uwsgi_temp_path $state/uwsgi;
  scgi_temp_path $state/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    listen [::1]:$port ssl;
    server_name localhost;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $root;
  }
}
CONF
exec nginx -c "$state/nginx.conf" -e "$state/error.log"
