# What the scripts that start private peers share (sourced, not run):
# their command line ("start DIR ROOT" or "stop DIR"), the skip file that
# tells callers why a peer could not start, stopping a process from its pid
# file, the unprivileged account a peer runs as when root starts it, free
# loopback ports, waiting for a port to answer and starting a server on a
# free port.
#
# A script sets peer_name and defines peer_stop (what "stop" removes), then
# calls peer_main "$@"; on "stop" that stops and exits, on "start" it sets
# dir and root (absolute, root a folder) and clears DIR/skip.

# Writes the reason to DIR/skip and ends the start with success: callers
# skip with that reason.
skip() {
  echo "$*" >"$dir/skip"
  echo "$peer_name: $*" >&2
  exit 0
}

peer_usage() {
  echo "usage: $0 start DIR ROOT | stop DIR${1:+ ($1)}" >&2
  exit 2
}

# Stops the process whose pid the file holds: TERM, then KILL after 5 s.
peer_stop_pid() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
  fi
  rm -f "$file"
}

peer_main() {
  cmd=${1:-}
  dir=${2:-}
  root=${3:-}
  [ -z "$cmd" ] || [ -z "$dir" ] && peer_usage
  case "$cmd" in
  stop)
    peer_stop
    exit 0
    ;;
  start) ;;
  *) peer_usage ;;
  esac
  if [ -z "$root" ] || [ ! -d "$root" ]; then peer_usage "ROOT must be a folder"; fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  root=$(cd "$root" && pwd)
  rm -f "$dir/skip"
  peer_stop
}

# The same for a peer that serves no folder: "start DIR" or "stop DIR".
peer_dir_main() {
  dir=${2:-}
  case "${1:-}" in
  stop)
    [ -n "$dir" ] || peer_usage
    [ -d "$dir" ] && peer_stop
    exit 0
    ;;
  start) [ -n "$dir" ] || peer_usage ;;
  *) peer_usage ;;
  esac
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  rm -f "$dir/skip"
  peer_stop
}

# The first of the named programs found on PATH or in /usr/sbin, or "".
peer_program() {
  local p
  for p in "$@"; do
    if command -v "$p" >/dev/null 2>&1; then
      command -v "$p"
      return
    fi
    [ -x "/usr/sbin/$p" ] && echo "/usr/sbin/$p" && return
  done
  echo ""
}

# Sets user and as (the command prefix that runs a program as user): the
# caller itself, or, when that is root, the system account $1 (made when
# missing, without a home or a shell; $2 is its password field, "!" when
# empty), reached through setpriv or runuser.
peer_unprivileged() {
  as=()
  if [ "$(id -u)" -ne 0 ]; then
    user=$(id -un)
    return
  fi
  user=$1
  if ! id -u "$user" >/dev/null 2>&1 &&
    ! useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin -p "${2:-!}" "$user" \
      2>/dev/null; then
    skip "running as root and no unprivileged user to run $peer_name as (useradd $user failed)"
  fi
  if command -v setpriv >/dev/null; then
    as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --)
  elif command -v runuser >/dev/null; then
    as=(runuser -u "$user" --)
  else
    skip "running as root and neither setpriv nor runuser is there to drop to $user"
  fi
}

# A CA of its own named $2 ($dir/ca.pem) and a certificate for localhost and
# 127.0.0.1 it signed: key $3, certificate $4, both in $dir. Only ca.pem,
# the key and the certificate stay.
peer_test_certs() {
  local dir=$1 cn=$2 key=$3 cert=$4
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$cn" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1 || skip "openssl could not make the CA"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout "$dir/$key" -out "$dir/server.csr" >/dev/null 2>&1 || skip "openssl could not make a key"
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/server.ext" -out "$dir/$cert" >/dev/null 2>&1 || skip "openssl could not sign the certificate"
  rm -f "$dir/ca.key" "$dir/server.csr" "$dir/server.ext" "$dir/ca.srl"
}

# A loopback port between 20000 and 49999 nothing listens on now.
peer_free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 30000))
    if ! ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return
    fi
  done
  echo $((20000 + RANDOM % 30000))
}

# Whether the TCP listener on PORT belongs to process PID or to one of its
# descendants (ss names the owners of a socket). When ss shows no owners
# (no right to see them) the listener is taken as PID's.
peer_owns_port() {
  local port=$1 pid=$2 owners p
  owners=$(ss -Hltnp "sport = :$port" 2>/dev/null) || return 0
  [[ $owners != *pid=* ]] && return 0
  for p in $(grep -o 'pid=[0-9]*' <<<"$owners" | cut -d= -f2); do
    while [ -n "$p" ] && [ "$p" -gt 1 ]; do
      [ "$p" = "$pid" ] && return 0
      p=$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null)
    done
  done
  return 1
}

# Waits up to 5 s for 127.0.0.1:PORT to take a connection while the
# process PID (when given) lives, and for that listener to be PID's own
# (another process may have taken a port that was free when it was
# chosen); fails when it never does. PID may be @FILE, a pid file read
# anew on every try (a server that forks into the background writes it
# late). With peer_netns set to a process id, the port is tried in that
# process's network namespace, where nothing else listens.
peer_wait_port() {
  local port=$1 want=${2:-} pid enter=()
  [ -n "${peer_netns:-}" ] && enter=(nsenter --target "$peer_netns" --net --)
  for _ in $(seq 1 100); do
    pid=$want
    [[ $want == @* ]] && pid=$(cat "${want#@}" 2>/dev/null || true)
    if "${enter[@]}" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
      # A namespace of the peer's own has no other listeners.
      [ -z "$want" ] || [ -n "${peer_netns:-}" ] && return 0
      [ -n "$pid" ] && peer_owns_port "$port" "$pid" && return 0
    fi
    [ -n "$pid" ] && [[ $want != @* ]] && ! kill -0 "$pid" 2>/dev/null && return 1
    sleep 0.05
  done
  return 1
}

# Starts a server on a free loopback port, trying up to five: runs the
# command after OUT in the background (each @PORT@ in its words replaced by
# the port) with its output in OUT and its pid in PIDFILE, and waits for it
# with peer_wait_port, or with the function peer_listen_wait names (called
# as it is). Sets port. When no try answered, shows the end of OUT and
# skips with "NAME did not start".
#   peer_listen NAME PIDFILE OUT COMMAND...
peer_listen() {
  local name=$1 pidfile=$2 out=$3 wait=${peer_listen_wait:-peer_wait_port} a cmd
  shift 3
  for _ in 1 2 3 4 5; do
    port=$(peer_free_port)
    cmd=()
    for a in "$@"; do cmd+=("${a//@PORT@/$port}"); done
    "${cmd[@]}" >"$out" 2>&1 &
    echo $! >"$pidfile"
    "$wait" "$port" "$(cat "$pidfile")" && return 0
    peer_stop_pid "$pidfile"
  done
  tail -5 "$out" >&2 2>/dev/null
  skip "$name did not start; see $out"
}

# Whether a failed start's log says its port was taken (EADDRINUSE).
peer_port_taken() {
  grep -qiE "address already in use|EADDRINUSE|could not bind|bind\(\) to .* failed" "$@" 2>/dev/null
}
