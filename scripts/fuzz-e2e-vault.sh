#!/bin/sh
# Builds the fuzz target of vault index bodies and sealed index files with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs its
# random-mutation driver for a bounded time. CI runs every target through scripts/fuzz-all.sh.
#   scripts/fuzz-e2e-vault.sh [seconds] [seed]   (default 300 s, random seed)
#   scripts/fuzz-e2e-vault.sh --replay FILE...   (each kept input once)
#   scripts/fuzz-e2e-vault.sh --build   (only builds it)
set -eu
cd "$(dirname "$0")/.."
secs="${1:-300}"
out=build-fuzz
mkdir -p "$out"
# FUZZ_BUILT=1 (scripts/fuzz-all.sh, once it built every target) keeps the
# target that is there.
if [ -z "${FUZZ_BUILT:-}" ] || [ ! -x "$out/e2e_vault_fuzz" ]; then
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -Isrc fuzz/e2e_vault_fuzz.cpp src/content/e2ecrypt/errors.cpp src/content/e2ecrypt/marker.cpp \
    src/content/e2ecrypt/names.cpp src/content/e2ecrypt/random.cpp src/content/e2ecrypt/sealed.cpp src/content/e2ecrypt/content.cpp src/content/e2ecrypt/vaulttree.cpp \
    src/content/e2ecrypt/vaultindex.cpp src/content/e2ecrypt/vaultkeys.cpp \
    src/base/io.cpp \
    src/kit/e2eformat/e2eformat.cpp src/kit/e2eformat/escrow.cpp src/kit/e2eformat/vault.cpp \
    src/kit/namefold/icu.cpp src/lib/json/raw.cpp src/lib/json/text.cpp src/lib/crypto/aead.cpp \
    src/lib/crypto/hash.cpp src/lib/crypto/hmac.cpp src/lib/crypto/kdf.cpp src/lib/crypto/pbkdf2.cpp \
    src/lib/crypto/random.cpp src/lib/crypto/rsa.cpp src/lib/crypto/secret.cpp src/lib/crypto/siv.cpp \
    src/lib/crypto/sslerror.cpp src/base/context.cpp src/base/error.cpp src/base/strings.cpp src/base/utf8.cpp \
    src/base/time.cpp -lcrypto -lfmt -licuuc -licui18n -o "$out/e2e_vault_fuzz"
fi
[ "${1:-}" = --build ] && exit 0
[ "${1:-}" = --replay ] && exec "$out/e2e_vault_fuzz" "$@"
exec "$out/e2e_vault_fuzz" "$secs" ${2:-}
