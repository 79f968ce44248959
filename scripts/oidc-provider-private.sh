#!/usr/bin/env bash
# Starts or stops the test OpenID provider (tests/support/oidc_provider.py,
# on Debian's python3-authlib and python3-flask) for the single sign-on
# tests and benchmarks:
#   oidc-provider-private.sh start DIR   on 127.0.0.1 and a free port; writes
#                                        DIR/port and DIR/issuer
#   oidc-provider-private.sh stop DIR    stops the provider started in DIR
# It runs with Debian's /usr/bin/python3 (the packages are installed for
# that interpreter), as the invoking user or, for root, as "tavmo-oidc".
# When it cannot start, start writes the reason to DIR/skip and exits 0.
set -uo pipefail

peer_name=oidc-provider-private
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/provider.pid"
  rm -f "$dir/port" "$dir/issuer" "$dir/provider.log"
}

peer_dir_main "$@"

py=/usr/bin/python3
[ -x "$py" ] || skip "Debian's /usr/bin/python3 is not installed"
"$py" -c 'import authlib, flask' 2>/dev/null ||
  skip "python3-authlib or python3-flask not installed (scripts/deps.sh installs them)"
script="$(cd "$(dirname "$0")/.." && pwd)/tests/support/oidc_provider.py"
[ -r "$script" ] || skip "$script is missing"

peer_unprivileged tavmo-oidc
chmod 755 "$dir"
# Its keys are made at start: give it up to 30 s on a busy machine. A port
# free when it was chosen may be taken before the provider binds it: the
# start is made again on another, up to five times.
up=""
for attempt in 1 2 3 4 5; do
  port=$(peer_free_port)
  "${as[@]}" "$py" "$script" --port "$port" >"$dir/provider.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/provider.pid"
  for _ in 1 2 3 4 5 6; do
    if peer_wait_port "$port" "$pid"; then
      up=1
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
  done
  [ -n "$up" ] && break
  peer_stop_pid "$dir/provider.pid"
  peer_port_taken "$dir/provider.log" || break
done
if [ -z "$up" ]; then
  tail -5 "$dir/provider.log" >&2
  skip "the test OpenID provider did not answer on port $port"
fi
echo "$port" >"$dir/port"
echo "http://127.0.0.1:$port" >"$dir/issuer"
