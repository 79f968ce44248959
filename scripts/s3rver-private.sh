#!/usr/bin/env bash
# Starts or stops a private s3rver (the npm S3 server locked in tests/s3peer)
# on a free loopback port, its objects in DIR/data:
#   s3rver-private.sh start DIR BUCKET...  buckets made at start; writes
#                                          DIR/endpoint ("http://127.0.0.1:port")
#                                          and DIR/keys ("S3RVER S3RVER", the
#                                          peer's fixed test access key and secret)
#   s3rver-private.sh stop DIR             stops the server started in DIR
# The packages come from tests/s3peer (scripts/deps.sh runs npm ci there;
# this script does it when they are missing). Run by root, the server runs
# as an unprivileged system account. When it cannot be started, start
# writes the reason to DIR/skip and exits 0.
set -uo pipefail

peer_name=s3rver-private
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/pid"
  rm -f "$dir/endpoint" "$dir/keys"
  rm -rf "$dir/data"
}

peer_dir_main "$@"
shift 2
buckets=("$@")

node=$(peer_program node nodejs)
[ -n "$node" ] || skip "node is not installed (scripts/deps.sh installs nodejs)"
peer_dir=$(cd "$(dirname "$0")/../tests/s3peer" && pwd)
main="$peer_dir/node_modules/s3rver/bin/s3rver.js"
if [ ! -f "$main" ]; then
  command -v npm >/dev/null || skip "s3rver is not installed and npm is missing (scripts/deps.sh installs both)"
  (cd "$peer_dir" && npm ci --no-audit --no-fund --loglevel=error >"$dir/npm.log" 2>&1) ||
    skip "npm ci in tests/s3peer failed; see $dir/npm.log"
  [ -f "$main" ] || skip "npm ci in tests/s3peer gave no s3rver"
fi

peer_unprivileged tavmo-s3rver
mkdir -p "$dir/data"
[ -n "$as" ] && chown -R "$user" "$dir/data"
args=()
for b in "${buckets[@]}"; do args+=(--configure-bucket "$b"); done

# A port free when it was chosen may be taken before s3rver binds it: the
# start is made again on another, up to five times.
for attempt in 1 2 3 4 5; do
  port=$(peer_free_port)
  # Its continuation tokens are DES-encrypted: OpenSSL 3 has DES only in the
  # legacy provider.
  "${as[@]}" "$node" --openssl-legacy-provider "$main" -d "$dir/data" -a 127.0.0.1 -p "$port" -s --no-vhost-buckets \
    "${args[@]}" >"$dir/s3rver.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/pid"
  # node takes a few seconds to load s3rver on a busy machine.
  for _ in $(seq 1 300); do
    bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null && peer_owns_port "$port" "$pid" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -0 "$pid" 2>/dev/null; then
    cp "$dir/s3rver.log" "$dir/failed.log" 2>/dev/null
    peer_stop_pid "$dir/pid"
    [ "$attempt" -lt 5 ] && peer_port_taken "$dir/failed.log" && continue
    peer_stop
    skip "s3rver ended at start; see $dir/failed.log"
  fi
  if ! bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || ! peer_owns_port "$port" "$pid"; then
    peer_stop
    skip "s3rver did not listen on port $port within 30 s; see $dir/s3rver.log"
  fi
  break
done
echo "http://127.0.0.1:$port" >"$dir/endpoint"
echo "S3RVER S3RVER" >"$dir/keys"
