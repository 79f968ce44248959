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
# Settings from the environment: VSFTPD_SSL_REUSE=YES makes data connections
# resume the control connection's TLS session (vsftpd's own default);
# VSFTPD_PASV_ADDRESS sets the address passive replies name (127.0.0.1); with
# VSFTPD_LOG=YES vsftpd logs its TLS and protocol lines to DIR/vsftpd.log.
# No system service, account database or system certificate is used or
# touched. vsftpd runs unprivileged (run_as_launching_user): as the invoking
# user, or, when that is root, as the user "tavmo-ftp" (made by this script
# when missing, without a home or a shell), to whom ROOT/pub is handed.
# When vsftpd cannot be started, start writes the reason to DIR/skip and
# exits 0: callers skip with that reason.
set -uo pipefail

peer_name=vsftpd-private
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/vsftpd.pid"
  rm -f "$dir/port" "$dir/user" "$dir/cert.pem" "$dir/key.pem" "$dir/vsftpd.conf" "$dir/vsftpd.log" \
    "$dir/vsftpd.out"
  rm -rf "$dir/empty"
}

peer_main "$@"

vsftpd=$(peer_program vsftpd)
[ -z "$vsftpd" ] && skip "vsftpd not installed (scripts/deps.sh installs it)"
command -v openssl >/dev/null || skip "openssl not installed"

peer_unprivileged tavmo-ftp

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1 || skip "openssl could not make a certificate"
mkdir -p "$root/pub" "$dir/empty"
chmod 755 "$dir"
if [ "$(id -u)" -eq 0 ]; then
  : >"$dir/vsftpd.log"
  chown "$user" "$dir/key.pem" "$dir/cert.pem" "$dir/vsftpd.log"
  chown -R "$user" "$root/pub"
fi

started=""
for _ in 1 2 3 4 5; do
  port=$(peer_free_port)
  pasv=$((port + 1))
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
pasv_address=${VSFTPD_PASV_ADDRESS:-127.0.0.1}
pasv_min_port=$pasv
pasv_max_port=$((pasv + 40))
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=${VSFTPD_SSL_REUSE:-NO}
ssl_ciphers=HIGH
rsa_cert_file=$dir/cert.pem
rsa_private_key_file=$dir/key.pem
xferlog_enable=${VSFTPD_LOG:-NO}
xferlog_std_format=NO
log_ftp_protocol=${VSFTPD_LOG:-NO}
debug_ssl=${VSFTPD_LOG:-NO}
vsftpd_log_file=$dir/vsftpd.log
dirmessage_enable=NO
use_localtime=NO
max_clients=64
max_per_ip=64
CONF
  [ "$(id -u)" -eq 0 ] && chown "$user" "$dir/vsftpd.conf"
  "${as[@]}" "$vsftpd" "$dir/vsftpd.conf" >"$dir/vsftpd.out" 2>&1 &
  echo $! >"$dir/vsftpd.pid"
  if peer_wait_port "$port" "$(cat "$dir/vsftpd.pid")"; then
    started=yes
    break
  fi
  peer_stop_pid "$dir/vsftpd.pid"
done
if [ -z "$started" ]; then
  skip "vsftpd did not start; see $dir/vsftpd.out"
fi
echo "$port" >"$dir/port"
echo "anonymous" >"$dir/user"
echo "vsftpd-private: serving $root (uploads in pub) over FTPS on 127.0.0.1:$port as $user" >&2
