#!/usr/bin/env python3
"""A test code host on 127.0.0.1 for app sources and update checks.

    codehost_fake.py PORT DIR

Answers from the folder tree under DIR:
  GET /<owner>/<repo>/<ref>/<path>          DIR/repos/<owner>/<repo>/<ref>/<path>
                                            (the ref one path segment, so
                                            "release%2F1" names the folder
                                            "release/1")
  GET /repos/<owner>/<repo>/releases?...    DIR/repos/<owner>/<repo>/releases.json
  GET /files/<path>                         DIR/files/<path> (address installs)
  GET /bytes/<n>                            n bytes of "a" (size limits)
  GET /healthz                              200 once it is up
Everything else is a 404. One JSON line per request goes to DIR/log
(method, path, user_agent).

Modes, by environment:
  CODEHOST_NO_MAIN=1    the ref "main" answers 404 for every file
  CODEHOST_STATUS=N     every request but /healthz answers status N
"""
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1])
ROOT = os.path.abspath(sys.argv[2])
LOG = os.path.join(ROOT, "log")
LOCK = threading.Lock()


def inside(base, *parts):
    """The path of parts under base, or None when it would leave it."""
    path = os.path.abspath(os.path.join(base, *parts))
    if path != base and not path.startswith(base + os.sep):
        return None
    return path


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        with LOCK, open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "user_agent": self.headers.get("User-Agent", "")}) + "\n")

    def answer(self, status, body=b"", kind="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def file(self, path, kind="application/octet-stream"):
        if path is None or not os.path.isfile(path):
            return self.answer(404, b"not found\n", "text/plain")
        with open(path, "rb") as f:
            self.answer(200, f.read(), kind)

    def do_GET(self):
        raw, _, _query = self.path.partition("?")
        if raw == "/healthz":
            return self.answer(200, b"ok\n", "text/plain")
        self.record()
        status = os.environ.get("CODEHOST_STATUS", "")
        if status:
            return self.answer(int(status), b"failing on purpose\n", "text/plain")
        segments = raw.split("/")[1:]
        if len(segments) == 2 and segments[0] == "bytes" and segments[1].isdigit():
            return self.answer(200, b"a" * int(segments[1]))
        if segments and segments[0] == "files":
            rest = [urllib.parse.unquote(s) for s in segments[1:]]
            return self.file(inside(os.path.join(ROOT, "files"), *rest) if rest else None)
        if len(segments) == 4 and segments[0] == "repos" and segments[3] == "releases":
            return self.file(inside(os.path.join(ROOT, "repos"), segments[1], segments[2], "releases.json"),
                             "application/json")
        if len(segments) >= 4:
            owner, repo, ref = segments[0], segments[1], urllib.parse.unquote(segments[2])
            if ref == "main" and os.environ.get("CODEHOST_NO_MAIN") == "1":
                return self.answer(404, b"not found\n", "text/plain")
            rest = [urllib.parse.unquote(s) for s in segments[3:]]
            return self.file(inside(os.path.join(ROOT, "repos"), owner, repo, ref, *rest))
        return self.answer(404, b"not found\n", "text/plain")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
