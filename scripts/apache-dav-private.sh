#!/usr/bin/env bash
# Starts or stops a private Apache 2.4 serving a folder over WebDAV
# (mod_dav with mod_dav_fs), the reference of the WebDAV benchmarks:
#   apache-dav-private.sh start DIR ROOT [USER PASSWORD]
#                                  configuration, lock database, logs and
#                                  pid under DIR, ROOT served at "/dav/" on
#                                  a free loopback port; writes DIR/url
#                                  ("http://127.0.0.1:port/dav/"); with USER
#                                  and PASSWORD every request needs Basic
#                                  authentication as that account
#   apache-dav-private.sh stop DIR    stops the server started in DIR
# No system service and no system configuration is used. Run by root, the
# workers run as www-data (which gets ROOT and DIR); otherwise as the
# caller. When the server cannot be started, start writes the reason to
# DIR/skip and exits 0.
set -uo pipefail

peer_name=apache-dav-private
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/pid"
  rm -f "$dir/url"
}

peer_main "$@"
auth_user=${4:-}
auth_pass=${5:-}

httpd=$(peer_program apache2)
mods=/usr/lib/apache2/modules
if [ -z "$httpd" ] || [ ! -f "$mods/mod_dav_fs.so" ]; then
  skip "Apache with mod_dav_fs not installed (scripts/deps.sh installs apache2-bin)"
fi

access="Require all granted"
if [ -n "$auth_user" ]; then
  hash=$(printf '%s' "$auth_pass" | openssl passwd -apr1 -stdin 2>/dev/null) ||
    skip "openssl could not hash the password for the htpasswd file"
  printf '%s:%s\n' "$auth_user" "$hash" >"$dir/htpasswd"
  chmod 600 "$dir/htpasswd"
  access="AuthType Basic
  AuthName dav
  AuthBasicProvider file
  AuthUserFile \"$dir/htpasswd\"
  Require valid-user"
fi

run_as=""
if [ "$(id -u)" -eq 0 ]; then
  run_as="User www-data
Group www-data"
  chown -R www-data:www-data "$root" "$dir"
fi

# A port free when it was chosen may be taken before apache2 binds it: the
# start is made again on another, up to five times.
for attempt in 1 2 3 4 5; do
port=$(peer_free_port)
cat >"$dir/httpd.conf" <<EOF
ServerRoot "$dir"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$dir/pid"
ErrorLog "$dir/error.log"
LogLevel warn
$run_as
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule authz_user_module $mods/mod_authz_user.so
LoadModule authn_core_module $mods/mod_authn_core.so
LoadModule authn_file_module $mods/mod_authn_file.so
LoadModule auth_basic_module $mods/mod_auth_basic.so
LoadModule mime_module $mods/mod_mime.so
LoadModule alias_module $mods/mod_alias.so
LoadModule dav_module $mods/mod_dav.so
LoadModule dav_fs_module $mods/mod_dav_fs.so
TypesConfig /dev/null
StartServers 2
ServerLimit 16
ThreadsPerChild 25
MaxRequestWorkers 400
EnableSendfile On
EnableMMAP On
KeepAlive On
MaxKeepAliveRequests 0
DavLockDB "$dir/davlock"
LimitXMLRequestBody 1048576
Alias /dav "$root"
<Directory "$root">
  Dav On
  $access
  Options None
  AllowOverride None
</Directory>
EOF

if [ "$(id -u)" -eq 0 ] && [ -f "$dir/htpasswd" ]; then chown www-data:www-data "$dir/htpasswd"; fi
if ! "$httpd" -f "$dir/httpd.conf" -k start >"$dir/start.log" 2>&1; then
  [ "$attempt" -lt 5 ] && peer_port_taken "$dir/start.log" "$dir/error.log" && continue
  skip "apache2 did not start; see $dir/start.log"
fi
for _ in $(seq 1 100); do
  if [ -s "$dir/pid" ] && peer_owns_port "$port" "$(cat "$dir/pid")" &&
    curl -s -o /dev/null "http://127.0.0.1:$port/dav/" 2>/dev/null; then
    echo "http://127.0.0.1:$port/dav/" >"$dir/url"
    exit 0
  fi
  sleep 0.1
done
peer_stop
peer_port_taken "$dir/error.log" || break
done
skip "apache2 did not answer on port $port; see $dir/error.log"
