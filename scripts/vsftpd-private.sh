#!/usr/bin/env bash
# Starts or stops a private vsftpd that serves one folder over FTP with
# explicit TLS, for the benchmarks that compare against it:
#   vsftpd-private.sh start DIR ROOT   config and a self-signed certificate
#                                      under DIR, listening on 127.0.0.1 and
#                                      a free port only (passive ports of
#                                      its own), anonymous sessions that
#                                      must use TLS for sign-in and data,
#                                      with ROOT/pub writable; writes
#                                      DIR/port and DIR/user
#   vsftpd-private.sh stop DIR         stops the server started in DIR
# No system service, account database or system certificate is used or
# touched. vsftpd runs unprivileged (run_as_launching_user): as the invoking
# user, or, when that is root, as the user "tavmo-ftp" (made by this script
# when missing, without a home or a shell), to whom ROOT/pub is handed.
# When vsftpd cannot be started, start writes the reason to DIR/skip and
# exits 0: callers skip with that reason.
set -uo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start DIR ROOT | stop DIR" >&2
  exit 2
fi

skip() {
  echo "$*" >"$dir/skip"
  echo "vsftpd-private: $*" >&2
  exit 0
}

stop() {
  if [ -f "$dir/vsftpd.pid" ]; then
    pid=$(cat "$dir/vsftpd.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
    fi
  fi
  rm -f "$dir/vsftpd.pid" "$dir/port" "$dir/user" "$dir/cert.pem" "$dir/key.pem" "$dir/vsftpd.conf" \
    "$dir/vsftpd.log" "$dir/vsftpd.out"
  rm -rf "$dir/empty"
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

vsftpd=$(command -v vsftpd || true)
[ -z "$vsftpd" ] && [ -x /usr/sbin/vsftpd ] && vsftpd=/usr/sbin/vsftpd
[ -z "$vsftpd" ] && skip "vsftpd not installed (scripts/deps.sh installs it)"
command -v openssl >/dev/null || skip "openssl not installed"

as=()
if [ "$(id -u)" -eq 0 ]; then
  user=tavmo-ftp
  if ! id -u "$user" >/dev/null 2>&1 &&
    ! useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" 2>/dev/null; then
    skip "running as root and no unprivileged user to run vsftpd as (useradd $user failed)"
  fi
  if command -v setpriv >/dev/null; then
    as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --)
  else
    skip "running as root and setpriv is not there to drop to $user"
  fi
else
  user=$(id -un)
fi

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1 || skip "openssl could not make a certificate"
mkdir -p "$root/pub" "$dir/empty"
chmod 755 "$dir"
if [ "$(id -u)" -eq 0 ]; then
  chown "$user" "$dir/key.pem" "$dir/cert.pem"
  chown -R "$user" "$root/pub"
fi

started=""
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  pasv=$((port + 1))
  if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then continue; fi
  cat >"$dir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
run_as_launching_user=YES
seccomp_sandbox=NO
secure_chroot_dir=$dir/empty
anonymous_enable=YES
local_enable=NO
no_anon_password=YES
anon_root=$root
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
pasv_enable=YES
port_enable=NO
pasv_address=127.0.0.1
pasv_min_port=$pasv
pasv_max_port=$((pasv + 40))
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$dir/cert.pem
rsa_private_key_file=$dir/key.pem
xferlog_enable=NO
dirmessage_enable=NO
use_localtime=NO
max_clients=64
max_per_ip=64
CONF
  [ "$(id -u)" -eq 0 ] && chown "$user" "$dir/vsftpd.conf"
  "${as[@]}" "$vsftpd" "$dir/vsftpd.conf" >"$dir/vsftpd.out" 2>&1 &
  echo $! >"$dir/vsftpd.pid"
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      started=yes
      break
    fi
    kill -0 "$(cat "$dir/vsftpd.pid")" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$started" ] && break
  stop
done
if [ -z "$started" ]; then
  skip "vsftpd did not start; see $dir/vsftpd.out"
fi
echo "$port" >"$dir/port"
echo "anonymous" >"$dir/user"
echo "vsftpd-private: serving $root (uploads in pub) over FTPS on 127.0.0.1:$port as $user" >&2
