#!/usr/bin/env bash
# Starts or stops the test language-model provider (tests/llmpeer/llm_peer.py):
#   llm-peer-private.sh start DIR   on 127.0.0.1 and a free port; writes
#                                   DIR/port and one JSON line per request
#                                   in DIR/log; plays DIR/script.json
#   llm-peer-private.sh stop DIR    stops what start started in DIR
# TLS=on makes it speak HTTPS with a certificate for localhost and 127.0.0.1
# signed by a throw-away CA of its own (DIR/ca.pem, made by openssl). When it
# cannot start, start writes the reason to DIR/skip and exits 0: callers
# skip with that reason.
set -uo pipefail

peer_name=llm-peer
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/peer.pid"
  rm -f "$dir/port" "$dir/peer.out"
}

peer_dir_main "$@"

# Debian's python3 (the peer needs only its standard library).
python=/usr/bin/python3
[ -x "$python" ] || skip "Debian's /usr/bin/python3 is not installed"
peer="$(cd "$(dirname "$0")/.." && pwd)/tests/llmpeer/llm_peer.py"
[ -f "$peer" ] || skip "tests/llmpeer/llm_peer.py is missing"

tls=${TLS:-off}
if [ "$tls" = on ]; then
  command -v openssl >/dev/null || skip "openssl is not installed (scripts/deps.sh installs it)"
  peer_test_certs "$dir" "tavmo test model provider CA" server.key server.pem
fi

: >"$dir/log"
[ -f "$dir/script.json" ] || echo '[]' >"$dir/script.json"
export TLS=$tls
peer_listen "the test model provider" "$dir/peer.pid" "$dir/peer.out" "$python" -B "$peer" @PORT@ "$dir"
echo "$port" >"$dir/port"
echo "$peer_name: model provider on 127.0.0.1:$port ($([ "$tls" = on ] && echo https || echo http)), log in $dir/log" >&2
