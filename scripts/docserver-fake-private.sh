#!/usr/bin/env bash
# Starts or stops the test document server (tests/docserver_fake.py):
#   docserver-fake-private.sh start DIR   on 127.0.0.1 and a free port;
#                                         writes DIR/port, and one JSON
#                                         line per request in DIR/log
#   docserver-fake-private.sh stop DIR    stops what start started in DIR
# JWT=on (the default) with JWT_SECRET makes it refuse unsigned requests,
# JWT=off takes them; DOCSERVER_SAVED, DOCSERVER_DELAY, DOCSERVER_REDIRECT_URL,
# CONVERT_ERROR, CONVERT_HTTP, CONVERT_DELAY, HEALTHCHECK (with
# HEALTHCHECK_REDIRECT_URL, HEALTHCHECK_STALL) and
# DOCSERVER_PUBLIC_URL choose its other modes (see the fake's own text).
# GET /healthz answers 200 once it is up. When it cannot start, start
# writes the reason to DIR/skip and exits 0: callers skip with that reason.
set -uo pipefail

peer_name=docserver-fake
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/docserver.pid"
  rm -f "$dir/port" "$dir/docserver.out"
}

peer_dir_main "$@"

# Debian's python3, where python3-jwt lives, before any other on PATH.
python=/usr/bin/python3
[ -x "$python" ] || skip "Debian's /usr/bin/python3 is not installed"
"$python" -c 'import jwt' 2>/dev/null || skip "python3-jwt not installed (scripts/deps.sh installs it)"
fake="$(cd "$(dirname "$0")/.." && pwd)/tests/docserver_fake.py"
[ -f "$fake" ] || skip "tests/docserver_fake.py is missing"
if [ "${JWT:-on}" != "off" ] && [ -z "${JWT_SECRET:-}" ]; then
  echo "$peer_name: JWT=on needs JWT_SECRET" >&2
  exit 2
fi

: >"$dir/log"
peer_listen "the test document server" "$dir/docserver.pid" "$dir/docserver.out" "$python" "$fake" @PORT@ "$dir/log"
echo "$port" >"$dir/port"
echo "$peer_name: document server on 127.0.0.1:$port, log in $dir/log" >&2
