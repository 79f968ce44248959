"""What the test peers written in Python share: a threaded HTTP/1.1 server on
127.0.0.1 that speaks HTTPS with DIR/server.pem and DIR/server.key when asked
(TLS 1.2 at least), does each TLS handshake on the connection's own thread so
that a client that never finishes one holds nobody else up, and keeps
clients that go away out of its output.

  class Handler(TLSHandler, BaseHTTPRequestHandler): peer_name = "my-peer"
  PeerServer(("127.0.0.1", port), Handler, tls_dir=DIR or None).serve_forever()
"""

import os
import socket
import ssl
import sys
from http.server import ThreadingHTTPServer


class TLSHandler:
    """A handler mix-in: finishes the handshake of a TLS connection first."""

    peer_name = "peer"

    def setup(self):
        super().setup()
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError) as e:
                sys.stderr.write("%s: handshake failed: %s\n" % (self.peer_name, e))
                raise
            self.request.settimeout(None)

    def log_message(self, fmt, *args):  # the peers keep records of their own
        pass


class PeerServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, tls_dir=None):
        super().__init__(addr, handler)
        self.tls = None
        if tls_dir:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.minimum_version = ssl.TLSVersion.TLSv1_2
            self.tls.load_cert_chain(os.path.join(tls_dir, "server.pem"), os.path.join(tls_dir, "server.key"))

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls:
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        err = sys.exc_info()[1]
        if not isinstance(err, (ssl.SSLError, ConnectionError, BrokenPipeError, socket.timeout)):
            super().handle_error(request, client_address)
