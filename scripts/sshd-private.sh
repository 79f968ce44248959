#!/usr/bin/env bash
# Starts or stops a private OpenSSH sshd that serves one folder over SFTP
# (internal-sftp), for the benchmarks and tests that compare against it:
#   sshd-private.sh start DIR ROOT   config, host key and client key under
#                                    DIR, listening on 127.0.0.1 and a free
#                                    port only, every session forced into
#                                    internal-sftp starting in ROOT; writes
#                                    DIR/port, DIR/user and DIR/client_key
#                                    (the private key that signs in)
#   sshd-private.sh stop DIR         stops the server started in DIR
# SSHD_LOG_LEVEL sets sshd's LogLevel (INFO unless given); sshd.log in DIR
# holds its log. No system service or system key is used or touched. sshd runs
# unprivileged: as the invoking user, or, when that is root, as the user
# "tavmo-sshd" (made by this script when missing, without a home or a
# shell); then ROOT is handed to that user so that uploads can land. When
# sshd cannot be started, start writes the reason to DIR/skip and exits 0:
# callers skip with that reason.
set -uo pipefail

peer_name=sshd-private
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/sshd.pid"
  rm -f "$dir/port" "$dir/user" "$dir/client_key" "$dir/client_key.pub" "$dir/host_key" "$dir/host_key.pub" \
    "$dir/authorized_keys" "$dir/sshd_config" "$dir/sshd.log"
}

peer_main "$@"

sshd=$(peer_program sshd)
keygen=$(peer_program ssh-keygen)
if [ -z "$sshd" ] || [ -z "$keygen" ]; then
  skip "sshd not installed (scripts/deps.sh installs openssh-server)"
fi

# The account's password field is "*": without PAM sshd turns away
# accounts whose field marks them locked ("!").
peer_unprivileged tavmo-sshd '*'

"$keygen" -q -t ed25519 -N "" -f "$dir/host_key" </dev/null >/dev/null 2>&1 || skip "ssh-keygen failed"
"$keygen" -q -t ed25519 -N "" -f "$dir/client_key" </dev/null >/dev/null 2>&1 || skip "ssh-keygen failed"
cp "$dir/client_key.pub" "$dir/authorized_keys"
if [ "$(id -u)" -eq 0 ]; then
  chown "$user" "$dir/host_key" "$dir/authorized_keys" "$root"
  chmod 755 "$dir"
fi

started=""
for _ in 1 2 3 4 5; do
  port=$(peer_free_port)
  cat >"$dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin no
AllowUsers $user
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
Subsystem sftp internal-sftp
LogLevel ${SSHD_LOG_LEVEL:-INFO}
ForceCommand internal-sftp -d $root
CONF
  [ "$(id -u)" -eq 0 ] && chown "$user" "$dir/sshd_config" && touch "$dir/sshd.log" && chown "$user" "$dir/sshd.log"
  [ "$(id -u)" -eq 0 ] && touch "$dir/sshd.pid" && chown "$user" "$dir/sshd.pid"
  "${as[@]}" "$sshd" -f "$dir/sshd_config" -E "$dir/sshd.log" >/dev/null 2>&1
  if peer_wait_port "$port" "@$dir/sshd.pid"; then
    started=yes
    break
  fi
  peer_stop_pid "$dir/sshd.pid"
done
if [ -z "$started" ]; then
  skip "sshd did not start; see $dir/sshd.log"
fi
echo "$port" >"$dir/port"
echo "$user" >"$dir/user"
echo "sshd-private: serving $root over SFTP on 127.0.0.1:$port as $user" >&2
