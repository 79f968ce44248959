#!/usr/bin/env bash
# Starts or stops a private nfs-ganesha exporting one folder over NFSv3
# with its VFS back end, the reference of the NFS benchmark:
#   ganesha-private.sh start DIR ROOT   config, log and recovery folder
#                                       under DIR; ROOT exported read-write
#                                       at its own path, NFS and MOUNT on
#                                       ports of their own; writes
#                                       DIR/nfsport, DIR/mountport and
#                                       DIR/netns (a process id: clients
#                                       run as `nsenter --target $(cat
#                                       DIR/netns) --net -- CMD`)
#   ganesha-private.sh stop DIR         stops it; no process is left
# ganesha registers its programs with rpcbind and will not serve without
# it, and the VFS back end opens files by handle (open_by_handle_at needs
# CAP_DAC_READ_SEARCH), so it cannot run unprivileged: run by root, it and
# an rpcbind of its own run in network, mount and process namespaces of
# their own (their own loopback, their own /run), and no system service,
# port or configuration is used or touched. Run by anyone else, or when it
# cannot be started, start writes the reason to DIR/skip and exits 0.
set -uo pipefail

peer_name=ganesha-private
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/pid"
  rm -f "$dir/nfsport" "$dir/mountport" "$dir/netns" "$dir/ganesha.conf" "$dir/inner.sh"
  rm -rf "$dir/recovery"
}

peer_main "$@"

ganesha=$(peer_program ganesha.nfsd)
rpcbind=$(peer_program rpcbind)
[ -z "$ganesha" ] && skip "nfs-ganesha not installed (scripts/deps.sh installs nfs-ganesha and nfs-ganesha-vfs)"
[ -f /usr/lib/x86_64-linux-gnu/ganesha/libfsalvfs.so ] || [ -n "$(find /usr/lib -name libfsalvfs.so 2>/dev/null)" ] ||
  skip "nfs-ganesha-vfs not installed (scripts/deps.sh installs it)"
[ -z "$rpcbind" ] && skip "rpcbind not installed (nfs-ganesha brings it)"
[ "$(id -u)" -eq 0 ] || skip "nfs-ganesha needs root: it registers with rpcbind and its VFS back end opens files by handle (CAP_DAC_READ_SEARCH)"
command -v unshare >/dev/null && command -v nsenter >/dev/null || skip "unshare and nsenter (util-linux) are needed"

# The namespaces are new, so any port is free there.
nfsport=$((20000 + RANDOM % 30000))
mountport=$((nfsport + 1))
mkdir -p "$dir/recovery"
cat >"$dir/ganesha.conf" <<CONF
NFS_CORE_PARAM {
  NFS_Port = $nfsport;
  MNT_Port = $mountport;
  Protocols = 3;
  Enable_NLM = false;
  Enable_RQUOTA = false;
  Enable_UDP = false;
}
NFS_KRB5 { Active_krb5 = false; }
NFSV4 { Graceless = true; RecoveryBackend = fs; RecoveryRoot = "$dir/recovery"; }
EXPORT {
  Export_Id = 1;
  Path = "$root";
  Pseudo = "$root";
  Access_Type = RW;
  Squash = No_Root_Squash;
  Protocols = 3;
  Transports = TCP;
  SecType = sys;
  FSAL { Name = VFS; }
}
LOG { Default_Log_Level = EVENT; }
CONF
cat >"$dir/inner.sh" <<INNER
ip link set lo up || exit 1
mount -t tmpfs tmpfs /run || exit 1
"$rpcbind" -w -f &
for _ in \$(seq 1 50); do [ -S /run/rpcbind.sock ] && break; sleep 0.1; done
exec "$ganesha" -F -f "$dir/ganesha.conf" -L "$dir/ganesha.log" -p /run/ganesha.pid
INNER
# unshare stays in the new network namespace; its child is the first
# process of the new process namespace, whose end ends everything in it.
unshare --net --mount --pid --fork --kill-child --mount-proc bash "$dir/inner.sh" >"$dir/start.log" 2>&1 &
echo $! >"$dir/pid"
peer_netns=$(cat "$dir/pid")
if ! peer_wait_port "$nfsport" "$peer_netns" || ! peer_wait_port "$mountport" "$peer_netns"; then
  # ganesha takes a few seconds to come up: give it more than one wait.
  up=""
  for _ in 1 2 3 4; do
    if peer_wait_port "$nfsport" "$peer_netns" && peer_wait_port "$mountport" "$peer_netns"; then
      up=yes
      break
    fi
  done
  if [ -z "$up" ]; then
    peer_stop
    skip "nfs-ganesha did not start; see $dir/ganesha.log and $dir/start.log"
  fi
fi
echo "$nfsport" >"$dir/nfsport"
echo "$mountport" >"$dir/mountport"
echo "$peer_netns" >"$dir/netns"
echo "$peer_name: exporting $root over NFSv3 on 127.0.0.1:$nfsport (mount $mountport) in the namespace of $peer_netns" >&2
