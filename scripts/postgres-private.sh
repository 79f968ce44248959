#!/usr/bin/env bash
# Starts or stops a private PostgreSQL cluster for the tests:
#   postgres-private.sh start DIR   a cluster of its own (initdb), listening on
#                                   127.0.0.1 and a free port only, its data in
#                                   a temporary folder linked as DIR/data;
#                                   writes DIR/dsn (mode 0600), a libpq
#                                   connection string without a database name:
#                                   "host=127.0.0.1 port=N user=tavmo password=P"
#   postgres-private.sh stop DIR    stops the cluster started in DIR and
#                                   removes its data
#   postgres-private.sh kill DIR    ends the cluster started in DIR at once,
#                                   as a crash would (immediate shutdown),
#                                   keeping its data
#   postgres-private.sh kill-9 DIR  ends it with SIGKILL: the postmaster and
#                                   its children by their ids, as a machine
#                                   losing the process would
#   postgres-private.sh revive DIR  starts a killed cluster again on its port
#   postgres-private.sh freeze DIR  stops the postmaster and its children with
#                                   SIGSTOP, as a machine that hangs would: their
#                                   kernel still takes connections and bytes,
#                                   nothing answers
#   postgres-private.sh thaw DIR    lets a frozen cluster run on (SIGCONT)
# No system service or cluster is used or touched. initdb refuses to run as
# root: as root the cluster runs as the "postgres" user (or as an
# unprivileged user this script makes when there is none). When the server
# cannot be installed or started, start writes the reason to DIR/skip and
# exits 0: the tests that need it skip with that reason. The settings that
# trade durability for speed (fsync=off and the like) are for tests only.
set -uo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

skip() {
  echo "$*" >"$dir/skip"
  echo "postgres-private: $*" >&2
  exit 0
}

alive() { kill -0 "$1" 2>/dev/null; }

# Waits up to $2 tenths of a second for process $1 to end.
wait_gone() {
  for _ in $(seq 1 "$2"); do
    alive "$1" || return 0
    sleep 0.1
  done
  ! alive "$1"
}

stop() {
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    if [ -n "$pid" ] && alive "$pid"; then
      # Fast shutdown, then immediate, then the hard way.
      kill -INT "$pid" 2>/dev/null
      wait_gone "$pid" 300 || { kill -QUIT "$pid" 2>/dev/null; wait_gone "$pid" 50; } ||
        { kill -KILL "$pid" 2>/dev/null; wait_gone "$pid" 50; }
    fi
    rm -f "$dir/pid"
  fi
  if [ -L "$dir/data" ]; then rm -rf "$(readlink "$dir/data")"; fi
  rm -rf "$dir/data"
}

case "$cmd" in
stop)
  if [ -d "$dir" ]; then
    stop
    rm -f "$dir/dsn" "$dir/port"
  fi
  exit 0
  ;;
start | kill | kill-9 | revive | freeze | thaw) ;;
*)
  echo "usage: $0 start|stop|kill|kill-9|revive|freeze|thaw DIR" >&2
  exit 2
  ;;
esac

if [ "$cmd" = start ]; then
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  rm -f "$dir/dsn" "$dir/skip"
  stop
elif [ ! -L "$dir/data" ] || [ ! -f "$dir/port" ]; then
  echo "postgres-private: no cluster was started in $dir" >&2
  exit 1
fi

bindir=""
for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
  if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then
    bindir=$d
    break
  fi
done
if [ -z "$bindir" ] && command -v initdb >/dev/null && command -v pg_ctl >/dev/null; then
  bindir=$(dirname "$(command -v initdb)")
fi
if [ -z "$bindir" ]; then
  skip "PostgreSQL server not installed (scripts/deps.sh installs postgresql-15)"
fi

# The unprivileged user the cluster runs as, and how to run a command as it.
as=()
if [ "$(id -u)" -eq 0 ]; then
  owner=postgres
  if ! id -u "$owner" >/dev/null 2>&1; then
    owner=tavmo-postgres
    if ! id -u "$owner" >/dev/null 2>&1 &&
      ! useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$owner" 2>/dev/null; then
      skip "running as root and no unprivileged user to run PostgreSQL as (useradd $owner failed)"
    fi
  fi
  if command -v runuser >/dev/null; then
    as=(runuser -u "$owner" --)
  elif command -v setpriv >/dev/null; then
    as=(setpriv --reuid="$owner" --regid="$(id -g "$owner")" --init-groups --)
  else
    skip "running as root and neither runuser nor setpriv is there to drop to $owner"
  fi
else
  owner=$(id -un)
fi

if [ "$cmd" = kill-9 ]; then
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    kids=$(ps -o pid= --ppid "$pid" 2>/dev/null || true)
    # shellcheck disable=SC2086
    kill -KILL "$pid" $kids 2>/dev/null
    for p in $pid $kids; do wait_gone "$p" 100 || true; done
    rm -f "$dir/pid"
  fi
  exit 0
fi

if [ "$cmd" = freeze ] || [ "$cmd" = thaw ]; then
  sig=STOP
  [ "$cmd" = thaw ] && sig=CONT
  [ -f "$dir/pid" ] || { echo "postgres-private: the cluster in $dir is not running" >&2; exit 1; }
  pid=$(cat "$dir/pid")
  # The children first on a freeze, so that none is started meanwhile by a
  # postmaster still running; the postmaster first on a thaw.
  kids=$(ps -o pid= --ppid "$pid" 2>/dev/null || true)
  # shellcheck disable=SC2086
  if [ "$sig" = STOP ]; then kill -STOP $kids "$pid"; else kill -CONT "$pid" $kids; fi
  exit $?
fi

if [ "$cmd" = kill ]; then
  data=$(readlink "$dir/data")
  "${as[@]}" "$bindir/pg_ctl" -D "$data/cluster" -m immediate -w -t 30 stop >/dev/null 2>&1
  rm -f "$dir/pid"
  exit 0
fi
if [ "$cmd" = revive ]; then
  data=$(readlink "$dir/data")
  port=$(cat "$dir/port")
  "${as[@]}" "$bindir/pg_ctl" -D "$data/cluster" -l "$data/server.log" -o "-p $port" -w -t 60 start \
    >"$data/pg_ctl.log" 2>&1 || { echo "postgres-private: the cluster did not start again" >&2; exit 1; }
  head -1 "$data/cluster/postmaster.pid" >"$dir/pid"
  exit 0
fi

# Data in memory when there is room, in a folder only the cluster's user
# reads: the user may not be able to reach DIR at all.
if [ -d /dev/shm ] && [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR==2 {print $4}')" -gt 1048576 ]; then
  data=$(mktemp -d /dev/shm/tavmo-postgres-XXXXXX)
else
  data=$(mktemp -d "${TMPDIR:-/tmp}/tavmo-postgres-XXXXXX")
fi
ln -s "$data" "$dir/data"
chmod 700 "$data"
[ "$(id -u)" -eq 0 ] && chown "$owner" "$data"

password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
(umask 077 && echo "$password" >"$data/pw")
[ "$(id -u)" -eq 0 ] && chown "$owner" "$data/pw"

locale=C.UTF-8
locale -a 2>/dev/null | grep -qix 'c.utf-\?8' || locale=C
if ! "${as[@]}" "$bindir/initdb" -D "$data/cluster" -U tavmo --pwfile="$data/pw" --auth=scram-sha-256 \
  --encoding=UTF8 --locale="$locale" --no-sync --no-instructions >"$data/initdb.log" 2>&1; then
  cp "$data/initdb.log" "$dir/initdb.log" 2>/dev/null
  skip "initdb failed; see $dir/initdb.log"
fi
rm -f "$data/pw"

# Only the loopback address over TCP; the socket in the private folder.
cat >>"$data/cluster/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$data'
password_encryption = scram-sha-256
max_connections = 300
shared_buffers = 128MB
fsync = off
synchronous_commit = off
full_page_writes = off
logging_collector = off
CONF

started=""
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then continue; fi
  if "${as[@]}" "$bindir/pg_ctl" -D "$data/cluster" -l "$data/server.log" -o "-p $port" -w -t 60 start \
    >"$data/pg_ctl.log" 2>&1; then
    started=yes
    break
  fi
  "${as[@]}" "$bindir/pg_ctl" -D "$data/cluster" -m immediate stop >/dev/null 2>&1
done
if [ -z "$started" ]; then
  cp "$data/server.log" "$dir/server.log" 2>/dev/null
  skip "postgres did not start; see $dir/server.log"
fi
head -1 "$data/cluster/postmaster.pid" >"$dir/pid"
echo "$port" >"$dir/port"
umask 077
echo "host=127.0.0.1 port=$port user=tavmo password=$password" >"$dir/dsn"
echo "postgres-private: listening on 127.0.0.1:$port (data in $data)" >&2
