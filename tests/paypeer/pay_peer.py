#!/usr/bin/python3
"""The card-payment provider for the tests: checkout sessions, the payer's
page and the signed events it posts back, over plain HTTP on 127.0.0.1.
Started by scripts/paypeer-private.sh.

  pay_peer.py PORT DIR

DIR/secret holds the API key it takes (Authorization "Bearer <key>") and
DIR/webhook_secret the key it signs events with; DIR/webhook_url, written by
the test once the server runs, is where events go.

POST /v1/checkout/sessions takes the form of a checkout session (mode,
line_items[0][price], line_items[0][quantity], success_url, cancel_url,
client_reference_id, metadata[plan]) and answers {"id", "url"}, the url
being this peer's /pay/<id>. A wrong key answers 401, a price that does not
begin with "price_" 400, both with the provider's error object. While the
file DIR/freeze exists the endpoint answers nothing (for up to 120 s).

GET /pay/<id>?result=paid (or any other payment status) posts the event
"checkout.session.completed" of that session to the webhook address,
signed as the provider signs ("Stripe-Signature: t=<now>,v1=<hex of
HMAC-SHA256(secret, t + "." + body)>"), then sends the payer to the
session's success address when the server took it (200), else answers a
page with the server's status and body. sign=bad signs with another key,
sign=old with a timestamp 301 seconds old; POST /replay sends the last
event again exactly as it went (same body, same header).

Each request is one JSON line in DIR/log: "method", "path", "auth" (the
Authorization header), "form" (a checkout's fields), "sorted" (whether the
form's keys came in sorted order); each delivery is a line with "delivery"
(the server's status), "event" and "answer".
"""

import hashlib
import hmac
import itertools
import json
import os
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_http import PeerServer, TLSHandler  # noqa: E402

PORT = int(sys.argv[1])
DIR = sys.argv[2]
LOCK = threading.Lock()
SESSIONS = {}
COUNTER = itertools.count(1)
LAST = {}


def read(name):
    try:
        with open(os.path.join(DIR, name), encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


def log(entry):
    with LOCK:
        with open(os.path.join(DIR, "log"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def sign(body, secret, ts):
    mac = hmac.new(secret.encode(), str(ts).encode() + b"." + body, hashlib.sha256).hexdigest()
    return "t=%d,v1=%s" % (ts, mac)


def deliver(body, header):
    url = read("webhook_url")
    req = urllib.request.Request(url, data=body, method="POST",
                                 headers={"Content-Type": "application/json", "Stripe-Signature": header})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            status, answer = r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        status, answer = e.code, e.read().decode("utf-8", "replace")
    except OSError as e:
        status, answer = 0, str(e)
    with LOCK:
        LAST["body"], LAST["header"] = body, header
    log({"delivery": status, "event": json.loads(body), "answer": answer})
    return status, answer


class Handler(TLSHandler, BaseHTTPRequestHandler):
    peer_name = "pay-peer"
    protocol_version = "HTTP/1.1"

    def answer(self, status, doc=None, html=None, headers=()):
        if html is not None:
            data, kind = html.encode(), "text/html; charset=utf-8"
        else:
            data, kind = json.dumps(doc).encode(), "application/json"
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        if path == "/replay":
            with LOCK:
                body, header = LAST.get("body"), LAST.get("header")
            if body is None:
                return self.answer(409, {"error": "nothing sent yet"})
            status, answer = deliver(body, header)
            return self.answer(200, {"delivery": status, "answer": answer})
        if path != "/v1/checkout/sessions":
            return self.answer(404, {"error": {"message": "Unrecognized request URL"}})
        pairs = urllib.parse.parse_qsl(raw.decode(), keep_blank_values=True)
        keys = [k for k, _ in pairs]
        form = dict(pairs)
        auth = self.headers.get("Authorization", "")
        log({"method": "POST", "path": path, "auth": auth, "form": form, "sorted": keys == sorted(keys),
             "content_type": self.headers.get("Content-Type", "")})
        deadline = time.time() + 120
        while os.path.exists(os.path.join(DIR, "freeze")) and time.time() < deadline:
            time.sleep(0.1)
        if auth != "Bearer " + read("secret"):
            return self.answer(401, {"error": {"type": "invalid_request_error", "message": "Invalid API Key provided"}})
        price = form.get("line_items[0][price]", "")
        if not price.startswith("price_"):
            return self.answer(400, {"error": {"type": "invalid_request_error", "message": "No such price: '%s'" % price}})
        for need in ("mode", "success_url", "cancel_url", "line_items[0][quantity]"):
            if not form.get(need):
                return self.answer(400, {"error": {"type": "invalid_request_error", "message": "Missing required param: " + need}})
        sid = "cs_test_%d" % next(COUNTER)
        with LOCK:
            SESSIONS[sid] = form
        self.answer(200, {"id": sid, "object": "checkout.session", "url": "http://127.0.0.1:%d/pay/%s" % (PORT, sid)})

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(parts.query))
        if parts.path == "/favicon.ico":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        log({"method": "GET", "path": parts.path, "query": q})
        if not parts.path.startswith("/pay/"):
            return self.answer(404, {"error": {"message": "Unrecognized request URL"}})
        sid = parts.path[len("/pay/"):]
        with LOCK:
            form = SESSIONS.get(sid)
        if form is None:
            return self.answer(404, html="<!doctype html><title>Checkout</title><h1>No such checkout</h1>")
        if "result" not in q:
            return self.answer(200, html=(
                "<!doctype html><title>Checkout</title><h1>Test checkout</h1>"
                "<p>Price %s</p><p><a id=\"pay\" href=\"?result=paid\">Pay</a> "
                "<a id=\"cancel\" href=\"%s\">Cancel</a></p>" % (form.get("line_items[0][price]", ""), form.get("cancel_url", ""))))
        n = next(COUNTER)
        event = {
            "id": "evt_test_%d" % n,
            "object": "event",
            "type": "checkout.session.completed",
            "data": {"object": {
                "id": sid,
                "object": "checkout.session",
                "client_reference_id": form.get("client_reference_id", ""),
                "customer": "cus_test_%d" % n,
                "subscription": "sub_test_%d" % n,
                "payment_status": q["result"],
                "metadata": {"plan": form.get("metadata[plan]", "")},
            }},
        }
        body = json.dumps(event).encode()
        secret, ts = read("webhook_secret"), int(time.time())
        if q.get("sign") == "bad":
            secret = secret + "-not"
        if q.get("sign") == "old":
            ts -= 301
        status, answer = deliver(body, sign(body, secret, ts))
        if status == 200:
            to = form.get("success_url", "").replace("{CHECKOUT_SESSION_ID}", sid)
            return self.answer(303, {"status": status}, headers=(("Location", to),))
        self.answer(200, html="<!doctype html><title>Checkout</title><h1>The shop refused the payment</h1>"
                              "<p id=\"status\">%d</p><pre id=\"answer\">%s</pre>" % (status, answer.replace("<", "&lt;")))


PeerServer(("127.0.0.1", PORT), Handler).serve_forever()
