#!/usr/bin/env bash
# Signs a release manifest for the self-update, as the release process does:
#   sign-manifest.sh sign KEY.pem MANIFEST   writes MANIFEST.sig: Base64 of
#                                            the Ed25519 signature over the
#                                            manifest's exact bytes
#   sign-manifest.sh public-key KEY.pem      prints the key's public half in
#                                            Base64, the form update.public_key
#                                            (TAVMO_UPDATE_PUBLIC_KEY) takes
#   sign-manifest.sh new-key KEY.pem         makes a new Ed25519 key (0600)
# Publish MANIFEST and MANIFEST.sig side by side; a server fetches both and
# installs nothing the key did not sign.
set -euo pipefail

usage() {
  echo "usage: $0 sign KEY.pem MANIFEST | public-key KEY.pem | new-key KEY.pem" >&2
  exit 2
}

command -v openssl >/dev/null || {
  echo "$0: openssl is not installed" >&2
  exit 1
}

case "${1:-}" in
sign)
  [ $# -eq 3 ] || usage
  openssl pkeyutl -sign -inkey "$2" -rawin -in "$3" | base64 -w0 >"$3.sig.tmp"
  mv "$3.sig.tmp" "$3.sig"
  ;;
public-key)
  [ $# -eq 2 ] || usage
  openssl pkey -in "$2" -pubout -outform DER | tail -c 32 | base64 -w0
  echo
  ;;
new-key)
  [ $# -eq 2 ] || usage
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$2")
  ;;
*) usage ;;
esac
