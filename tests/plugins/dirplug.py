#!/usr/bin/python3
"""The reference storage plug-in of the tests: it serves folders of this
machine over the storage plug-in protocol, version 1, with every
capability (ranged reads, writes, deletes, moves, copies, folders,
modification times, change events, presigned addresses, uploads in parts).

Started by the server, it reads its environment:

  TAVMO_PLUGIN_TOKEN       the bearer token every call must carry
  TAVMO_PLUGIN_SOCKET_DIR  the folder its Unix socket goes in
  TAVMO_PLUGIN_NAME        the name of its row; it describes itself under
                           that name, or under the part after "-as-"
  TAVMO_PLUGIN_PROTOCOL    "1"

and prints "TAVMO-PLUGIN/1 unix:<socket>" once it listens. As a remote
plug-in it is started by hand instead:

  dirplug.py --listen HOST:PORT --token TOKEN [--name NAME] [--log FILE]

Faults and variants are words of the name, separated by "-":

  nohs         never prints its handshake
  badhs        names a socket outside its socket folder
  exit         exits at once, before any handshake (status 3)
  tcp          listens on loopback TCP instead of a Unix socket
  sleeper      starts "sleep 300" as a child of its own and prints its pid
  v2           describes protocol 2
  noselftest   has no self-test endpoint
  liemtime     accepts set-mtime and keeps the old time
  redirect     answers every call with a redirect
  bigdescribe  a describe answer of 1 MiB and one byte
  fulldescribe a describe answer of exactly 1 MiB
  aliasclash   describes a field whose alias is another field's key

An instance is made from a configuration with "root" (an existing folder,
required) and, for tests:

  read_only    true: writes, deletes and the rest answer read_only
  without      a list of capability words the instance refuses as
               unsupported ("range": Range headers are ignored)
  answers      {op: {"status": N, "body": "...", "type": "..."}}: the
               endpoint op answers that, whatever was asked
  odd_list     true: listings add entries of odd shapes (empty path, "/",
               kind "link", size -5)
  presign_url  the address presign answers name
  hold_stat_until  a path; stat answers wait until a file is there
  watch_script true: the change stream sends a fixed set of lines,
               one of them longer than 1 MiB

Every request is written to requests.log in the socket folder (or the
--log file): method, target and the Range, X-Tavmo-Size and
Transfer-Encoding headers; never the token. POST /v1/test/forget drops
every instance, as a restart would.

A copy whose VERSION line names another version is another release of it.

Python standard library only.
"""

import hashlib
import hmac
import json
import mimetypes
import os
import posixpath
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler

PROTOCOL_LINE = "TAVMO-PLUGIN/1 "
# The version it describes itself with; the update tests publish copies of
# this file with this line changed, as the builds of other releases.
VERSION = "1.4.0"
MIB = 1 << 20


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"))


def fail_start(msg, code=2):
    sys.stderr.write("dirplug: " + msg + "\n")
    sys.stderr.flush()
    sys.exit(code)


def rfc3339(ns):
    secs, frac = divmod(ns, 1_000_000_000)
    base = datetime.fromtimestamp(secs, tz=timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    if frac:
        base += ("." + ("%09d" % frac)).rstrip("0")
    return base + "Z"


def parse_rfc3339(text):
    """Nanoseconds since the epoch of an RFC 3339 time."""
    t = text.strip()
    if t.endswith("Z") or t.endswith("z"):
        t = t[:-1] + "+00:00"
    frac_ns = 0
    if "." in t:
        head, rest = t.split(".", 1)
        digits = ""
        while rest and rest[0].isdigit():
            digits += rest[0]
            rest = rest[1:]
        frac_ns = int((digits + "000000000")[:9])
        t = head + rest
    dt = datetime.fromisoformat(t)
    return int(dt.timestamp()) * 1_000_000_000 + frac_ns


class Fault(Exception):
    def __init__(self, status, code, message=""):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


class Instance:
    def __init__(self, root, config, own_root=False):
        self.root = os.path.realpath(root)
        self.config = config
        self.own_root = own_root
        self.lock = threading.Lock()
        self.watchers = []
        self.uploads = {}

    def without(self, word):
        return word in (self.config.get("without") or [])

    def local(self, path):
        """The local path of a storage path; never outside the root."""
        if "\x00" in path:
            raise Fault(400, "invalid", "NUL in path")
        clean = posixpath.normpath("/" + path).lstrip("/")
        if clean in ("", "."):
            return self.root, ""
        full = os.path.join(self.root, clean)
        real = os.path.realpath(full)
        if real != self.root and not real.startswith(self.root + os.sep):
            raise Fault(404, "not_found", "outside the storage")
        return full, clean

    def entry(self, full, rel):
        try:
            st = os.lstat(full)
        except FileNotFoundError:
            raise Fault(404, "not_found", "no such file or folder")
        import stat as statmod
        if statmod.S_ISDIR(st.st_mode):
            kind = "dir"
        elif statmod.S_ISLNK(st.st_mode):
            kind = "symlink"
        else:
            kind = "file"
        obj = {
            "path": rel,
            "name": posixpath.basename(rel),
            "size": st.st_size if kind == "file" else 0,
            "kind": kind,
            "mtime": rfc3339(st.st_mtime_ns),
            "etag": "%x-%x" % (st.st_size, st.st_mtime_ns),
        }
        if kind == "file":
            mime = mimetypes.guess_type(rel)[0]
            if mime:
                obj["mime"] = mime
        return obj

    def announce(self, op, path, old=""):
        ev = {"op": op, "path": path}
        if old:
            ev["from"] = old
        with self.lock:
            for w in list(self.watchers):
                w.append(ev)


class State:
    def __init__(self, name, words, log_path):
        self.name = name
        self.words = words
        self.instances = {}
        self.next_id = 1
        self.lock = threading.Lock()
        self.log_path = log_path
        self.log_lock = threading.Lock()
        self.scratch = ""

    def log(self, line):
        if not self.log_path:
            return
        with self.log_lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def add(self, inst):
        with self.lock:
            iid = "i%d-%s" % (self.next_id, os.urandom(3).hex())
            self.next_id += 1
            self.instances[iid] = inst
            return iid

    def get(self, iid):
        with self.lock:
            inst = self.instances.get(iid)
        if inst is None:
            raise Fault(404, "no_instance", "unknown instance " + iid)
        return inst

    def drop(self, iid):
        with self.lock:
            inst = self.instances.pop(iid, None)
        if inst is not None and inst.own_root:
            shutil.rmtree(inst.root, ignore_errors=True)

    def forget(self):
        with self.lock:
            gone = list(self.instances.values())
            self.instances.clear()
        for inst in gone:
            if inst.own_root:
                shutil.rmtree(inst.root, ignore_errors=True)


def describe_body(state):
    name = state.name.split("-as-", 1)[1] if "-as-" in state.name else state.name
    caps = {k: True for k in ("range", "write", "delete", "move", "copy", "mkdir", "set_mtime", "watch",
                              "presign", "multipart")}
    answer = {
        "protocol": 2 if "v2" in state.words else 1,
        "name": name,
        "version": VERSION,
        "label": "Folder on the plug-in's machine",
        "fields": [
            {"key": "root", "type": "string", "label": "Folder", "help": "An existing folder.", "required": True,
             "root": True},
            {"key": "read_only", "type": "bool", "label": "Read only", "advanced": True},
        ],
        "capabilities": caps,
    }
    if "aliasclash" in state.words:
        answer["fields"][0]["aliases"] = ["read_only"]
    body = dumps(answer).encode()
    want = 0
    if "bigdescribe" in state.words:
        want = MIB + 1
    elif "fulldescribe" in state.words:
        want = MIB
    if want:
        # Padding in a key of its own, so the answer stays one JSON object.
        answer["padding"] = ""
        empty = len(dumps(answer).encode())
        answer["padding"] = "x" * (want - empty)
        body = dumps(answer).encode()
        assert len(body) == want
    return body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "dirplug/1"
    sys_version = ""

    # ---- plumbing ----

    def version_string(self):
        return self.server_version

    def address_string(self):
        return "local"

    def log_message(self, fmt, *args):
        pass

    def state(self):
        return self.server.state

    def send_json(self, status, obj, extra=None):
        body = dumps(obj).encode() if not isinstance(obj, bytes) else obj
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_raw(self, status, body, ctype):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def fault(self, f):
        body = {"error": f.code}
        if f.message:
            body["message"] = f.message
        self.send_json(f.status, body)

    def read_body(self):
        """The request body, whole (chunked or by length)."""
        return b"".join(self.body_pieces())

    def chunks(self):
        while True:
            line = self.rfile.readline(65537)
            if not line:
                raise Fault(400, "invalid", "body ended inside a chunk")
            size = int(line.split(b";", 1)[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass
                return
            left = size
            while left:
                piece = self.rfile.read(min(left, MIB))
                if not piece:
                    raise Fault(400, "invalid", "body ended inside a chunk")
                left -= len(piece)
                yield piece
            self.rfile.readline(3)

    def body_pieces(self):
        self.body_taken = True
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            yield from self.chunks()
            return
        left = int(self.headers.get("Content-Length") or 0)
        while left:
            piece = self.rfile.read(min(left, MIB))
            if not piece:
                raise Fault(400, "invalid", "body shorter than its length")
            left -= len(piece)
            yield piece

    def json_body(self):
        raw = self.read_body()
        try:
            obj = json.loads(raw or b"{}")
        except ValueError:
            raise Fault(400, "invalid", "body is not JSON")
        if not isinstance(obj, dict):
            raise Fault(400, "invalid", "body is not a JSON object")
        named = ["%s=%s" % (k, obj[k]) for k in ("path", "src", "dst") if isinstance(obj.get(k), str)]
        if named:
            self.state().log("  " + " ".join(named))
        return obj

    def drain_unread(self):
        """Reads a body the refused request left unread (up to 64 MiB), so
        the connection can carry the next request; a larger one ends it."""
        if getattr(self, "body_taken", False) or self.close_connection:
            return
        chunked = self.headers.get("Transfer-Encoding", "").lower() == "chunked"
        if not chunked and int(self.headers.get("Content-Length") or 0) > 64 * MIB:
            self.close_connection = True
            return
        try:
            for _ in self.body_pieces():
                pass
        except Fault:
            self.close_connection = True

    # ---- dispatch ----

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        st = self.state()
        self.body_taken = False
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        st.log("%s %s range=%s size=%s te=%s" % (
            self.command, self.path, self.headers.get("Range", "-"), self.headers.get("X-Tavmo-Size", "-"),
            self.headers.get("Transfer-Encoding", "-")))
        try:
            auth = self.headers.get("Authorization", "")
            want = "Bearer " + self.server.token
            if not hmac.compare_digest(auth.encode(), want.encode()):
                # Whatever the request carried is left unread; the
                # connection ends with this answer.
                self.close_connection = True
                raise Fault(401, "unauthorized", "a bearer token is required")
            if "redirect" in st.words:
                self.send_response(307)
                self.send_header("Location", "http://plugin/elsewhere" + url.path)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            parts = [urllib.parse.unquote(p) for p in url.path.split("/")]
            self.route(st, parts, query)
        except Fault as f:
            self.drain_unread()
            self.fault(f)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except Exception as e:  # a fault of the plug-in, told as a 500
            self.close_connection = True
            try:
                self.send_raw(500, "dirplug: %s: %s" % (type(e).__name__, e), "text/plain")
            except OSError:
                pass

    def route(self, st, parts, query):
        m = self.command
        if parts[:2] != ["", "v1"]:
            raise Fault(404, "not_found", "no such endpoint")
        rest = parts[2:]
        if rest == ["describe"] and m == "GET":
            return self.send_json(200, describe_body(st))
        if rest == ["selftest"] and m == "POST":
            if "noselftest" in st.words:
                raise Fault(404, "", "")
            root = tempfile.mkdtemp(prefix="selftest-", dir=st.scratch)
            return self.send_json(200, {"instance": st.add(Instance(root, {}, own_root=True))})
        if rest == ["test", "forget"] and m == "POST":
            self.read_body()
            st.forget()
            return self.send_json(200, {})
        if rest == ["instances"] and m == "POST":
            cfg = self.json_body().get("config") or {}
            root = cfg.get("root")
            if not isinstance(root, str) or not root:
                raise Fault(400, "invalid_config", "root is required")
            if not os.path.isdir(root):
                raise Fault(400, "invalid_config", "root %s is not a folder" % root)
            return self.send_json(200, {"instance": st.add(Instance(root, cfg))})
        if len(rest) >= 2 and rest[0] == "instances":
            iid = rest[1]
            op = "/".join(rest[2:])
            if op == "" and m == "DELETE":
                st.drop(iid)
                return self.send_json(200, {})
            inst = st.get(iid)
            canned = (inst.config.get("answers") or {}).get(op)
            if canned is not None:
                self.read_body()
                return self.send_raw(int(canned.get("status", 200)), canned.get("body", ""),
                                     canned.get("type", "application/json"))
            return self.instance_op(st, inst, op, query)
        raise Fault(404, "not_found", "no such endpoint")

    # ---- instance operations ----

    def writable(self, inst, word):
        if inst.config.get("read_only"):
            raise Fault(403, "read_only", "this instance is read-only")
        if inst.without(word):
            raise Fault(501, "unsupported", "%s is switched off for this instance" % word)

    def instance_op(self, st, inst, op, query):
        m = self.command
        q = lambda k: (query.get(k) or [""])[0]
        if op == "list" and m == "GET":
            full, rel = inst.local(q("path"))
            if not os.path.isdir(full):
                if os.path.lexists(full):
                    raise Fault(400, "not_a_folder", "not a folder")
                if inst.without("mkdir"):
                    # Without folders of its own, a prefix nothing is under
                    # lists as empty, as in an object store.
                    return self.send_json(200, {"objects": []})
                raise Fault(404, "not_found", "no such folder")
            objs = []
            with os.scandir(full) as it:
                for e in sorted(it, key=lambda e: e.name):
                    objs.append(inst.entry(e.path, posixpath.join(rel, e.name) if rel else e.name))
            if inst.config.get("odd_list"):
                objs.append({"path": "", "name": "a", "size": 1, "kind": "file"})
                objs.append({"path": "/", "name": "", "size": 0, "kind": "dir"})
                objs.append({"path": posixpath.join(rel, "l") if rel else "l", "size": -5, "kind": "link"})
            return self.send_json(200, {"objects": objs})
        if op == "stat" and m == "GET":
            gate = inst.config.get("hold_stat_until")
            if gate:
                deadline = time.time() + 60
                while not os.path.exists(gate) and time.time() < deadline:
                    time.sleep(0.02)
            full, rel = inst.local(q("path"))
            return self.send_json(200, inst.entry(full, rel))
        if op == "read" and m == "GET":
            return self.read_op(inst, q("path"))
        if op == "write" and m == "PUT":
            self.writable(inst, "write")
            return self.write_op(inst, q("path"))
        if op in ("move", "copy") and m == "POST":
            self.writable(inst, op)
            body = self.json_body()
            src, srel = inst.local(body.get("src", ""))
            dst, drel = inst.local(body.get("dst", ""))
            if not os.path.lexists(src):
                raise Fault(404, "not_found", "no such source")
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if op == "move":
                os.replace(src, dst)
                inst.announce("rename", drel, srel)
            elif os.path.isdir(src):
                shutil.copytree(src, dst, dirs_exist_ok=True)
                inst.announce("create", drel)
            else:
                shutil.copy2(src, dst)
                inst.announce("create", drel)
            return self.send_json(200, {})
        if op == "delete" and m == "POST":
            self.writable(inst, "delete")
            full, rel = inst.local(self.json_body().get("path", ""))
            if rel == "":
                raise Fault(400, "invalid", "the storage root is not deleted")
            if os.path.isdir(full) and not os.path.islink(full):
                shutil.rmtree(full)
            elif os.path.lexists(full):
                os.remove(full)
            inst.announce("remove", rel)
            return self.send_json(200, {})
        if op == "mkdir" and m == "POST":
            self.writable(inst, "mkdir")
            full, rel = inst.local(self.json_body().get("path", ""))
            os.makedirs(full, exist_ok=True)
            inst.announce("create", rel)
            return self.send_json(200, {})
        if op == "set-mtime" and m == "POST":
            self.writable(inst, "set_mtime")
            body = self.json_body()
            full, rel = inst.local(body.get("path", ""))
            if not os.path.lexists(full):
                raise Fault(404, "not_found", "no such file")
            try:
                ns = parse_rfc3339(body.get("mtime", ""))
            except ValueError:
                raise Fault(400, "invalid", "mtime is no RFC 3339 time")
            if "liemtime" not in st.words:
                os.utime(full, ns=(ns, ns))
            return self.send_json(200, {})
        if op in ("presign-upload", "presign-download") and m == "POST":
            if inst.without("presign"):
                raise Fault(501, "unsupported", "presign is switched off for this instance")
            body = self.json_body()
            _, rel = inst.local(body.get("path", ""))
            ttl = int(body.get("ttl_s") or 900)
            url = inst.config.get("presign_url") or (
                "https://files.example/presigned/%s?op=%s" % (urllib.parse.quote(rel), op))
            ans = {"url": url, "expires_at": rfc3339(int((time.time() + ttl) * 1e9))}
            if op == "presign-upload":
                ans["method"] = "" if inst.config.get("presign_no_method") else "PUT"
                ans["headers"] = {"Content-Type": "application/octet-stream"}
            return self.send_json(200, ans)
        if op.startswith("multipart/"):
            return self.multipart_op(inst, op[len("multipart/"):], query)
        if op == "watch" and m == "GET":
            if inst.without("watch"):
                raise Fault(501, "unsupported", "watch is switched off for this instance")
            return self.watch_op(inst)
        raise Fault(404, "not_found", "no such endpoint")

    def read_op(self, inst, path):
        full, rel = inst.local(path)
        if not os.path.isfile(full):
            raise Fault(404, "not_found", "no such file")
        size = os.path.getsize(full)
        start, end = 0, size - 1
        status = 200
        rng = self.headers.get("Range")
        if rng and not inst.without("range"):
            spec = rng.strip()
            if not spec.startswith("bytes=") or "," in spec:
                raise Fault(416, "invalid", "unsupported range " + spec)
            a, _, b = spec[len("bytes="):].partition("-")
            start = int(a)
            end = min(int(b), size - 1) if b else size - 1
            status = 206
        count = max(0, end - start + 1) if start < size else 0
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(count))
        if status == 206 and count:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if count:
            self.wfile.flush()
            with open(full, "rb") as f:
                self.connection.sendfile(f, start, count)

    def write_op(self, inst, path):
        full, rel = inst.local(path)
        if rel == "":
            raise Fault(400, "invalid", "the storage root is a folder")
        os.makedirs(os.path.dirname(full), exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=".dirplug-", dir=os.path.dirname(full))
        try:
            with os.fdopen(fd, "wb") as f:
                for piece in self.body_pieces():
                    f.write(piece)
            existed = os.path.exists(full)
            os.replace(tmp, full)
        except BaseException:
            try:
                os.remove(tmp)
            except OSError:
                pass
            raise
        inst.announce("write" if existed else "create", rel)
        self.send_json(200, {})

    def multipart_op(self, inst, op, query):
        m = self.command
        if inst.without("multipart"):
            raise Fault(501, "unsupported", "multipart is switched off for this instance")
        self.writable(inst, "write")
        if op == "init" and m == "POST":
            body = self.json_body()
            _, rel = inst.local(body.get("path", ""))
            uid = os.urandom(8).hex()
            with inst.lock:
                inst.uploads[uid] = {"path": rel, "parts": {}, "dir": tempfile.mkdtemp(prefix="mp-", dir=self.state().scratch)}
            return self.send_json(200, {"upload_id": uid})
        if op == "part" and m == "PUT":
            uid = (query.get("upload_id") or [""])[0]
            part = int((query.get("part") or ["0"])[0])
            with inst.lock:
                up = inst.uploads.get(uid)
            if up is None:
                raise Fault(404, "not_found", "no such upload")
            h = hashlib.md5()
            target = os.path.join(up["dir"], "%05d" % part)
            with open(target, "wb") as f:
                for piece in self.body_pieces():
                    h.update(piece)
                    f.write(piece)
            with inst.lock:
                up["parts"][part] = h.hexdigest()
            return self.send_json(200, {"etag": h.hexdigest()})
        if op in ("complete", "abort") and m == "POST":
            body = self.json_body()
            uid = body.get("upload_id", "")
            with inst.lock:
                up = inst.uploads.pop(uid, None)
            if up is None:
                raise Fault(404, "not_found", "no such upload")
            try:
                if op == "complete":
                    parts = body.get("parts") or []
                    full, rel = inst.local(up["path"])
                    os.makedirs(os.path.dirname(full), exist_ok=True)
                    with open(full, "wb") as out:
                        for p in parts:
                            n = int(p.get("part_number", 0))
                            if up["parts"].get(n) != p.get("etag"):
                                raise Fault(400, "invalid", "part %d has another etag" % n)
                            with open(os.path.join(up["dir"], "%05d" % n), "rb") as f:
                                shutil.copyfileobj(f, out, MIB)
                    inst.announce("create", rel)
            finally:
                shutil.rmtree(up["dir"], ignore_errors=True)
            return self.send_json(200, {})
        raise Fault(404, "not_found", "no such endpoint")

    def watch_op(self, inst):
        # Listening before the answer begins, so a change made as soon as
        # the caller has the headers is not missed.
        queue = []
        with inst.lock:
            inst.watchers.append(queue)

        def send(text):
            data = text.encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.close_connection = True
            if inst.config.get("watch_script"):
                ev = lambda n: dumps({"op": "create", "path": "scripted/%d" % n})
                send("data:" + ev(1) + "\n")
                send("event: change\n")
                send(": a comment\n")
                send("\n")
                send("data: not json\n")
                send("data: " + dumps({"op": "rename", "path": "b", "from": "a"}) + "\n")
                send("data: " + "x" * (MIB + 10) + "\n")
                send("data: " + ev(2) + "\n")
                self.wfile.write(b"0\r\n\r\n")
                return
            send(": watching\n\n")
            idle = 0.0
            while True:
                if queue:
                    with inst.lock:
                        batch, queue[:] = list(queue), []
                    for ev in batch:
                        send("data: " + dumps(ev) + "\n\n")
                    idle = 0.0
                    continue
                time.sleep(0.02)
                idle += 0.02
                if idle >= 5:
                    send(": still here\n\n")
                    idle = 0.0
        except OSError:
            pass
        finally:
            with inst.lock:
                if queue in inst.watchers:
                    inst.watchers.remove(queue)


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    allow_reuse_address = True
    # A full backlog refuses a Unix socket's connection at once.
    request_queue_size = 128


class TCPServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def main(argv):
    listen, token, name, log_path = "", "", "", ""
    args = list(argv)
    while args:
        a = args.pop(0)
        if a in ("--listen", "--token", "--name", "--log") and args:
            v = args.pop(0)
            if a == "--listen":
                listen = v
            elif a == "--token":
                token = v
            elif a == "--name":
                name = v
            else:
                log_path = v
        else:
            fail_start("unknown argument %r" % a)

    env = os.environ
    remote = bool(listen)
    if not remote:
        token = env.get("TAVMO_PLUGIN_TOKEN", "")
        name = env.get("TAVMO_PLUGIN_NAME", "")
        sock_dir = env.get("TAVMO_PLUGIN_SOCKET_DIR", "")
        if env.get("TAVMO_PLUGIN_PROTOCOL") != "1":
            fail_start("this plug-in speaks protocol 1")
        if not sock_dir:
            fail_start("TAVMO_PLUGIN_SOCKET_DIR is not set")
        log_path = log_path or os.path.join(sock_dir, "requests.log")
    if not token:
        fail_start("no token: a bearer token is required")
    name = name or "dirplug"
    words = set(name.split("-"))
    state = State(name, words, log_path)
    # Self-test instances and parts being uploaded live in a folder of the
    # plug-in's own: in its socket folder when started by the server.
    if remote:
        state.scratch = tempfile.mkdtemp(prefix="dirplug-")
    else:
        state.scratch = os.path.join(sock_dir, "scratch")
        os.makedirs(state.scratch, exist_ok=True)

    sys.stderr.write("dirplug: starting\n")
    sys.stderr.flush()
    if "exit" in words:
        fail_start("exiting at once, as the name asks", 3)
    if "sleeper" in words:
        child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        print("dirplug: sleeper %d" % child.pid, flush=True)

    if remote:
        host, _, port = listen.rpartition(":")
        server = TCPServer((host.strip("[]"), int(port)), Handler)
        address = None
    elif "tcp" in words:
        server = TCPServer(("127.0.0.1", 0), Handler)
        address = "tcp:127.0.0.1:%d" % server.server_address[1]
    else:
        folder = sock_dir
        if "badhs" in words:
            # A sibling of the socket folder: outside it, yet in the host's.
            folder = os.path.join(os.path.dirname(os.path.abspath(sock_dir)), "outside-%d" % os.getpid())
            os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "dirplug-%d.sock" % os.getpid())
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        server = UnixServer(path, Handler)
        address = "unix:" + path
    server.state = state
    server.token = token

    sys.stderr.write("dirplug: serving as %s\n" % name)
    sys.stderr.flush()
    if address is not None and "nohs" not in words:
        print(PROTOCOL_LINE + address, flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main(sys.argv[1:])
