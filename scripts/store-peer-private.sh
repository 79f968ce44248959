#!/usr/bin/env bash
# Starts or stops the test app store (tests/support/store_peer.py):
#   store-peer-private.sh start DIR   on 127.0.0.1 and a free port, HTTPS
#                                     with a certificate for localhost and
#                                     127.0.0.1 signed by a throw-away CA of
#                                     its own (DIR/ca.pem; DIR/bundle.pem is
#                                     that CA and the system's roots, for
#                                     SSL_CERT_FILE); writes DIR/port and one
#                                     JSON line per store request in DIR/log
#   store-peer-private.sh stop DIR    stops what start started in DIR
# TLS=off makes it speak plain HTTP instead. When it cannot start, start
# writes the reason to DIR/skip and exits 0: callers skip with that reason.
set -uo pipefail

peer_name=store-peer
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/peer.pid"
  rm -f "$dir/port" "$dir/peer.out"
}

peer_dir_main "$@"

# Debian's python3 with python3-cryptography (scripts/deps.sh installs it).
python=/usr/bin/python3
[ -x "$python" ] || skip "Debian's /usr/bin/python3 is not installed"
"$python" -c 'from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey' 2>/dev/null ||
  skip "python3-cryptography with Ed25519 is not installed (scripts/deps.sh installs it)"
peer="$(cd "$(dirname "$0")/.." && pwd)/tests/support/store_peer.py"
[ -f "$peer" ] || skip "tests/support/store_peer.py is missing"

tls=${TLS:-on}
if [ "$tls" != off ]; then
  command -v openssl >/dev/null || skip "openssl is not installed (scripts/deps.sh installs it)"
  peer_test_certs "$dir" "tavmo test app store CA" server.key server.pem
  cat "$dir/ca.pem" >"$dir/bundle.pem"
  [ -f /etc/ssl/certs/ca-certificates.crt ] && cat /etc/ssl/certs/ca-certificates.crt >>"$dir/bundle.pem"
fi

: >"$dir/log"
export TLS=$tls
peer_listen "the test app store" "$dir/peer.pid" "$dir/peer.out" "$python" -B "$peer" @PORT@ "$dir"
echo "$port" >"$dir/port"
echo "$peer_name: app store on 127.0.0.1:$port ($([ "$tls" != off ] && echo https || echo http)), log in $dir/log" >&2
