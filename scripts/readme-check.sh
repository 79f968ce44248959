#!/usr/bin/env bash
# Follows README.md as a newcomer would, on this checkout.
#
# In a network namespace of its own (only loopback: the default ports are
# free and nothing outside is reached) it starts the server the way the
# README says, through ./scripts/run.sh with the variables of the README's
# start lines, a fresh TAVMO_DATA_DIR and TAVMO_LISTEN=127.0.0.1:18471.
# Then it runs every ```sh block of the README in order, in one shell whose
# HOME and working folder are fresh, and stops at the first block that
# fails. Lines that start the server are gathered into that one start, and
# ./scripts/test.sh is left to CI's test step (after it, run.sh's build is
# a no-op). Then it checks what a start through run.sh promises: no line at
# ERROR, data/secret.key private, two-factor enrolment, and a second start
# that keeps the key's bytes and opens the secrets it sealed; and it starts
# the server with the README's config.yaml.
#
# Each block's time is printed. Everything it starts is stopped, and every
# folder it made is removed, however it ends.
#   scripts/readme-check.sh            the whole README, at most 3 minutes after the build
#   READMECHECK_KEEP=1 ...             keep the scratch folder for a look
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${READMECHECK_INSIDE:-}" != 1 ]; then
  # The README's clients, from Debian when missing, and the build, which
  # makes run.sh's own build step a no-op; then the rest runs in a network
  # namespace of its own.
  bash scripts/build.sh
  work=$(mktemp -d "${TMPDIR:-/tmp}/readme-check.XXXXXX")
  chmod 755 "$work"
  keep="${READMECHECK_KEEP:-}"
  rc=0
  ns=(unshare --net)
  [ "$(id -u)" = 0 ] || ns=(unshare --net --map-root-user)
  READMECHECK_INSIDE=1 READMECHECK_WORK="$work" timeout -k 20 170 "${ns[@]}" bash "$0" || rc=$?
  if [ -n "$keep" ]; then echo "readme-check: kept $work"; else rm -rf "$work"; fi
  [ "$rc" = 124 ] && echo "readme-check: FAILED: did not finish within 170 s"
  exit "$rc"
fi

# ---- inside the namespace ----------------------------------------------------
work="$READMECHECK_WORK"
repo=$PWD
ip link set lo up

millis() { echo $(($(date +%s%N) / 1000000)); }

server_pid=""
# Each start writes its own pair of logs, so that nothing an earlier server
# still writes can be taken for a line of the current one.
starts=0
log=""
out=""
new_logs() {
  starts=$((starts + 1))
  log="$work/server-$starts.err"
  out="$work/server-$starts.out"
}

# The processes, other than this shell, that hold the current log open.
log_holders() {
  [ -n "$log" ] || return 0
  { find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/fd/*' -lname "$log" 2>/dev/null || true; } |
    cut -d/ -f3 | grep -vx "$$" | sort -u || true
}

# What listens in this namespace: only what this script started can.
listeners() { ss -Hltun 2>/dev/null || true; }

# Stops the server and returns once it is gone: no process of it left, none
# holding its log, nothing listening on the namespace's ports.
stop_server() {
  [ -n "$server_pid" ] || return 0
  local t0 pid
  t0=$(millis)
  kill -TERM "$server_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -KILL "$server_pid" 2>/dev/null; then echo "=== the server did not end within 10 s of SIGTERM: killed"; fi
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  # A child that outlived it still holds the log and may hold a port.
  for _ in $(seq 1 50); do
    [ -z "$(log_holders)" ] && [ -z "$(listeners)" ] && break
    sleep 0.1
  done
  for pid in $(log_holders); do kill -KILL "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 50); do
    [ -z "$(log_holders)" ] && [ -z "$(listeners)" ] && break
    sleep 0.1
  done
  echo "=== the server stopped in $(($(millis) - t0)) ms"
  if [ -n "$(log_holders)" ]; then
    echo "readme-check: FAILED: processes $(log_holders | tr '\n' ' ')still hold $log after the server ended"
    return 1
  fi
  if [ -n "$(listeners)" ]; then
    echo "readme-check: FAILED: something still listens after the server ended:"
    listeners
    return 1
  fi
}
trap stop_server EXIT

fail() {
  echo "readme-check: FAILED: $*"
  [ -n "$log" ] && [ -f "$log" ] && { echo "--- the server's log (last 40 lines)"; tail -n 40 "$log"; }
  exit 1
}

# The ```sh blocks, each in a file of its own, and the server's start
# environment from the lines that run ./scripts/run.sh.
mkdir -p "$work/blocks"
python3 - "$repo/README.md" "$work/blocks" <<'EOF'
import re, sys
readme, out = sys.argv[1], sys.argv[2]
start = re.compile(r"^\s*((?:TAVMO_[A-Z0-9_]+=\S*\s+)*)\./scripts/run\.sh(\s+#.*)?\s*$")
test = re.compile(r"^\s*\./scripts/test\.sh(\s+#.*)?\s*$")
blocks, env, cur, lang = [], {}, None, None
for n, line in enumerate(open(readme, encoding="utf-8"), 1):
    line = line.rstrip("\n")
    if cur is None:
        m = re.match(r"^```(\S*)\s*$", line)
        if m:
            lang, cur = m.group(1), (n, [])
        continue
    if line.startswith("```"):
        if lang == "sh":
            blocks.append(cur)
        cur = None
        continue
    cur[1].append(line)
runnable = 0
with open(f"{out}/manifest", "w") as manifest:
    for first, lines in blocks:
        body = []
        for l in lines:
            m = start.match(l)
            if m:
                for a in m.group(1).split():
                    k, v = a.split("=", 1)
                    env[k] = v
            elif not test.match(l):
                body.append(l)
        if not any(l.strip() for l in body):
            continue
        runnable += 1
        with open(f"{out}/{runnable}.sh", "w") as f:
            f.write("\n".join(body) + "\n")
        title = next(l.strip() for l in body if l.strip())
        manifest.write(f"{runnable}\t{first}\t{title[:70]}\n")
with open(f"{out}/start.env", "w") as f:
    for k, v in env.items():
        f.write(f"{k}={v}\n")
if runnable == 0:
    sys.exit("no sh block to run in " + readme)
EOF
[ -s "$work/blocks/manifest" ] || fail "README.md has no block to run"

data="$work/data"
start_env=()
while IFS= read -r kv; do start_env+=("$kv"); done <"$work/blocks/start.env"

# Starts ./scripts/run.sh in the background with the README's variables;
# waits until it listens.
start_server() {
  stop_server || fail "the previous server did not go away"
  new_logs
  env "${start_env[@]}" TAVMO_DATA_DIR="$data" TAVMO_LISTEN=127.0.0.1:18471 HOME="$work/server-home" \
    ./scripts/run.sh >"$out" 2>"$log" &
  server_pid=$!
  for _ in $(seq 1 600); do
    grep -q 'msg="tavmo listening"' "$log" && return 0
    kill -0 "$server_pid" 2>/dev/null || fail "./scripts/run.sh ended before the server listened"
    sleep 0.1
  done
  fail "the server did not listen within 60 s"
}

echo "=== readme-check: the server through ./scripts/run.sh (${start_env[*]:-no variables}), data in $data"
t0=$(millis)
mkdir -p "$work/server-home"
start_server
echo "=== the server listens after $(($(millis) - t0)) ms"

# ---- the README's blocks, in one shell --------------------------------------
mkdir -p "$work/home/.ssh" "$work/cwd" "$work/shims"
chmod 700 "$work/home/.ssh"
# ssh takes its known hosts from the account's home, not from $HOME: the
# shims point it at the fresh home, as on a machine that never met this
# server.
for c in ssh sftp scp; do
  printf '#!/bin/sh\nexec /usr/bin/%s -o UserKnownHostsFile="$HOME/.ssh/known_hosts" "$@"\n' "$c" >"$work/shims/$c"
  chmod +x "$work/shims/$c"
done
runner="$work/blocks/run-all.sh"
cat >"$runner" <<'EOF'
# Sources each block in turn, so that the variables of one reach the next.
set -euo pipefail
millis() { echo $(($(date +%s%N) / 1000000)); }
blocks="$1"
mapfile -t readme_manifest <"$blocks/manifest"
readme_block="?"
# The block that failed, named on the way out.
trap 'st=$?; [ $st = 0 ] || echo "=== block $readme_block FAILED (exit $st)"' EXIT
for readme_entry in "${readme_manifest[@]}"; do
  IFS=$'\t' read -r readme_block readme_line readme_title <<<"$readme_entry"
  echo "=== block $readme_block (README.md line $readme_line): $readme_title"
  readme_t=$(millis)
  source "$blocks/$readme_block.sh" </dev/null
  echo "=== block $readme_block passed in $(($(millis) - readme_t)) ms"
done
EOF
rc=0
(
  cd "$work/cwd"
  env -i PATH="$work/shims:/usr/local/bin:/usr/bin:/bin" HOME="$work/home" LANG=C.UTF-8 TAVMO_DATA_DIR="$data" \
    timeout -k 10 90 bash "$runner" "$work/blocks"
) || rc=$?
[ "$rc" = 0 ] || fail "a README block failed (see above)"

# ---- what a start through run.sh promises ------------------------------------
echo "=== the start's promises"
if grep -n 'level=ERROR' "$log"; then fail "the start logged at ERROR"; fi
key="$data/secret.key"
[ -f "$key" ] || fail "run.sh wrote no $key"
mode=$(stat -c %a "$key")
[ "$mode" = 600 ] || fail "$key has mode $mode, not 600"
grep -qE '^[0-9a-f]{64}$' "$key" || fail "$key does not hold 64 hexadecimal digits"
pass=$(sed -n 's/^Password: //p' "$data/.first-run.txt")
base="http://127.0.0.1:18471"
grep -qx "Address:  $base" "$data/.first-run.txt" || fail "the first-run file does not name $base"
grep -q "  Admin UI:        $base/admin" "$out" || fail "the banner does not name $base"
cookies="$work/promises.cookies"
curl -sf -c "$cookies" -H 'Content-Type: application/json' \
  -d "{\"email\": \"admin\", \"password\": \"$pass\"}" "$base/api/auth/login" >/dev/null || fail "sign-in refused"
enrol=$(curl -s -o "$work/enrol.json" -w '%{http_code}' -b "$cookies" -X POST -H 'Content-Type: application/json' \
  -d '{}' "$base/api/auth/totp/enroll")
[ "$enrol" = 200 ] || fail "two-factor enrolment answered $enrol: $(cat "$work/enrol.json")"
grep -q '"secret"' "$work/enrol.json" || fail "two-factor enrolment gave no secret: $(cat "$work/enrol.json")"
before=$(sha256sum "$key")

echo "=== a second start"
start_server
[ "$(sha256sum "$key")" = "$before" ] || fail "the second start changed $key"
# The S3 key sealed before the restart still opens.
HOME="$work/home" aws --endpoint-url "$base/s3" s3 ls s3://Files/ >/dev/null ||
  fail "the S3 key made before the restart no longer signs"
if grep -n 'level=ERROR' "$log"; then fail "the second start logged at ERROR"; fi
stop_server || fail "the second server did not go away"

echo "=== the README's config.yaml"
python3 - "$repo/README.md" "$work/config.yaml" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
blocks = re.findall(r"^```yaml\n(.*?)^```", text, re.S | re.M)
if len(blocks) != 1:
    sys.exit(f"README.md has {len(blocks)} yaml blocks, not one")
open(sys.argv[2], "w").write(blocks[0])
EOF
mkdir -p "$work/yaml-files"
# Its folders are the example's; the data, the key file and the storage
# folder are this run's.
new_logs
TAVMO_DATA_DIR="$work/yaml-data" TAVMO_SECRET_KEY_FILE="$key" TAVMO_DEFAULT_STORAGE_PATH="$work/yaml-files" \
  HOME="$work/server-home" ./build/src/cmd/tavmo/tavmo serve --config "$work/config.yaml" \
  >"$out" 2>"$log" &
server_pid=$!
listening=""
for _ in $(seq 1 600); do
  if grep -q 'msg="sftp: listening"' "$log" && grep -q 'msg="tavmo listening"' "$log"; then
    listening=1
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || fail "tavmo serve --config (the README's config.yaml) ended"
  sleep 0.1
done
[ -n "$listening" ] || fail "the config.yaml server did not listen within 60 s"
[ -d "$work/yaml-data" ] || fail "the config.yaml server made no data folder $work/yaml-data"
grep -q 'msg="tavmo listening" addr=0.0.0.0:5212' "$log" || fail "the config.yaml server does not listen on 0.0.0.0:5212"
grep -q 'msg="sftp: listening"' "$log" || fail "the config.yaml server has no SFTP"
grep -q 'name=Files' "$log" || fail "the config.yaml server seeded no storage Files"
stop_server || fail "the config.yaml server did not go away"
echo "=== readme-check: passed in $(($(millis) - t0)) ms"
