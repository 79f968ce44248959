#!/usr/bin/env bash
# Starts or stops the test DNS server (tests/support/dnspeer.py):
#   dns-peer-private.sh start DIR   on 127.0.0.1 and a free port, UDP and
#                                   TCP; answers from DIR/zone (rewritten by
#                                   the test at will), writes DIR/port and
#                                   one JSON line per question in DIR/log
#   dns-peer-private.sh stop DIR    stops what start started in DIR
# When it cannot start, start writes the reason to DIR/skip and exits 0:
# callers skip with that reason.
set -uo pipefail

peer_name=dns-peer
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/peer.pid"
  rm -f "$dir/port" "$dir/peer.out"
}

peer_dir_main "$@"

python=/usr/bin/python3
[ -x "$python" ] || skip "Debian's /usr/bin/python3 is not installed"
peer="$(cd "$(dirname "$0")/.." && pwd)/tests/support/dnspeer.py"
[ -f "$peer" ] || skip "tests/support/dnspeer.py is missing"

: >"$dir/log"
touch "$dir/zone"
peer_listen "the test DNS server" "$dir/peer.pid" "$dir/peer.out" "$python" -B "$peer" @PORT@ "$dir"
echo "$port" >"$dir/port"
echo "$peer_name: DNS on 127.0.0.1:$port (udp and tcp), zone $dir/zone, log in $dir/log" >&2
