#!/usr/bin/env bash
# Fails when a header outside the HTTP and WebSocket layers includes Boost
# or libcurl: those stay behind small interfaces so the build stays fast.
set -euo pipefail
cd "$(dirname "$0")/.."
hits=$(grep -rnE '#\s*include\s*[<"](boost/|curl/)' --include='*.h' --include='*.hpp' src \
  | grep -vE '^src/lib/(http|ws)/[^:]*\.cpp:' | grep -vE '^src/lib/(http|ws)/[^:]*_impl\.h:' || true)
if [ -n "$hits" ]; then
  echo "heavy headers included from public headers:"
  echo "$hits"
  exit 1
fi
echo "header check: no Boost or libcurl header outside the HTTP and WebSocket sources"
