#!/usr/bin/python3
"""A release feed for the tests: the files of a folder served over HTTPS,
as a publisher's release host serves the manifest, its signature and the
release archives. Started by scripts/release-feed-private.sh.

  release_feed.py PORT DIR

DIR/www holds what is served: GET /stable.json answers DIR/www/stable.json,
and so on; a name that is not there answers 404. The peer speaks HTTPS with
DIR/server.pem and DIR/server.key (a certificate for localhost and 127.0.0.1
signed by DIR/ca.pem).

Each request is one JSON line in DIR/log, written before it is answered:
"method", "path" and "headers" (names in lower case). A connection whose
first byte opens no TLS handshake is logged as {"plain": true} and closed.
"""

import json
import os
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_http import PeerServer, TLSHandler  # noqa: E402

PORT = int(sys.argv[1])
DIR = sys.argv[2]
WWW = os.path.join(DIR, "www")
LOG_LOCK = threading.Lock()


def log(entry):
    with LOG_LOCK:
        with open(os.path.join(DIR, "log"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(TLSHandler, BaseHTTPRequestHandler):
    peer_name = "release-feed"
    protocol_version = "HTTP/1.1"

    def setup(self):
        # A connection that closes unsent is a probe of the port; one whose
        # first byte opens no TLS handshake is a plain request, logged.
        self.request.settimeout(10)
        try:
            first = self.request.recv(1, socket.MSG_PEEK)
        except OSError:
            first = b""
        if first != b"\x16":
            if first:
                log({"plain": True})
            raise ConnectionAbortedError("no TLS handshake")
        self.request = self.server.tls.wrap_socket(self.request, server_side=True, do_handshake_on_connect=False)
        super().setup()

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        log({"method": "GET", "path": self.path,
             "headers": {k.lower(): v for k, v in self.headers.items()}})
        name = os.path.normpath(path.lstrip("/"))
        file = os.path.join(WWW, name)
        if name.startswith("..") or not os.path.isfile(file):
            self.answer(404, "text/plain", b"not found\n")
            return
        with open(file, "rb") as f:
            body = f.read()
        self.answer(200, "application/json" if name.endswith(".json") else "application/octet-stream", body)

    def answer(self, status, ctype, body):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(PeerServer):
    def get_request(self):
        # The handshake waits until the handler has looked at the first byte.
        return self.socket.accept()


def main():
    os.makedirs(WWW, exist_ok=True)
    Server(("127.0.0.1", PORT), Handler, tls_dir=DIR).serve_forever()


if __name__ == "__main__":
    main()
