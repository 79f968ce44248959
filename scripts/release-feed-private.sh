#!/usr/bin/env bash
# Starts or stops the test release feed (tests/releasefeed/release_feed.py):
#   release-feed-private.sh start DIR   HTTPS on 127.0.0.1 and a free port
#                                       under a throw-away CA of its own
#                                       (DIR/ca.pem: trust it through
#                                       SSL_CERT_FILE); serves DIR/www,
#                                       writes DIR/port and one JSON line per
#                                       request in DIR/log
#   release-feed-private.sh stop DIR    stops what start started in DIR
# When it cannot start, start writes the reason to DIR/skip and exits 0:
# callers skip with that reason.
set -uo pipefail

peer_name=release-feed
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/peer.pid"
  rm -f "$dir/port" "$dir/peer.out"
}

peer_dir_main "$@"

# Debian's python3 (the peer needs only its standard library).
python=/usr/bin/python3
[ -x "$python" ] || skip "Debian's /usr/bin/python3 is not installed"
peer="$(cd "$(dirname "$0")/.." && pwd)/tests/releasefeed/release_feed.py"
[ -f "$peer" ] || skip "tests/releasefeed/release_feed.py is missing"
command -v openssl >/dev/null || skip "openssl is not installed (scripts/deps.sh installs it)"
peer_test_certs "$dir" "tavmo test release feed CA" server.key server.pem

mkdir -p "$dir/www"
: >"$dir/log"
peer_listen "the test release feed" "$dir/peer.pid" "$dir/peer.out" "$python" "$peer" @PORT@ "$dir"
echo "$port" >"$dir/port"
echo "$peer_name: release feed on https://localhost:$port, log in $dir/log" >&2
