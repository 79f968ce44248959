#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server on the embedded
# SQLite catalogue in ./data (override with TAVMO_DATA_DIR), listening on
# TAVMO_LISTEN (0.0.0.0:5212). The first start writes the administrator's
# credentials and the server's address to data/.first-run.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
export TAVMO_DATA_DIR="${TAVMO_DATA_DIR:-$PWD/data}"
(umask 077 && mkdir -p "$TAVMO_DATA_DIR")
# A first start offers a local storage in the data folder, unless another
# one is configured.
if [ -z "${TAVMO_DEFAULT_STORAGE_DRIVER:-}" ]; then
  export TAVMO_DEFAULT_STORAGE_DRIVER=local TAVMO_DEFAULT_STORAGE_PATH="$TAVMO_DATA_DIR/files"
  mkdir -p "$TAVMO_DEFAULT_STORAGE_PATH"
fi
# Without a configured key the server gets one of its own: 32 random bytes
# as hex in data/secret.key (mode 0600). An existing file is never
# replaced: a new key would make every secret sealed with the old one
# unreadable.
if [ -z "${TAVMO_SECRET_KEY:-}" ] && [ -z "${TAVMO_SECRET_KEY_FILE:-}" ]; then
  key="$TAVMO_DATA_DIR/secret.key"
  if [ ! -e "$key" ]; then
    (
      umask 077
      tmp=$(mktemp "$TAVMO_DATA_DIR/.secret.key.XXXXXX")
      trap 'rm -f "$tmp"' EXIT
      od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$tmp"
      echo >>"$tmp"
      chmod 600 "$tmp"
      # A link fails when the name exists: a key written meanwhile stays.
      ln "$tmp" "$key" 2>/dev/null || true
    )
  fi
  export TAVMO_SECRET_KEY_FILE="$key"
fi
exec ./build/src/cmd/tavmo/tavmo serve "$@"
