#!/usr/bin/env bash
# Starts or stops a private nginx that signs people in with HTTP basic
# authentication (auth_request to a second, internal server) and passes
# requests to one local server with the identity headers of the
# proxy-header sign-in, connecting from 127.0.0.3:
#   nginx-auth-private.sh start DIR PORT   DIR/users holds "name:password:roles"
#                                          lines (roles comma-separated);
#                                          listens on 127.0.0.1 and a free
#                                          port, passes to 127.0.0.1:PORT
#   nginx-auth-private.sh stop DIR         stops it and removes what start made
# Every identity header a client sends is replaced (X-Auth-User and
# X-Auth-Roles by what the sign-in found; X-Auth-Email and X-Auth-Name
# dropped). start writes DIR/port; when nginx cannot start it writes the
# reason to DIR/skip and exits 0.
set -uo pipefail

peer_name=nginx-auth-private
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/nginx.pid"
  rm -rf "$dir/temp"
  rm -f "$dir/port" "$dir/nginx.conf" "$dir/error.log" "$dir/htpasswd"
}

[ "${1:-}" = start ] && [ $# -ne 3 ] && { echo "usage: $0 start DIR PORT | stop DIR" >&2; exit 2; }
peer_dir_main "${1:-}" "${2:-}"
upstream=$3
case "$upstream" in '' | *[!0-9]*) echo "nginx-auth-private: not a port: $upstream" >&2; exit 2 ;; esac

nginx=$(peer_program nginx)
[ -z "$nginx" ] && skip "nginx not installed (scripts/deps.sh installs nginx-light)"
"$nginx" -V 2>&1 | grep -q -- --with-http_auth_request_module || skip "this nginx has no auth_request module"
command -v openssl >/dev/null || skip "openssl is not installed"
[ -f "$dir/users" ] || skip "no $dir/users file"

: >"$dir/htpasswd"
roles_map=""
while IFS=: read -r name password roles; do
  [ -z "$name" ] && continue
  echo "$name:$(openssl passwd -apr1 "$password")" >>"$dir/htpasswd"
  roles_map+="    \"$name\" \"$roles\";"$'\n'
done <"$dir/users"

mkdir -p "$dir/temp/empty"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user nobody nogroup;"
# A port free when it was chosen may be taken before nginx binds it: the
# start is made again on other ports, up to five times.
for attempt in 1 2 3 4 5; do
port=$(peer_free_port)
auth_port=$(peer_free_port)
cat >"$dir/nginx.conf" <<EOF
daemon on;
worker_processes 1;
$user_line
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  map \$remote_user \$tavmo_roles {
    default "";
$roles_map  }
  # The sign-in: basic authentication, the name and roles in the answer.
  server {
    listen 127.0.0.1:$auth_port;
    root $dir/temp/empty;
    # return runs before the access phase: answer from a named location.
    location / {
      auth_basic "tavmo";
      auth_basic_user_file $dir/htpasswd;
      try_files /none @signed_in;
    }
    location @signed_in {
      add_header X-User \$remote_user always;
      add_header X-Roles \$tavmo_roles always;
      return 204;
    }
  }
  server {
    listen 127.0.0.1:$port;
    location = /_auth {
      internal;
      proxy_pass http://127.0.0.1:$auth_port/;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
    }
    location / {
      auth_request /_auth;
      auth_request_set \$auth_user \$upstream_http_x_user;
      auth_request_set \$auth_roles \$upstream_http_x_roles;
      proxy_pass http://127.0.0.1:$upstream;
      proxy_bind 127.0.0.3;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Auth-User \$auth_user;
      proxy_set_header X-Auth-Roles \$auth_roles;
      proxy_set_header X-Auth-Email "";
      proxy_set_header X-Auth-Name "";
      proxy_set_header Authorization "";
    }
  }
}
EOF
[ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$dir/temp" && chmod 755 "$dir" && chmod 644 "$dir/htpasswd"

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
echo "nginx-auth-private: listening on 127.0.0.1:$port, signs in and passes to 127.0.0.1:$upstream from 127.0.0.3" >&2
