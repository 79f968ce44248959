#!/usr/bin/env bash
# Runs a command in a private mount namespace whose account files and PAM
# services are copies holding test accounts, so that pamtester, getent, id
# and sudo see them and the host is never changed:
#   pam-namespace.sh CMD [ARGS...]
# Inside, /etc/passwd, /etc/shadow and /etc/group carry
#   alice   uid 1500, password "alice-os-password", groups staff and ops
#   daemon2 uid 500 (a system account), password "daemon2-password"
#   nologin uid 1501 with the shell /usr/sbin/nologin
# /etc/pam.d/tavmo checks with pam_unix; /etc/pam.d/tavmo-open ends in
# pam_permit.so (it lets anybody in); /etc/sudoers.d/tavmo is an empty file
# the command may fill. Needs root (unshare -m, mount --bind); when the
# namespace cannot be made, prints "skip: <reason>" and exits 77.
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi
skip() {
  echo "skip: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root: unshare -m and bind mounts need root"
command -v unshare >/dev/null || skip "unshare is not installed"
command -v pamtester >/dev/null || skip "pamtester is not installed (scripts/deps.sh installs it)"
command -v openssl >/dev/null || skip "openssl is not installed"
[ -e /lib/x86_64-linux-gnu/security/pam_unix.so ] || [ -e /usr/lib/x86_64-linux-gnu/security/pam_unix.so ] ||
  skip "pam_unix.so is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavmo-pam-ns-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
cp /etc/shadow "$work/shadow" 2>/dev/null || : >"$work/shadow"
hash() { openssl passwd -6 "$1"; }
grep -q '^staff:' "$work/group" || echo "staff:x:1600:" >>"$work/group"
grep -q '^ops:' "$work/group" || echo "ops:x:1601:" >>"$work/group"
{
  echo "alice:x:1500:1500:Alice:/nonexistent:/bin/bash"
  echo "daemon2:x:500:500:Daemon:/nonexistent:/bin/bash"
  echo "nologin:x:1501:1501:No login:/nonexistent:/usr/sbin/nologin"
} >>"$work/passwd"
{
  echo "alice:x:1500:"
  echo "daemon2:x:500:"
  echo "nologin:x:1501:"
} >>"$work/group"
sed -i 's/^staff:x:\([0-9]*\):\(.*\)$/staff:x:\1:\2,alice/; s/^ops:x:\([0-9]*\):\(.*\)$/ops:x:\1:\2,alice/; s/:,alice$/:alice/' "$work/group"
{
  echo "alice:$(hash alice-os-password):19000:0:99999:7:::"
  echo "daemon2:$(hash daemon2-password):19000:0:99999:7:::"
  echo "nologin:$(hash nologin-password):19000:0:99999:7:::"
} >>"$work/shadow"
chmod 640 "$work/shadow"
mkdir -p "$work/pam.d" "$work/sudoers.d"
cp -a /etc/pam.d/. "$work/pam.d/" 2>/dev/null
printf 'auth required pam_unix.so\naccount required pam_unix.so\n' >"$work/pam.d/tavmo"
printf 'auth required pam_permit.so\naccount required pam_permit.so\n' >"$work/pam.d/tavmo-open"
cp -a /etc/sudoers.d/. "$work/sudoers.d/" 2>/dev/null
: >"$work/sudoers.d/tavmo"
chmod 440 "$work/sudoers.d/tavmo"

export TAVMO_PAM_NAMESPACE="$work"
unshare -m --propagation private -- /bin/sh -c '
  w="$TAVMO_PAM_NAMESPACE"
  mount --bind "$w/passwd" /etc/passwd &&
  mount --bind "$w/group" /etc/group &&
  mount --bind "$w/shadow" /etc/shadow &&
  mount --bind "$w/pam.d" /etc/pam.d &&
  { [ ! -d /etc/sudoers.d ] || mount --bind "$w/sudoers.d" /etc/sudoers.d; } || exit 78
  exec "$@"' sh "$@"
rc=$?
[ $rc -eq 78 ] && skip "the bind mounts of the namespace failed"
exit $rc
