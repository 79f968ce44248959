#!/usr/bin/python3
"""A document server for the tests: it speaks the document server's side of
every exchange the server has with one (signed editor configurations,
fetches of signed links, save callbacks, conversions) and refuses what a
real one refuses. Started by scripts/docserver-fake-private.sh.

  docserver_fake.py PORT LOGFILE

Environment:
  JWT              "on" (default): every request must be signed with
                   JWT_SECRET; "off": unsigned requests are taken.
  JWT_SECRET       the shared signing secret (required with JWT=on). It is
                   never written to the log or to an answer.
  DOCSERVER_PUBLIC_URL  the address results and saved files are offered
                   on (default http://127.0.0.1:PORT; "{port}" in it
                   becomes PORT).
  DOCSERVER_SAVED  how a saved file is offered: "" (plainly),
                   "redirect-origin" (behind a redirect to another origin),
                   "redirect5" (behind five redirects), "redirect-to"
                   (behind a redirect to DOCSERVER_REDIRECT_URL), "notzip" (a body
                   that is no zip archive, labelled with the document's
                   type), "ods" (an xlsx document saved as ods), "slow"
                   (answered after DOCSERVER_DELAY seconds, default 65).
  CONVERT_ERROR    -4, -5 or -10: every conversion fails with that code.
  CONVERT_HTTP     an HTTP status (404): the conversion path answers it.
  CONVERT_DELAY    seconds every conversion answer waits; a client that
                   hangs up meanwhile is logged as {"closed": true}.
  HEALTHCHECK      how GET /healthcheck answers: "ok" (default, 200),
                   "503" (always 503), "503twice" (503 to the next two
                   requests, then 200), "redirect" (a 302 to
                   HEALTHCHECK_REDIRECT_URL, default an address where
                   nothing listens), "stall" (200 after HEALTHCHECK_STALL
                   seconds, default 10). POST /fake/health with
                   {"mode": ...} switches it while the fake runs.
  CALLBACK_TIMEOUT seconds a save callback may take (default 120).
  CALLBACK_RETRIES how often a save callback answered with error 1 and a
                   message beginning "fetch saved doc" is sent again, a
                   second apart, as a real document server retries
                   (default 20).

The stub editor's save (POST /fake/save, with the signed configuration as
"token") takes, beside the edited "text": "file", a local file whose
bytes are the saved document (streamed from disk when fetched), and
"filetype", the format the save is made in; a text saved as xlsx (or
xlsm) is made into a workbook, its rows split at "delimiter" (default
","). A word-processing document is shown as its paragraphs' text and
saved as a document holding the edited text.

Each request is one JSON line in LOGFILE: method, path, the decoded token
claims (null when unsigned) and the answer.
"""

import io
import json
import os
import select
import socket
import struct
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import zipfile
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt

PORT = int(sys.argv[1])
LOG = sys.argv[2]
JWT_ON = os.environ.get("JWT", "on").lower() != "off"
SECRET = os.environ.get("JWT_SECRET", "")
PUBLIC = (os.environ.get("DOCSERVER_PUBLIC_URL", "").replace("{port}", str(PORT)).rstrip("/") or
          "http://127.0.0.1:%d" % PORT)
REDIRECT_URL = os.environ.get("DOCSERVER_REDIRECT_URL", "")
SAVED_MODE = os.environ.get("DOCSERVER_SAVED", "")
DELAY = float(os.environ.get("DOCSERVER_DELAY", "65"))
CONVERT_ERROR = int(os.environ.get("CONVERT_ERROR", "0") or "0")
CONVERT_HTTP = int(os.environ.get("CONVERT_HTTP", "0") or "0")
CONVERT_DELAY = float(os.environ.get("CONVERT_DELAY", "0") or "0")
CALLBACK_TIMEOUT = float(os.environ.get("CALLBACK_TIMEOUT", "120") or "120")
CALLBACK_RETRIES = int(os.environ.get("CALLBACK_RETRIES", "20") or "20")
HEALTH = {"mode": os.environ.get("HEALTHCHECK", "ok") or "ok", "left503": 2}
HEALTH_REDIRECT = os.environ.get("HEALTHCHECK_REDIRECT_URL", "") or "http://127.0.0.1:9/healthcheck"
HEALTH_STALL = float(os.environ.get("HEALTHCHECK_STALL", "10") or "10")
FETCH_TIMEOUT = 30
MAX_FETCH = 64 << 20

if JWT_ON and not SECRET:
    sys.stderr.write("docserver_fake: JWT=on needs JWT_SECRET\n")
    sys.exit(2)

log_lock = threading.Lock()
state_lock = threading.Lock()
cache = {}  # "<key>/output.<ext>" -> bytes
conversions = {}  # conversion key -> number of polls answered


def log_line(method, path, claims, answer):
    line = json.dumps({"method": method, "path": path, "claims": claims, "answer": answer}, sort_keys=True)
    with log_lock, open(LOG, "a") as f:
        f.write(line + "\n")


def verify(token):
    """The token's claims, or None when it does not verify."""
    if not token:
        return None
    try:
        return jwt.decode(token, SECRET, algorithms=["HS256"], options={"verify_aud": False})
    except jwt.PyJWTError:
        return None


def sign(claims):
    return jwt.encode(claims, SECRET, algorithm="HS256")


def bearer(headers):
    auth = headers.get("Authorization", "")
    return auth[len("Bearer "):].strip() if auth.startswith("Bearer ") else ""


def fetch(url):
    """GET url as the document server does (redirects followed); the body
    or an error text."""
    try:
        with urllib.request.urlopen(urllib.request.Request(url, method="GET"), timeout=FETCH_TIMEOUT) as r:
            body = r.read(MAX_FETCH + 1)
            if len(body) > MAX_FETCH:
                return None, "too large"
            return body, None
    except urllib.error.HTTPError as e:
        return None, "HTTP %d" % e.code
    except (urllib.error.URLError, OSError, ValueError) as e:
        return None, str(e)


def png_320():
    """A plain white 320x320 PNG."""
    w = h = 320
    raw = b"".join(b"\x00" + b"\xff\xff\xff" * w for _ in range(h))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def small_docx(text="converted"):
    """A valid word-processing document of one paragraph per line."""
    from xml.sax.saxutils import escape
    paras = "".join('<w:p><w:r><w:t xml:space="preserve">%s</w:t></w:r></w:p>' % escape(line)
                    for line in text.split("\n"))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/content-types"><Default Extension="rels" ContentType="application/'
                   'vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType='
                   '"application/xml"/><Override PartName="/word/document.xml" ContentType="application/'
                   'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.'
                   'openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://'
                   'schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target='
                   '"word/document.xml"/></Relationships>')
        z.writestr("word/document.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.'
                   'openxmlformats.org/wordprocessingml/2006/main"><w:body>' + paras + '</w:body></w:document>')
    return out.getvalue()


def docx_text(data):
    """The paragraphs of a word-processing document, one per line; None
    when the bytes are no such document."""
    import re
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            xml = z.read("word/document.xml").decode("utf-8")
    except (zipfile.BadZipFile, KeyError, UnicodeDecodeError):
        return None
    from xml.sax.saxutils import unescape
    paras = []
    for p in re.findall(r"<w:p[ >].*?</w:p>", xml, re.S):
        paras.append(unescape("".join(re.findall(r"<w:t[^>]*>(.*?)</w:t>", p, re.S))))
    return "\n".join(paras)


def text_to_xlsx(text, delimiter):
    """A workbook of one sheet holding the text's rows as text cells."""
    import csv
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    for row in csv.reader(io.StringIO(text), delimiter=delimiter):
        ws.append(row)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


PNG = png_320()
DOCX = small_docx()


def xlsx_to_csv(data):
    try:
        import csv
        import openpyxl
    except ImportError:
        return None, -1
    try:
        wb = openpyxl.load_workbook(io.BytesIO(data), read_only=True, data_only=True)
    except Exception:  # openpyxl raises many kinds for a broken file
        return None, -3
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\r\n")
    for row in wb.worksheets[0].iter_rows(values_only=True):
        w.writerow(["" if v is None else v for v in row])
    return out.getvalue().encode("utf-8"), 0


def convert(data, filetype, outputtype):
    """The result bytes and 0, or None and the document server's error."""
    if outputtype == "png":
        return PNG, 0
    if filetype == "txt" and outputtype == "docx":
        return DOCX, 0
    if filetype in ("xlsx", "xlsm") and outputtype == "csv":
        return xlsx_to_csv(data)
    if filetype == outputtype:
        return data, 0
    return None, -1


EDITOR_JS = r"""
(function () {
  // The fake's own base: the script's address without its path, so that
  // an editor frame that lets the page reach only the document server's
  // address (with a path prefix too) lets these requests through.
  var src = document.currentScript ? document.currentScript.src : "";
  var fake = src.replace(/\/web-apps\/apps\/api\/documents\/api\.js(\?.*)?$/, "");
  function DocEditor(id, config) {
    var events = (config && config.events) || {};
    var fire = function (name, data) { if (typeof events[name] === "function") events[name]({ data: data }); };
    var doc = config.document || {}, ed = config.editorConfig || {};
    var mount = document.getElementById(id);
    mount.innerHTML = "";
    var title = document.createElement("h1"); title.className = "fake-title"; title.textContent = doc.title || "";
    var mode = document.createElement("p"); mode.className = "fake-mode"; mode.textContent = ed.mode || "edit";
    var text = document.createElement("textarea"); text.className = "fake-text"; text.readOnly = ed.mode === "view";
    var status = document.createElement("p"); status.className = "fake-status";
    var save = document.createElement("button"); save.className = "fake-save"; save.textContent = "Save";
    var close = document.createElement("button"); close.className = "fake-close"; close.textContent = "Close";
    [title, mode, text, save, close, status].forEach(function (e) { mount.appendChild(e); });
    var dirty = false;
    var post = function (path, body) {
      return fetch(fake + path, { method: "POST", headers: { "Content-Type": "application/json" },
                                  body: JSON.stringify(body) }).then(function (r) { return r.json(); });
    };
    text.addEventListener("input", function () {
      if (!dirty) { dirty = true; fire("onDocumentStateChange", true); }
    });
    var send = function (closing) {
      post("/fake/save", { token: config.token || "", config: config, text: text.value, close: closing, dirty: dirty })
        .then(function (a) {
          status.textContent = JSON.stringify(a.callback);
          if (a.error) { fire("onError", { errorCode: a.error, errorDescription: a.message || "" }); return; }
          dirty = false;
          fire("onDocumentStateChange", false);
        }, function (e) { fire("onError", { errorCode: -1, errorDescription: String(e) }); });
    };
    save.addEventListener("click", function () { send(false); });
    close.addEventListener("click", function () { send(true); });
    post("/fake/open", { token: config.token || "", config: config }).then(function (a) {
      if (a.error) { fire("onError", { errorCode: a.error, errorDescription: a.message || "" }); return; }
      text.value = a.text;
      if (a.lossy) fire("onWarning", { errorCode: 1, errorDescription: "the document is not UTF-8 text" });
      fire("onDocumentReady");
    }, function (e) { fire("onError", { errorCode: -1, errorDescription: String(e) }); });
    this.destroyEditor = function () { mount.innerHTML = ""; };
  }
  window.DocsAPI = { DocEditor: DocEditor };
})();
"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "docserver-fake"

    def log_message(self, fmt, *args):  # the JSON log is the record
        pass

    def answer(self, status, body, ctype="application/json", claims=None, extra=None, headers=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        # The line is written before any byte of the answer leaves, so a
        # client that reads the log once it has its answer (or only its
        # headers, as one following a redirect) always finds the line.
        logged = body if not isinstance(body, bytes) else {"status": status, "bytes": len(body)}
        if isinstance(logged, dict) and extra:
            logged = dict(logged, **extra)
        log_line(self.command, self.path, claims, logged if ctype == "application/json" else
                 {"status": status, "bytes": len(data)})
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Access-Control-Allow-Origin", "*")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def read_json(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n > 0 else b""
        try:
            body = json.loads(raw or b"null")
        except ValueError:
            return None
        return body if isinstance(body, dict) else None

    def do_OPTIONS(self):
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Methods", "GET, POST")
        self.send_header("Access-Control-Allow-Headers", "Content-Type, Authorization")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/healthz":
            return self.answer(200, {"ok": True})
        if path.endswith("/healthcheck"):
            return self.healthcheck()
        # A proxy in front may keep a path prefix of its own.
        if path.endswith("/web-apps/apps/api/documents/api.js"):
            return self.answer(200, EDITOR_JS.encode(), ctype="application/javascript")
        if path.startswith("/cache/files/"):
            return self.saved_file(path)
        return self.answer(404, {"error": "not found"})

    def healthcheck(self):
        # Whether the probe carried credentials: a health check needs none.
        extra = {"authorization": bool(self.headers.get("Authorization")),
                 "cookie": bool(self.headers.get("Cookie"))}
        with state_lock:
            mode = HEALTH["mode"]
            if mode == "503twice":
                if HEALTH["left503"] > 0:
                    HEALTH["left503"] -= 1
                else:
                    mode = "ok"
        if mode == "503":
            return self.answer(503, {"status": 503}, extra=extra)
        if mode == "503twice":
            return self.answer(503, {"status": 503, "twice": True}, extra=extra)
        if mode == "redirect":
            return self.answer(302, {"status": 302}, extra=extra, headers={"Location": HEALTH_REDIRECT})
        if mode == "stall":
            # Logged on arrival, so a client that gave up finds its request.
            log_line(self.command, self.path, None, dict(extra, stalling=True))
            time.sleep(HEALTH_STALL)
            return self.answer(200, {"status": 200, "healthy": True, "after_stall": True}, extra=extra)
        return self.answer(200, {"status": 200, "healthy": True}, extra=extra)

    def saved_file(self, path):
        name = path[len("/cache/files/"):]
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        with state_lock:
            data = cache.get(name)
        if data is None:
            return self.answer(404, {"error": "not found"})
        if isinstance(data, tuple):  # ("file", path): streamed from disk
            return self.saved_from_disk(name, query, data[1])
        if SAVED_MODE == "redirect-origin" and "moved" not in query:
            # The same server under another host name is another origin.
            to = "http://localhost:%d/cache/files/%s?moved=1" % (PORT, name)
            return self.answer(302, {"redirect": to}, headers={"Location": to})
        if SAVED_MODE == "redirect-to":
            return self.answer(302, {"redirect": REDIRECT_URL}, headers={"Location": REDIRECT_URL})
        if SAVED_MODE == "redirect5":
            hop = int((query.get("hop") or ["0"])[0])
            if hop < 5:
                to = "%s/cache/files/%s?hop=%d" % (PUBLIC, name, hop + 1)
                return self.answer(302, {"redirect": to}, headers={"Location": to})
        if SAVED_MODE == "slow":
            time.sleep(DELAY)
        return self.answer(200, data, ctype="application/octet-stream")

    def saved_from_disk(self, name, query, path):
        try:
            size = os.path.getsize(path)
            f = open(path, "rb")
        except OSError:
            return self.answer(404, {"error": "not found"})
        with f:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            sent = 0
            try:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    sent += len(chunk)
            except OSError:
                pass
        log_line(self.command, self.path, None, {"status": 200, "bytes": sent})
        return None

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/ConvertService.ashx":
            return self.conversion()
        if path.endswith("/fake/open"):
            return self.editor_open()
        if path.endswith("/fake/save"):
            return self.editor_save()
        if path == "/fake/health":
            body = self.read_json() or {}
            mode = body.get("mode", "")
            if mode not in ("ok", "503", "503twice", "redirect", "stall"):
                return self.answer(400, {"error": "unknown mode"})
            with state_lock:
                HEALTH["mode"] = mode
                HEALTH["left503"] = 2
            return self.answer(200, {"mode": mode})
        return self.answer(404, {"error": "not found"})

    # --- conversion ---
    def hung_up(self, seconds):
        """Waits up to seconds; True when the client closed meanwhile."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.connection], [], [], min(0.1, max(0.0, end - time.monotonic())))
            if ready:
                try:
                    if self.connection.recv(1, socket.MSG_PEEK) == b"":
                        return True
                except OSError:
                    return True
                time.sleep(0.05)
        return False

    def conversion(self):
        body = self.read_json()
        if CONVERT_DELAY > 0 and self.hung_up(CONVERT_DELAY):
            log_line(self.command, self.path, None, {"closed": True})
            self.close_connection = True
            return None
        if CONVERT_HTTP:
            return self.answer(CONVERT_HTTP, {"error": "not found"})
        if body is None:
            return self.answer(200, {"error": -8}, extra={"why": "the body is not a JSON object"})
        claims = None
        req = dict(body)
        req.pop("token", None)
        if JWT_ON:
            claims = verify(body.get("token", ""))
            head = verify(bearer(self.headers))
            if claims is None or head is None:
                return self.answer(200, {"error": -8}, claims=claims, extra={"why": "unsigned or badly signed"})
            if not isinstance(head.get("payload"), dict) or head["payload"] != claims:
                return self.answer(200, {"error": -8}, claims=claims,
                                   extra={"why": "the header's payload is not the body's"})
            req = claims
        for k in ("url", "filetype", "outputtype", "key"):
            if not isinstance(req.get(k), str) or not req.get(k):
                return self.answer(200, {"error": -7}, claims=claims, extra={"why": "missing " + k})
        if CONVERT_ERROR:
            return self.answer(200, {"error": CONVERT_ERROR}, claims=claims)
        key = req["key"]
        with state_lock:
            polls = conversions.get(key, 0)
            conversions[key] = polls + 1
        if polls == 0:
            data, why = fetch(req["url"])
            if data is None:
                with state_lock:
                    conversions.pop(key, None)
                return self.answer(200, {"error": -4}, claims=claims, extra={"why": why})
            out, code = convert(data, req["filetype"].lower(), req["outputtype"].lower())
            if out is None:
                with state_lock:
                    conversions.pop(key, None)
                return self.answer(200, {"error": code}, claims=claims)
            with state_lock:
                cache["conv-%s/output.%s" % (key, req["outputtype"].lower())] = out
            return self.answer(200, {"endConvert": False, "percent": 50, "error": 0}, claims=claims)
        name = "conv-%s/output.%s" % (key, req["outputtype"].lower())
        with state_lock:
            ready = name in cache
        if not ready:
            return self.answer(200, {"error": -1}, claims=claims)
        return self.answer(200, {"endConvert": True, "percent": 100, "error": 0, "fileType": req["outputtype"].lower(),
                                 "fileUrl": "%s/cache/files/%s" % (PUBLIC, name)}, claims=claims)

    # --- the stub editor's two requests ---
    def editor_config(self, body):
        """The verified configuration and its claims, or an error answer."""
        if body is None:
            return None, None, "the body is not a JSON object"
        if JWT_ON:
            claims = verify(body.get("token", ""))
            if claims is None:
                return None, None, "the editor configuration is not signed with the shared secret"
            return claims, claims, None
        config = body.get("config")
        if not isinstance(config, dict):
            return None, None, "no configuration"
        return config, None, None

    def editor_open(self):
        config, claims, why = self.editor_config(self.read_json())
        if config is None:
            return self.answer(200, {"error": -20, "message": why})
        doc = config.get("document") or {}
        url = doc.get("url", "")
        data, why = fetch(url)
        if data is None:
            return self.answer(200, {"error": -4, "message": "download failed: " + why}, claims=claims)
        shown = docx_text(data) if (doc.get("fileType") or "").lower() == "docx" else None
        text = shown if shown is not None else data.decode("utf-8", errors="replace")
        lossy = shown is None and text.encode("utf-8") != data
        return self.answer(200, {"error": 0, "text": text, "lossy": lossy}, claims=claims)

    def editor_save(self):
        body = self.read_json()
        config, claims, why = self.editor_config(body)
        if config is None:
            return self.answer(200, {"error": -20, "message": why})
        doc = config.get("document") or {}
        ed = config.get("editorConfig") or {}
        key = doc.get("key", "")
        ext = (doc.get("fileType") or "").lower()
        callback = ed.get("callbackUrl", "")
        if not key or not ext or not callback:
            return self.answer(200, {"error": -7, "message": "key, fileType and callbackUrl are required"},
                               claims=claims)
        # A real server holds the document it downloaded; the fake fetches
        # it again so a refused link shows here too.
        original, why = fetch(doc.get("url", ""))
        if original is None:
            return self.answer(200, {"error": -4, "message": "download failed: " + why}, claims=claims)
        closing, dirty = bool(body.get("close")), bool(body.get("dirty"))
        status = 6 if not closing else (2 if dirty else 4)
        text = str(body.get("text", ""))
        filetype = str(body.get("filetype") or ext).lower()
        if ext in ("txt", "csv") and filetype in ("xlsx", "xlsm"):
            edited = text_to_xlsx(text, str(body.get("delimiter") or ","))
        elif ext in ("txt", "csv"):
            edited = text.encode("utf-8")
        elif ext == "docx" and filetype == "docx" and docx_text(original) is not None:
            edited = small_docx(text) if text != docx_text(original) else original
        else:
            edited = original
        if SAVED_MODE == "notzip":
            edited = b"this body is not a zip archive"
        if SAVED_MODE == "ods" and ext == "xlsx":
            filetype = "ods"
        if body.get("file"):
            edited = ("file", str(body["file"]))
        name = "%s/output.%s" % (key, filetype)
        with state_lock:
            cache[name] = edited
        user = (ed.get("user") or {}).get("id", "")
        payload = {"key": key, "status": status, "users": [user] if user else []}
        if status in (2, 6):
            payload["url"] = "%s/cache/files/%s" % (PUBLIC, name)
            payload["filetype"] = filetype
        out = dict(payload)
        headers = {"Content-Type": "application/json"}
        if JWT_ON:
            out["token"] = sign(payload)
            headers["Authorization"] = "Bearer " + sign({"payload": payload})
        tries = 0
        while True:
            tries += 1
            req = urllib.request.Request(callback, data=json.dumps(out).encode(), headers=headers, method="POST")
            try:
                with urllib.request.urlopen(req, timeout=CALLBACK_TIMEOUT) as r:
                    reply = json.loads(r.read(1 << 20) or b"null")
            except urllib.error.HTTPError as e:
                reply = {"http": e.code}
            except (urllib.error.URLError, OSError, ValueError) as e:
                reply = {"failed": str(e)}
            again = (isinstance(reply, dict) and reply.get("error") == 1 and
                     str(reply.get("message", "")).startswith("fetch saved doc") and tries <= CALLBACK_RETRIES)
            log_line("CALLBACK", callback, None, {"reply": reply, "try": tries})
            if not again:
                break
            time.sleep(1)
        ok = isinstance(reply, dict) and reply.get("error") == 0
        answer = {"error": 0 if ok else -1, "callback": reply, "status": status, "tries": tries}
        if not ok:
            answer["message"] = (reply.get("message") if isinstance(reply, dict) else None) or "the save was refused"
        return self.answer(200, answer, claims=claims)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False


Server(("127.0.0.1", PORT), Handler).serve_forever()
