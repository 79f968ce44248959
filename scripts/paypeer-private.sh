#!/usr/bin/env bash
# Starts or stops the test card-payment provider (tests/paypeer/pay_peer.py):
#   paypeer-private.sh start DIR   plain HTTP on 127.0.0.1 and a free port;
#                                  writes DIR/port, takes the API key in
#                                  DIR/secret (PAYPEER_SECRET, default
#                                  "sk_test") and signs events with
#                                  DIR/webhook_secret (PAYPEER_WEBHOOK_SECRET,
#                                  default "whsec"), posting them to the
#                                  address a test writes to DIR/webhook_url;
#                                  one JSON line per request in DIR/log
#   paypeer-private.sh stop DIR    stops what start started in DIR
# When it cannot start, start writes the reason to DIR/skip and exits 0:
# callers skip with that reason.
set -uo pipefail

peer_name=paypeer
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/peer.pid"
  rm -f "$dir/port" "$dir/peer.out" "$dir/freeze"
}

peer_dir_main "$@"

# Debian's python3 (the peer needs only its standard library).
python=/usr/bin/python3
[ -x "$python" ] || skip "Debian's /usr/bin/python3 is not installed"
peer="$(cd "$(dirname "$0")/.." && pwd)/tests/paypeer/pay_peer.py"
[ -f "$peer" ] || skip "tests/paypeer/pay_peer.py is missing"

printf '%s\n' "${PAYPEER_SECRET:-sk_test}" >"$dir/secret"
printf '%s\n' "${PAYPEER_WEBHOOK_SECRET:-whsec}" >"$dir/webhook_secret"
: >"$dir/log"
peer_listen "the test payment provider" "$dir/peer.pid" "$dir/peer.out" "$python" "$peer" @PORT@ "$dir"
echo "$port" >"$dir/port"
echo "$peer_name: payment provider on http://127.0.0.1:$port, log in $dir/log" >&2
