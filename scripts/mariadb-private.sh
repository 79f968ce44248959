#!/usr/bin/env bash
# Starts or stops a private MariaDB server for the tests:
#   mariadb-private.sh start DIR   data directory, socket and log under DIR,
#                                  listening on a free loopback port; writes
#                                  DIR/dsn ("user:password@tcp(127.0.0.1:port)/")
#   mariadb-private.sh stop DIR    stops the server started in DIR and
#                                  removes its data
#   mariadb-private.sh kill DIR    ends the server started in DIR at once
#                                  (SIGKILL, as a crash would), keeping its data;
#                                  kill-9 is the same
#   mariadb-private.sh revive DIR  starts a killed server again on its port
#   mariadb-private.sh freeze DIR  stops the server with SIGSTOP, as a machine
#                                  that hangs would (its kernel still takes
#                                  connections and bytes, nothing answers)
#   mariadb-private.sh thaw DIR    lets a frozen server run on (SIGCONT)
# No system service is used. When the server cannot be installed or started,
# start writes the reason to DIR/skip and exits 0: the tests that need the
# server skip with that reason.
set -uo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|kill|kill-9|revive|freeze|thaw DIR" >&2
  exit 2
fi

skip() {
  echo "$*" >"$dir/skip"
  echo "mariadb-private: $*" >&2
  exit 0
}

stop() {
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null
      for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
    fi
    rm -f "$dir/pid"
  fi
  if [ -L "$dir/data" ]; then rm -rf "$(readlink "$dir/data")"; fi
  rm -rf "$dir/data"
}

case "$cmd" in
stop)
  stop
  rm -f "$dir/port"
  exit 0
  ;;
kill | kill-9)
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    kill -9 "$pid" 2>/dev/null
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$dir/pid"
  fi
  exit 0
  ;;
freeze | thaw)
  [ -f "$dir/pid" ] || { echo "mariadb-private: the server in $dir is not running" >&2; exit 1; }
  if [ "$cmd" = freeze ]; then kill -STOP "$(cat "$dir/pid")"; else kill -CONT "$(cat "$dir/pid")"; fi
  exit $?
  ;;
start | revive) ;;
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
elif [ ! -d "$dir/data" ] || [ ! -f "$dir/port" ]; then
  echo "mariadb-private: no server was started in $dir" >&2
  exit 1
fi

mariadbd=$(command -v mariadbd || true)
[ -z "$mariadbd" ] && [ -x /usr/sbin/mariadbd ] && mariadbd=/usr/sbin/mariadbd
installdb=$(command -v mariadb-install-db || true)
client=$(command -v mariadb || true)
if [ -z "$mariadbd" ] || [ -z "$installdb" ] || [ -z "$client" ]; then
  skip "MariaDB server not installed (scripts/deps.sh installs mariadb-server-core and mariadb-client-core)"
fi

user=$(id -un)

# Starts mariadbd on port $1 with the extra arguments after it; its pid in
# spid, and started=yes once it answers.
launch() {
  local on=$1
  shift
  started=""
  "$mariadbd" --no-defaults --user="$user" --datadir="$dir/data" --socket="$dir/sock" --tmpdir="$dir/tmp" \
    --pid-file="$dir/pid" --log-error="$dir/error.log" --bind-address=127.0.0.1 --port="$on" \
    --skip-name-resolve --skip-log-bin "$@" \
    --innodb-buffer-pool-size=128M --innodb-log-file-size=32M --innodb-flush-log-at-trx-commit=0 \
    --innodb-doublewrite=0 --performance-schema=OFF --max-connections=400 \
    --character-set-server=utf8mb4 >/dev/null 2>&1 &
  spid=$!
  for _ in $(seq 1 600); do
    if ! kill -0 "$spid" 2>/dev/null; then break; fi
    if "$client" --no-defaults -uroot -S "$dir/sock" -e "SELECT 1" >/dev/null 2>&1; then
      started=yes
      break
    fi
    sleep 0.1
  done
}

if [ "$cmd" = revive ]; then
  launch "$(cat "$dir/port")"
  if [ -z "$started" ]; then
    echo "mariadb-private: the server did not start again; see $dir/error.log" >&2
    exit 1
  fi
  echo "$spid" >"$dir/pid"
  exit 0
fi

# Data in memory when there is room: schema changes sync to disk, which
# makes migrating a catalogue many times slower on a real disk.
if [ -d /dev/shm ] && [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR==2 {print $4}')" -gt 1048576 ]; then
  shm=$(mktemp -d /dev/shm/tavmo-mariadb-XXXXXX)
  ln -s "$shm" "$dir/data"
fi
if ! "$installdb" --no-defaults --datadir="$dir/data" --auth-root-authentication-method=normal \
  --skip-test-db --user="$user" >"$dir/install.log" 2>&1; then
  skip "mariadb-install-db failed; see $dir/install.log"
fi

# Its temporary tables in a folder of its own, not the machine's /tmp,
# where another process may remove them under a running statement (that
# statement failed, and the next one was never answered).
mkdir -p "$dir/tmp"

password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
cat >"$dir/init.sql" <<SQL
CREATE USER IF NOT EXISTS 'tavmo'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'tavmo'@'127.0.0.1' WITH GRANT OPTION;
SQL
chmod 600 "$dir/init.sql"

started=""
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then continue; fi
  launch "$port" --init-file="$dir/init.sql"
  [ -n "$started" ] && break
  kill "$spid" 2>/dev/null
  wait "$spid" 2>/dev/null
done
rm -f "$dir/init.sql"
if [ -z "$started" ]; then
  skip "mariadbd did not start; see $dir/error.log"
fi
echo "$spid" >"$dir/pid"
echo "$port" >"$dir/port"
umask 077
echo "tavmo:$password@tcp(127.0.0.1:$port)/" >"$dir/dsn"
echo "mariadb-private: listening on 127.0.0.1:$port (data in $dir/data)" >&2
