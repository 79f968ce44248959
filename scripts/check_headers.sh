#!/usr/bin/env bash
# Fails when a header outside the HTTP and WebSocket layers includes Boost
# or libcurl: those stay behind small interfaces so the build stays fast.
# The HTTP layer's stream seam (lib/http/hijack.h, lib/http/io_wait.h) names
# Beast and Boost.System types for the WebSocket layer; it may be included
# only from the source files and private headers of those two layers.
set -euo pipefail
cd "$(dirname "$0")/.."
seam='src/lib/http/(hijack|io_wait)\.h'
hits=$(grep -rnE '#\s*include\s*[<"](boost/|curl/)' --include='*.h' --include='*.hpp' src \
  | grep -vE '^src/lib/(http|ws)/[^:]*\.cpp:' | grep -vE '^src/lib/(http|ws)/[^:]*_impl\.h:' \
  | grep -vE "^${seam}:" || true)
if [ -n "$hits" ]; then
  echo "heavy headers included from public headers:"
  echo "$hits"
  exit 1
fi
hits=$(grep -rnE '#\s*include\s*"lib/http/(hijack|io_wait)\.h"' --include='*.h' --include='*.hpp' --include='*.cpp' src \
  | grep -vE '^src/lib/(http|ws)/[^:]*\.cpp:' | grep -vE '^src/lib/(http|ws)/[^:]*_impl\.h:' || true)
if [ -n "$hits" ]; then
  echo "the HTTP layer's stream seam included outside the HTTP and WebSocket sources:"
  echo "$hits"
  exit 1
fi
echo "header check: no Boost or libcurl header outside the HTTP and WebSocket sources"
