#!/usr/bin/env bash
# Starts or stops a private nginx that balances round robin over local
# servers, for the tests and benchmarks of several servers on one catalogue
# and of servers behind a TLS proxy:
#   nginx-private.sh start DIR [--tls] PORT...
#                                        its own config, logs and temporary
#                                        folders under DIR; listens on
#                                        127.0.0.1 and a free port only and
#                                        passes every request to the
#                                        127.0.0.1 PORTs in turn (bodies not
#                                        buffered; only a request that may be
#                                        repeated goes to the next server when
#                                        its connection fails; WebSocket
#                                        upgrades passed on). With --tls it
#                                        speaks HTTPS with a certificate for
#                                        localhost and 127.0.0.1 signed by a
#                                        CA of its own (DIR/ca.pem) and tells
#                                        the servers "X-Forwarded-Proto: HTTPS";
#                                        with --http2 as well, it offers
#                                        HTTP/2 to its clients and writes the
#                                        protocol and status of every
#                                        request to DIR/access.log
#   nginx-private.sh stop DIR            stops the nginx started in DIR and
#                                        removes what start made there
# start writes DIR/port. No system service or configuration is used or
# touched; nginx runs as the invoking user (as root, its workers run as
# "nobody"). When nginx cannot be started, start writes the reason to
# DIR/skip and exits 0: callers skip with that reason.
set -uo pipefail

peer_name=nginx-private
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/nginx.pid"
  rm -rf "$dir/temp"
  rm -f "$dir/port" "$dir/nginx.conf" "$dir/error.log" "$dir/access.log" "$dir/ca.pem" "$dir/server.key" \
    "$dir/server.pem"
}

usage() {
  echo "usage: $0 start DIR [--tls [--http2]] PORT... | stop DIR" >&2
  exit 2
}
[ "${1:-}" = start ] && [ $# -lt 3 ] && usage
peer_dir_main "${1:-}" "${2:-}"
shift 2
tls=0
http2=0
if [ "${1:-}" = --tls ]; then
  tls=1
  shift
  if [ "${1:-}" = --http2 ]; then
    http2=1
    shift
  fi
fi
[ $# -ge 1 ] || usage

for p in "$@"; do
  case "$p" in
  '' | *[!0-9]*) echo "nginx-private: not a port: $p" >&2; usage ;;
  esac
done

nginx=$(peer_program nginx)
[ -z "$nginx" ] && skip "nginx not installed (scripts/deps.sh installs nginx-light)"

mkdir -p "$dir/temp"
listen_opts=""
tls_lines=""
forwarded_proto=""
if [ "$tls" = 1 ]; then
  command -v openssl >/dev/null || skip "openssl is not installed"
  peer_test_certs "$dir" "nginx-private test CA" server.key server.pem
  listen_opts=" ssl"
  tls_lines="ssl_certificate $dir/server.pem; ssl_certificate_key $dir/server.key;"
  forwarded_proto="proxy_set_header X-Forwarded-Proto HTTPS;"
fi
access_log="access_log off;"
if [ "$http2" = 1 ]; then
  listen_opts=" ssl http2"
  access_log="log_format protocol '\$server_protocol \$status'; access_log $dir/access.log protocol;"
fi
upstreams=""
for p in "$@"; do upstreams+="    server 127.0.0.1:$p;"$'\n'; done
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user nobody nogroup;"
# A port free when it was chosen may be taken before nginx binds it: the
# start is made again on other ports, up to five times.
for attempt in 1 2 3 4 5; do
port=$(peer_free_port)
cat >"$dir/nginx.conf" <<EOF
daemon on;
worker_processes 2;
$user_line
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  $access_log
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  client_max_body_size 0;
  upstream servers {
$upstreams    keepalive 32;
  }
  # A WebSocket upgrade is passed on; other requests keep the upstream
  # connection alive.
  map \$http_upgrade \$upstream_connection {
    default upgrade;
    '' '';
  }
  server {
    listen 127.0.0.1:$port$listen_opts;
    $tls_lines
    location / {
      proxy_pass http://servers;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$upstream_connection;
      proxy_set_header Host \$http_host;
      proxy_set_header X-Forwarded-For \$remote_addr;
      $forwarded_proto
      proxy_request_buffering off;
      proxy_buffering off;
    }
  }
}
EOF
# Workers running as nobody must read and write what is theirs.
[ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$dir/temp" && chmod 755 "$dir"

: >"$dir/error.log"
if ! "$nginx" -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/error.log"; then
  [ "$attempt" -lt 5 ] && peer_port_taken "$dir/error.log" && continue
  skip "nginx did not start: $(tail -n 3 "$dir/error.log" | tr '\n' ' ')"
fi
for _ in $(seq 1 50); do
  [ -s "$dir/nginx.pid" ] && break
  sleep 0.1
done
pid=$(cat "$dir/nginx.pid" 2>/dev/null)
peer_wait_port "$port" "$pid" && break
peer_stop_pid "$dir/nginx.pid"
[ "$attempt" -lt 5 ] && peer_port_taken "$dir/error.log" && continue
skip "nginx did not listen on 127.0.0.1:$port: $(tail -n 3 "$dir/error.log" | tr '\n' ' ')"
done
echo "$port" >"$dir/port"
echo "nginx-private: listening on 127.0.0.1:$port, round robin over $*" >&2
