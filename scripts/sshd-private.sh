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
# No system service or system key is used or touched. sshd runs
# unprivileged: as the invoking user, or, when that is root, as the user
# "tavmo-sshd" (made by this script when missing, without a home or a
# shell); then ROOT is handed to that user so that uploads can land. When
# sshd cannot be started, start writes the reason to DIR/skip and exits 0:
# callers skip with that reason.
set -uo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start DIR ROOT | stop DIR" >&2
  exit 2
fi

skip() {
  echo "$*" >"$dir/skip"
  echo "sshd-private: $*" >&2
  exit 0
}

stop() {
  if [ -f "$dir/sshd.pid" ]; then
    pid=$(cat "$dir/sshd.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
    fi
  fi
  rm -f "$dir/sshd.pid" "$dir/port" "$dir/user" "$dir/client_key" "$dir/client_key.pub" "$dir/host_key" \
    "$dir/host_key.pub" "$dir/authorized_keys" "$dir/sshd_config" "$dir/sshd.log"
}

case "$cmd" in
stop)
  stop
  exit 0
  ;;
start) ;;
*)
  echo "usage: $0 start DIR ROOT | stop DIR" >&2
  exit 2
  ;;
esac

root=${3:-}
if [ -z "$root" ] || [ ! -d "$root" ]; then
  echo "usage: $0 start DIR ROOT (ROOT must be a folder)" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
root=$(cd "$root" && pwd)
rm -f "$dir/skip"
stop

sshd=$(command -v sshd || true)
[ -z "$sshd" ] && [ -x /usr/sbin/sshd ] && sshd=/usr/sbin/sshd
keygen=$(command -v ssh-keygen || true)
if [ -z "$sshd" ] || [ -z "$keygen" ]; then
  skip "sshd not installed (scripts/deps.sh installs openssh-server)"
fi

as=()
if [ "$(id -u)" -eq 0 ]; then
  user=tavmo-sshd
  # The account's password field is "*": without PAM sshd turns away
  # accounts whose field marks them locked ("!").
  if ! id -u "$user" >/dev/null 2>&1 &&
    ! useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin -p '*' "$user" 2>/dev/null; then
    skip "running as root and no unprivileged user to run sshd as (useradd $user failed)"
  fi
  if command -v setpriv >/dev/null; then
    as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --)
  elif command -v runuser >/dev/null; then
    as=(runuser -u "$user" --)
  else
    skip "running as root and neither setpriv nor runuser is there to drop to $user"
  fi
else
  user=$(id -un)
fi

"$keygen" -q -t ed25519 -N "" -f "$dir/host_key" </dev/null >/dev/null 2>&1 || skip "ssh-keygen failed"
"$keygen" -q -t ed25519 -N "" -f "$dir/client_key" </dev/null >/dev/null 2>&1 || skip "ssh-keygen failed"
cp "$dir/client_key.pub" "$dir/authorized_keys"
if [ "$(id -u)" -eq 0 ]; then
  chown "$user" "$dir/host_key" "$dir/authorized_keys" "$root"
  chmod 755 "$dir"
fi

started=""
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then continue; fi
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
ForceCommand internal-sftp -d $root
CONF
  [ "$(id -u)" -eq 0 ] && chown "$user" "$dir/sshd_config" && touch "$dir/sshd.log" && chown "$user" "$dir/sshd.log"
  [ "$(id -u)" -eq 0 ] && touch "$dir/sshd.pid" && chown "$user" "$dir/sshd.pid"
  "${as[@]}" "$sshd" -f "$dir/sshd_config" -E "$dir/sshd.log" >/dev/null 2>&1
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      started=yes
      break
    fi
    sleep 0.05
  done
  [ -n "$started" ] && break
  stop
done
if [ -z "$started" ]; then
  skip "sshd did not start; see $dir/sshd.log"
fi
echo "$port" >"$dir/port"
echo "$user" >"$dir/user"
echo "sshd-private: serving $root over SFTP on 127.0.0.1:$port as $user" >&2
