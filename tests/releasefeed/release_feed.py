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

import http.server
import json
import os
import socket
import ssl
import sys
import threading

PORT = int(sys.argv[1])
DIR = sys.argv[2]
WWW = os.path.join(DIR, "www")
LOG_LOCK = threading.Lock()


def log(entry):
    with LOG_LOCK:
        with open(os.path.join(DIR, "log"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # the JSON log is the record
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        log({"method": "GET", "path": self.path,
             "headers": {k.lower(): v for k, v in self.headers.items()}})
        name = os.path.normpath(path.lstrip("/"))
        file = os.path.join(WWW, name)
        if name.startswith("..") or not os.path.isfile(file):
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(file, "rb") as f:
            body = f.read()
        self.send_response(200)
        ctype = "application/json" if name.endswith(".json") else "application/octet-stream"
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, addr, handler, context):
        super().__init__(addr, handler)
        self.context = context

    def finish_request(self, request, client_address):
        # A connection that closes unsent is a probe of the port; one whose
        # first byte opens no TLS handshake is a plain request, logged.
        request.settimeout(10)
        try:
            first = request.recv(1, socket.MSG_PEEK)
        except OSError:
            first = b""
        if not first:
            request.close()
            return
        if first != b"\x16":
            log({"plain": True})
            request.close()
            return
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        self.RequestHandlerClass(tls, client_address, self)


def main():
    os.makedirs(WWW, exist_ok=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(DIR, "server.pem"), os.path.join(DIR, "server.key"))
    srv = Server(("127.0.0.1", PORT), Handler, ctx)
    srv.serve_forever()


if __name__ == "__main__":
    main()
