#!/usr/bin/env bash
# Starts or stops a private Samba smbd that serves one folder as the share
# "files", for the tests and benchmarks of the SMB storage driver:
#   smbd-private.sh start DIR ROOT   config, state and log under DIR,
#                                    listening on 127.0.0.1 and a free port
#                                    only (smb ports), SMB2 or later and
#                                    NTLMv2 only; writes DIR/port, DIR/user,
#                                    DIR/password and DIR/share; failed and
#                                    accepted logons go to DIR/smbd.log
#   smbd-private.sh stop DIR         stops the server started in DIR
# smbd runs unprivileged: as the invoking user, or, when that is root, as
# the user "tavmo-smbd" (made by this script when missing, without a home
# or a shell), which is also the one account of the share (its password in
# the private passdb under DIR only); ROOT is handed to that user. No
# system service, configuration or account database is used or touched.
# When smbd cannot be started, start writes the reason to DIR/skip and
# exits 0: callers skip with that reason.
set -uo pipefail

peer_name=smbd-private
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/run/smbd.pid"
  rm -rf "$dir/run" "$dir/lock" "$dir/state" "$dir/cache" "$dir/private" "$dir/ncalrpc"
  rm -f "$dir/port" "$dir/user" "$dir/password" "$dir/share" "$dir/smb.conf" "$dir/smbd.log" "$dir/smbd.log.old"
}

peer_main "$@"

smbd=$(peer_program smbd)
pdbedit=$(peer_program pdbedit)
if [ -z "$smbd" ] || [ -z "$pdbedit" ]; then
  skip "smbd not installed (scripts/deps.sh installs samba)"
fi

peer_unprivileged tavmo-smbd '!'

password="tavmo-smb-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
mkdir -p "$dir/run" "$dir/lock" "$dir/state" "$dir/cache" "$dir/private" "$dir/ncalrpc"
chmod 700 "$dir/private"
if [ "$(id -u)" -eq 0 ]; then
  chown -R "$user" "$dir/run" "$dir/lock" "$dir/state" "$dir/cache" "$dir/private" "$dir/ncalrpc" "$root"
  chmod 755 "$dir"
fi

write_conf() {
  cat >"$dir/smb.conf" <<CONF
[global]
  workgroup = WORKGROUP
  server role = standalone server
  smb ports = $1
  interfaces = 127.0.0.1
  bind interfaces only = yes
  pid directory = $dir/run
  lock directory = $dir/lock
  state directory = $dir/state
  cache directory = $dir/cache
  private dir = $dir/private
  binddns dir = $dir/private
  ncalrpc dir = $dir/ncalrpc
  log file = $dir/smbd.log
  log level = 1 auth_audit:3
  max log size = 0
  passdb backend = tdbsam:$dir/private/passdb.tdb
  server min protocol = SMB2_02
  ntlm auth = ntlmv2-only
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  server services = smb
  usershare path =
  unix extensions = no
[files]
  path = $root
  read only = no
  valid users = $user
CONF
  [ "$(id -u)" -eq 0 ] && chown "$user" "$dir/smb.conf"
}

write_conf 445
printf '%s\n%s\n' "$password" "$password" | "${as[@]}" "$pdbedit" -s "$dir/smb.conf" -a -u "$user" -t >/dev/null 2>&1 ||
  skip "pdbedit could not add $user to the private passdb"

started=""
for _ in 1 2 3 4 5; do
  port=$(peer_free_port)
  write_conf "$port"
  touch "$dir/smbd.log"
  [ "$(id -u)" -eq 0 ] && chown "$user" "$dir/smbd.log"
  "${as[@]}" "$smbd" -D -s "$dir/smb.conf" </dev/null >/dev/null 2>&1
  if peer_wait_port "$port" "@$dir/run/smbd.pid"; then
    started=yes
    break
  fi
  peer_stop_pid "$dir/run/smbd.pid"
done
if [ -z "$started" ]; then
  skip "smbd did not start; see $dir/smbd.log"
fi
echo "$port" >"$dir/port"
echo "$user" >"$dir/user"
echo "files" >"$dir/share"
(umask 077 && echo "$password" >"$dir/password")
echo "smbd-private: serving $root as //127.0.0.1:$port/files for $user" >&2
