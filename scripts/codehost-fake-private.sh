#!/usr/bin/env bash
# Starts or stops the test code host (tests/codehost_fake.py):
#   codehost-fake-private.sh start DIR   on 127.0.0.1 and a free port;
#                                        writes DIR/port, and one JSON line
#                                        per request in DIR/log; serves the
#                                        repositories under DIR/repos and
#                                        the files under DIR/files
#   codehost-fake-private.sh stop DIR    stops what start started in DIR
# CODEHOST_NO_MAIN and CODEHOST_STATUS choose its other modes (see the
# fake's own text). When it cannot start, start writes the reason to
# DIR/skip and exits 0: callers skip with that reason.
set -uo pipefail

peer_name=codehost-fake
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/codehost.pid"
  rm -f "$dir/port" "$dir/codehost.out"
}

peer_dir_main "$@"

python=/usr/bin/python3
[ -x "$python" ] || skip "Debian's /usr/bin/python3 is not installed"
fake="$(cd "$(dirname "$0")/.." && pwd)/tests/codehost_fake.py"
[ -f "$fake" ] || skip "tests/codehost_fake.py is missing"

mkdir -p "$dir/repos" "$dir/files"
: >"$dir/log"
peer_listen "the test code host" "$dir/codehost.pid" "$dir/codehost.out" "$python" "$fake" @PORT@ "$dir"
echo "$port" >"$dir/port"
echo "$peer_name: code host on 127.0.0.1:$port, log in $dir/log" >&2
