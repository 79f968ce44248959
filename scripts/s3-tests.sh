#!/usr/bin/env bash
# Runs ceph's s3-tests (an outside S3 conformance suite) against a private
# instance of the executable. Not run by CI: the suite is fetched from its
# public repository, which a CI machine may not reach.
#
#   S3TESTS_COMMIT=<commit> scripts/s3-tests.sh [PYTEST ARGS...]
#   S3TESTS_DIR=<a checkout> scripts/s3-tests.sh [PYTEST ARGS...]
#   scripts/s3-tests.sh --check        the instance, its keys and buckets only
#
# Environment:
#   TAVMO_BIN        the executable (default build/src/cmd/tavmo/tavmo)
#   S3TESTS_REPO     where the suite is cloned from (default its public repository)
#   S3TESTS_COMMIT   the commit to run, pinned: the clone is checked out at it
#   S3TESTS_DIR      a checkout to use instead of a clone
#   S3TESTS_BUCKETS  how many buckets to make (default 2500; each test takes
#                    fresh ones)
#   S3TESTS_KEEP=1   keep the temporary folder (the instance's log, the
#                    suite's configuration and its JUnit report)
#
# Without PYTEST ARGS the classes the S3 API offers are selected: listings
# (version 1 and 2), ranges, object reads and writes, copies, multipart
# uploads, conditional requests and presigned V4 addresses. The summary
# line of pytest gives the counts; the JUnit report names each failure.
#
# Needs Debian's python3 with python3-pytest, python3-boto3,
# python3-munch, python3-isodate, python3-lxml, python3-requests,
# python3-tz, python3-httplib2 and python3-yaml (the script says which
# are missing), git and curl.
#
# Buckets are storages here, made by an administrator and never created
# or deleted over S3. So the buckets the suite will ask for (its prefix and
# a counter) are made beforehand in the catalogue, each a local folder, and
# a small pytest plugin in place of the suite's bucket clean-up empties a
# bucket of its objects instead of deleting it.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${TAVMO_BIN:-$here/build/src/cmd/tavmo/tavmo}
repo=${S3TESTS_REPO:-https://github.com/ceph/s3-tests.git}
buckets=${S3TESTS_BUCKETS:-2500}
prefix=tavmo-s3t-
check_only=0
if [ "${1:-}" = "--check" ]; then
  check_only=1
  shift
fi

die() {
  echo "s3-tests: $*" >&2
  exit 1
}

[ -x "$bin" ] || die "no executable at $bin (build first, or set TAVMO_BIN)"
command -v curl >/dev/null || die "curl is not installed"
python=/usr/bin/python3
[ -x "$python" ] || die "Debian's python3 is not installed"
missing=()
for m in boto3:python3-boto3 pytest:python3-pytest munch:python3-munch isodate:python3-isodate lxml:python3-lxml \
  requests:python3-requests pytz:python3-tz httplib2:python3-httplib2 yaml:python3-yaml; do
  "$python" -c "import ${m%%:*}" 2>/dev/null || missing+=("${m#*:}")
done
if [ "$check_only" = 1 ]; then
  "$python" -c "import boto3" 2>/dev/null || die "python3-boto3 is missing: apt-get install python3-boto3"
elif [ ${#missing[@]} -gt 0 ]; then
  die "missing Debian packages: apt-get install ${missing[*]}"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavmo-s3-tests.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ "${S3TESTS_KEEP:-}" = 1 ]; then
    echo "s3-tests: kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# The suite first: a failed fetch stops here, before anything is started.
suite=
if [ "$check_only" = 0 ]; then
  if [ -n "${S3TESTS_DIR:-}" ]; then
    suite=$(cd "$S3TESTS_DIR" && pwd)
  else
    [ -n "${S3TESTS_COMMIT:-}" ] || die "set S3TESTS_COMMIT to the commit of the suite to run (or S3TESTS_DIR to a checkout)"
    command -v git >/dev/null || die "git is not installed"
    suite=$work/s3-tests
    git clone --quiet "$repo" "$suite" || die "could not clone $repo"
    git -C "$suite" -c advice.detachedHead=false checkout --quiet "$S3TESTS_COMMIT" ||
      die "no commit $S3TESTS_COMMIT in $repo"
  fi
  # The suite's package: "s3tests" in its current layout, "s3tests_boto3"
  # in older ones.
  package=
  for p in s3tests s3tests_boto3; do
    if [ -f "$suite/$p/functional/test_s3.py" ]; then
      package=$p
      break
    fi
  done
  [ -n "$package" ] || die "$suite holds neither s3tests/functional/test_s3.py nor s3tests_boto3/functional/test_s3.py"
  echo "s3-tests: suite at $(git -C "$suite" rev-parse HEAD 2>/dev/null || echo "$suite")"
fi

port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
admin_email=s3tests-admin@example.test
password="s3-tests password $(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
mkdir -p "$work/data" "$work/buckets"
serve_env=(HOME="$work" TAVMO_DATA_DIR="$work/data" TAVMO_LISTEN="127.0.0.1:$port"
  TAVMO_ADMIN_EMAIL="$admin_email" TAVMO_ADMIN_PASSWORD="$password")

# Starts the executable and waits for its health route.
start_server() {
  env -i PATH=/usr/bin:/bin "${serve_env[@]}" "$@" "$bin" serve >>"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 600); do
    if curl -fsS -o /dev/null "http://localhost:$port/healthz" 2>/dev/null; then return 0; fi
    kill -0 "$server_pid" 2>/dev/null || die "the server ended at start; see $work/server.log (S3TESTS_KEEP=1 keeps it)"
    sleep 0.1
  done
  die "the server did not answer within a minute"
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# The first start makes the catalogue; the accounts and the buckets go in
# while the server is down.
start_server
stop_server
"$python" - "$work/data/instance.sqlite" "$work/buckets" "$prefix" "$buckets" <<'EOF'
import json, os, sqlite3, sys
db, folder, prefix, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
c = sqlite3.connect(db)
rows = []
for n in range(1, count + 1):
    name = f"{prefix}{n}"
    path = os.path.join(folder, name)
    os.mkdir(path)
    rows.append((name, "local", "/" + name, json.dumps({"path": path}), 1))
c.executemany("INSERT INTO storages (name, driver, mount_path, config_json, enabled) VALUES (?, ?, ?, ?, ?)", rows)
# The suite's three accounts share the administrator's password.
for who in ("main", "alt", "tenant"):
    c.execute("INSERT INTO users (email, username, password_hash, role, provider_id, enabled) "
              "SELECT ?, ?, password_hash, 'user', provider_id, 1 FROM users WHERE role = 'admin' ORDER BY id LIMIT 1",
              (f"s3tests-{who}@example.test", f"s3tests-{who}"))
c.commit()
EOF
start_server TAVMO_SECRET_KEY="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')" TAVMO_S3_DOMAIN=127.0.0.1

# Each account signs in and mints its access key. The S3 host is
# 127.0.0.1, so the web API is asked on the name localhost.
keys=$(PASSWORD="$password" "$python" - "http://localhost:$port" <<'EOF'
import json, os, sys, urllib.request
base, password = sys.argv[1], os.environ["PASSWORD"]
def post(path, body, headers):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json", **headers})
    with urllib.request.urlopen(req) as r:
        return json.load(r)
out = {}
for who in ("main", "alt", "tenant"):
    token = post("/api/auth/login", {"email": f"s3tests-{who}@example.test", "password": password}, {})["token"]
    made = post("/api/auth/s3-keys", {}, {"Cookie": "tavmo_session=" + token})
    out[who] = {"id": made["key"]["access_key_id"], "secret": made["secret"]}
print(json.dumps(out))
EOF
)

# The suite's configuration.
KEYS="$keys" "$python" - "$work/s3tests.conf" "$port" "$prefix" <<'EOF'
import json, os, sys
path, port, prefix, keys = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(os.environ["KEYS"])
out = [f"[DEFAULT]\nhost = 127.0.0.1\nport = {port}\nis_secure = False\nssl_verify = False\n",
       f"[fixtures]\nbucket prefix = {prefix}\n"]
def account(section, who):
    return (f"[{section}]\ndisplay_name = s3tests-{who}\nuser_id = s3tests-{who}\n"
            f"email = s3tests-{who}@example.test\napi_name = default\n"
            f"access_key = {keys[who]['id']}\nsecret_key = {keys[who]['secret']}\n")
# The suite's tenant account names its tenant; accounts here have none.
out += [account("s3 main", "main"), account("s3 alt", "alt"), account("s3 tenant", "tenant") + "tenant = \n",
        account("iam", "main"), account("iam root", "main"), account("iam alt root", "alt")]
open(path, "w").write("\n".join(out))
EOF

# The buckets and keys work before the suite is asked to use them.
S3_ENDPOINT="http://127.0.0.1:$port" KEYS="$keys" PREFIX="$prefix" "$python" - <<'EOF'
import json, os, boto3
from botocore.config import Config
k = json.loads(os.environ["KEYS"])["main"]
c = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"], aws_access_key_id=k["id"],
                 aws_secret_access_key=k["secret"], region_name="us-east-1",
                 config=Config(signature_version="s3v4", retries={"max_attempts": 1}))
bucket = os.environ["PREFIX"] + "1"
c.create_bucket(Bucket=bucket)
c.put_object(Bucket=bucket, Key="check", Body=b"check")
assert c.get_object(Bucket=bucket, Key="check")["Body"].read() == b"check"
c.delete_object(Bucket=bucket, Key="check")
names = [b["Name"] for b in c.list_buckets()["Buckets"]]
assert bucket in names, names
print(f"s3-tests: instance ready, {len(names)} buckets")
EOF
if [ "$check_only" = 1 ]; then exit 0; fi

# The clean-up the suite runs before and after each test deletes every
# bucket of its prefix; here a bucket is emptied and kept (the next test
# takes the next one).
mkdir -p "$work/plugin"
cat >"$work/plugin/tavmo_buckets.py" <<'EOF'
import pytest
from botocore.exceptions import ClientError


def _functional():
    import importlib
    import os
    return importlib.import_module(os.environ["S3TESTS_PACKAGE"] + ".functional")


def _empty(client, bucket):
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        objects = [{"Key": o["Key"]} for o in page.get("Contents", [])]
        if objects:
            client.delete_objects(Bucket=bucket, Delete={"Objects": objects, "Quiet": True})
    # Listing unfinished uploads is not offered (501): those a test left
    # stay behind in a bucket no later test uses.
    try:
        uploads = client.list_multipart_uploads(Bucket=bucket).get("Uploads", [])
    except ClientError:
        uploads = []
    for up in uploads:
        try:
            client.abort_multipart_upload(Bucket=bucket, Key=up["Key"], UploadId=up["UploadId"])
        except ClientError:
            pass


def _nuke_prefixed_buckets(prefix, client=None):
    f = _functional()
    client = client or f.get_client()
    for b in client.list_buckets().get("Buckets", []):
        if b["Name"].startswith(prefix):
            _empty(client, b["Name"])


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(session, config, items):
    # The package's own clean-up and any module that imported it by name.
    f = _functional()
    f.nuke_prefixed_buckets = _nuke_prefixed_buckets
    for item in items:
        if hasattr(item.module, "nuke_prefixed_buckets"):
            item.module.nuke_prefixed_buckets = _nuke_prefixed_buckets
EOF

select="bucket_list or listv2 or list_objects or ranged_request or object_read or object_write or put_object \
or get_object or object_head or object_copy or copy_object or multipart or abort_multipart or list_parts \
or ifmatch or ifnonematch or if_match or if_none_match or ifmodified or ifunmodified or presign or raw_get \
or raw_put or object_create"
args=("$@")
if [ ${#args[@]} -eq 0 ]; then args=(-k "$select"); fi
cd "$suite"
set +e
S3TEST_CONF="$work/s3tests.conf" S3TESTS_PACKAGE="$package" PYTHONPATH="$work/plugin:$suite" "$python" -m pytest \
  -p tavmo_buckets -o cache_dir="$work/pytest-cache" --junitxml="$work/report.xml" -q -rfE \
  "$package/functional/test_s3.py" "${args[@]}" | tee "$work/pytest.out"
rc=${PIPESTATUS[0]}
set -e
# The counts, from the JUnit report whatever pytest's summary looked like.
[ -f "$work/report.xml" ] && "$python" - "$work/report.xml" <<'EOF'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suites = [root] if root.tag == "testsuite" else list(root)
n = {k: sum(int(s.get(k, 0)) for s in suites) for k in ("tests", "failures", "errors", "skipped")}
passed = n["tests"] - n["failures"] - n["errors"] - n["skipped"]
print(f"s3-tests: {passed} passed, {n['failures']} failed, {n['errors']} errors, {n['skipped']} skipped of {n['tests']}")
EOF
true
[ "${S3TESTS_KEEP:-}" = 1 ] && echo "s3-tests: JUnit report at $work/report.xml"
exit $rc
