#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# and the npm packages of the browser tests and of the S3 test peer. Idempotent: apt-get update and
# npm ci run only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config git python3 openssl
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libcrypt-dev
  libsqlite3-dev sqlite3 libpq-dev postgresql-15 libmariadb-dev mariadb-server-core mariadb-client-core
  redis-server libhiredis-dev
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libfmt-dev libqrencode-dev
  libicu-dev libidn2-dev libre2-dev liburing-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev unzip zip libbz2-dev bzip2 xz-utils 7zip
  prometheus-cpp-dev libstb-dev libwebp-dev libtiff-dev libjpeg62-turbo-dev libfreetype-dev fonts-dejavu-core
  imagemagick ghostscript poppler-utils ffmpeg libvips-tools librsvg2-bin
  libpugixml-dev libpoppler-cpp-dev libzip-dev libexpat1-dev
  libgumbo-dev python3-html5lib python3-bleach html2text
  tesseract-ocr tesseract-ocr-eng tesseract-ocr-tur
  curl wrk nginx-light
  libssh-dev libssh2-1-dev openssh-server openssh-client sshpass netcat-openbsd sshfs
  libsmbclient-dev samba smbclient
  awscli python3-boto3 faketime rclone
  chromium chromium-driver
  litmus cadaver apache2-bin apache2-utils
  pebble
  lftp vsftpd
  libnfs-utils nfs-ganesha nfs-ganesha-vfs iproute2
  libldap-dev slapd ldap-utils
  pamtester sudo
  dosfstools
  clamav clamav-daemon clamdscan
  wabt wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32 clang-14 lld-14
  fonts-dejavu-extra python3-fonttools
  python3-authlib python3-flask python3-jwt python3-requests python3-aiosmtpd python3-openpyxl python3-websockets node-ws
  python3-cryptography
)
# TAVMO_CLANG=1: also Clang 19, for a build with Clang (cmake/tavmo.cmake).
if [ "${TAVMO_CLANG:-}" = 1 ]; then packages+=(clang-19); fi
# Node.js runs the browser tests (and rebuilds web/dist); a machine that
# has one already keeps it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  # The tests run private clusters of their own (scripts/postgres-private.sh):
  # installing the server makes no system-wide cluster on a machine that has
  # no cluster settings of its own yet.
  if [[ " ${missing[*]} " == *" postgresql-15 "* ]] && [ ! -e /etc/postgresql-common/createcluster.conf ]; then
    $SUDO mkdir -p /etc/postgresql-common
    echo "create_main_cluster = false" | $SUDO tee /etc/postgresql-common/createcluster.conf >/dev/null
  fi
  # The tests run private directories of their own (scripts/slapd-private.sh):
  # installing slapd makes no system-wide configuration or database.
  if [[ " ${missing[*]} " == *" slapd "* ]]; then
    echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The npm packages of the browser tests, of the S3 test peer (s3rver) and
# of the template engine's reference renderer, each from its lock file.
for npm_dir in tests/browser tests/s3peer tests/tmplref tests/mcp; do
  npm_dir="$(dirname "$0")/../$npm_dir"
  if [ ! -f "$npm_dir/node_modules/.package-lock.json" ] ||
    [ "$npm_dir/package-lock.json" -nt "$npm_dir/node_modules/.package-lock.json" ]; then
    (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
done
