#!/usr/bin/env bash
# Runs a command in a private mount namespace whose /etc is a copy with
# test accounts and PAM services, so that pamtester, getent, id and sudo
# see them and the host is never changed (the whole directory is mounted:
# a host tool that replaces /etc/passwd meanwhile would drop a mount of
# the file alone):
#   pam-namespace.sh CMD [ARGS...]
# Inside, /etc/passwd, /etc/shadow and /etc/group carry
#   alice   uid 1500, password "alice-os-password", groups staff and ops
#   daemon2 uid 500 (a system account), password "daemon2-password"
#   nologin uid 1501 with the shell /usr/sbin/nologin
#   tavmosvc uid 1502, no password (an unprivileged account to run sudo as)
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
etc="$work/etc"
cp -a /etc "$etc" 2>/dev/null
[ -f "$etc/passwd" ] && [ -f "$etc/group" ] || skip "could not copy /etc"
[ -f "$etc/shadow" ] || : >"$etc/shadow"
hash() { openssl passwd -6 "$1"; }
grep -q '^staff:' "$etc/group" || echo "staff:x:1600:" >>"$etc/group"
grep -q '^ops:' "$etc/group" || echo "ops:x:1601:" >>"$etc/group"
{
  echo "alice:x:1500:1500:Alice:/nonexistent:/bin/bash"
  echo "daemon2:x:500:500:Daemon:/nonexistent:/bin/bash"
  echo "nologin:x:1501:1501:No login:/nonexistent:/usr/sbin/nologin"
  echo "tavmosvc:x:1502:1502:Service:/nonexistent:/bin/sh"
} >>"$etc/passwd"
{
  echo "alice:x:1500:"
  echo "daemon2:x:500:"
  echo "nologin:x:1501:"
  echo "tavmosvc:x:1502:"
} >>"$etc/group"
sed -i 's/^staff:x:\([0-9]*\):\(.*\)$/staff:x:\1:\2,alice/; s/^ops:x:\([0-9]*\):\(.*\)$/ops:x:\1:\2,alice/; s/:,alice$/:alice/' "$etc/group"
{
  echo "alice:$(hash alice-os-password):19000:0:99999:7:::"
  echo "daemon2:$(hash daemon2-password):19000:0:99999:7:::"
  echo "nologin:$(hash nologin-password):19000:0:99999:7:::"
  echo "tavmosvc:!:19000:0:99999:7:::"
} >>"$etc/shadow"
chmod 640 "$etc/shadow"
mkdir -p "$etc/pam.d" "$etc/sudoers.d"
printf 'auth required pam_unix.so\naccount required pam_unix.so\n' >"$etc/pam.d/tavmo"
printf 'auth required pam_permit.so\naccount required pam_permit.so\n' >"$etc/pam.d/tavmo-open"
: >"$etc/sudoers.d/tavmo"
chmod 440 "$etc/sudoers.d/tavmo"

export TAVMO_PAM_NAMESPACE="$work"
unshare -m --propagation private -- /bin/sh -c '
  mount --bind "$TAVMO_PAM_NAMESPACE/etc" /etc || exit 78
  exec "$@"' sh "$@"
rc=$?
[ $rc -eq 78 ] && skip "the bind mounts of the namespace failed"
exit $rc
