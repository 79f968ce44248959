#!/usr/bin/env bash
# Builds the browser application (web/dist) from its sources in web/ and
# records the build in web/dist.sha256, which the test web_dist_check reads.
# Run it after changing anything under web/, and commit web/dist and
# web/dist.sha256 with the change: the server's own build embeds web/dist
# as committed and needs no Node.js.
set -euo pipefail
cd "$(dirname "$0")/../web"
if ! command -v npm >/dev/null; then
  echo "web-build: npm is missing (bash scripts/deps.sh installs it)" >&2
  exit 1
fi
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npx vite build
python3 ../scripts/web_stamp.py write
