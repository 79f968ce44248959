#!/usr/bin/python3
"""An app store for the tests: it speaks the store protocol over HTTPS on
loopback, signs with Ed25519 keys it makes itself (python3-cryptography),
and is steered by the test through a control API. Started by
scripts/store-peer-private.sh.

  store_peer.py PORT DIR

Its canonical JSON form and its signatures are written here from the
protocol's rules, independently of the server's code.

The store's routes (every request to a path outside /_peer/ is one JSON
line in DIR/log, written before it is answered: "n" from 1, "method",
"path", "query", "headers" with lower-case names, "body" as text):

  GET  /v1/keys.json                   the published key set
  GET  /v1/install/<token>             the signed install link of a token:
                                       404 unknown, 410 once completed
  POST /v1/install/<token>/complete    records the completion (the token
                                       is used from then on)
  GET  /v1/index.json                  the catalogue index, as published
  GET  /v1/index.json.sig              its detached signature
  GET  /v1/media/<name>                an icon, as published
  GET  /builds/<name>                  a storage plug-in build, as published
  POST /v1/instances/connect           binds a public key to a code of
                                       /_peer/codes: 200 with a signed
                                       {store, instance_id, tavmo_origin,
                                       key_fingerprint, connected_at}, 404 an
                                       unknown code, 410 a used one
  POST /v1/instances/<id>/intents      a signed request (below) for an
                                       install link: 201 {token, token_id,
                                       expires_at, app, version}
  DELETE /v1/instances/<id>/connection a signed request: forgets the key, 204

A signed request carries Tapps-Instance (the id in its path), Tapps-Key
(the fingerprint of the key bound at connect), Tapps-Timestamp (at most 300
seconds from the peer's clock), Tapps-Nonce (never seen before) and
Tapps-Signature: the Ed25519 signature, in hex, of the hex SHA-256 of the
eight lines "TAPPS-INSTANCE-REQUEST-1", method, path, instance id, key
fingerprint, timestamp, nonce and the hex SHA-256 of the body. Anything
else is answered 401 {"error", "message"}; the log entry of the request
gets "verified": true or the refusal's error.
  GET  any path published by /_peer/release: the release host's files
                                       (update feeds at
                                       /<owner>/<name>/releases/latest/download/tavmo-storage.json,
                                       their builds, anything else)

Any other path is answered 404 (and logged, so a test sees a request that
should never have come, such as the target of a redirect).

The control API (HTTPS too, never logged):

  POST /_peer/keys     {"keys": [spec, ...]} publishes these keys, in order.
                       A spec: "id", "use", "status" (left out when
                       absent), "form" ("hex", "HEX" or "base64"; "hex" by
                       default), "seed" (the private key's 32 bytes in hex;
                       random when absent), "text" (published instead of
                       the key's own text: a key that does not parse).
                       Answers {"keys": [{"id", "public_hex", "seed"}]}.
  POST /_peer/intents  {"token": ..., then "payload" (a JSON value, sent
                       as canonical text) or "payload_text" (sent as it
                       stands), "key_id" (named in the envelope), "sign_with"
                       (the key that signs; key_id by default), "form"
                       ("hex" or "base64" signature; base64 by default),
                       "corrupt" (flip one byte of the signature),
                       "signature" (sent instead), "status" (answer this
                       status with no envelope), "envelope_text" (the
                       whole answer body instead)}. Several calls add
                       several tokens; the same token replaces its link.
                       Answers {"digest", "signature"}.
  POST /_peer/faults   {"<route>": fault or null, ...} for the routes
                       "keys", "install" and "complete". A fault:
                       "status" (answer it, with "body" or a small JSON
                       body), "redirect" (302 to this path), "size" (the
                       normal body padded with blanks to this many bytes),
                       "duplicate_id" (keys: the first key listed again
                       under its id, as retired), "delay" (seconds to wait
                       first: a frozen store), "body" (sent instead).
  POST /_peer/canon    {"documents": [Base64 text, ...]} answers
                       {"results": [{"canonical": Base64} or {"error": text}]}
                       by this peer's own canonical form.
  POST /_peer/index    {"index": a JSON value (sent as JSON text) or
                       "index_text" (sent as it stands), "sign_with" (the
                       key whose signature is published; none: a signature
                       no key made), "signature" (published instead),
                       "status" / "sig_status" (answer these instead)}
                       publishes the catalogue. Answers {"signature"}.
  POST /_peer/media    {"name": ..., "base64": the bytes} publishes an icon
                       (or any file) under /v1/media/<name>.
  POST /_peer/builds   {"name": ..., "base64": the bytes} publishes a build
                       under /builds/<name>. Answers {"sha256"}.
  POST /_peer/sign-build  {"key": id, "name", "version", "platform",
                       "sha256", "legacy": true for a signature over the
                       sha256 alone} answers {"signature": hex} made with
                       that key over the storage build claim.
  POST /_peer/storage-link  {"token", "token_id", "key_id" (the index key
                       that signs the link), "artifact_key" (the key that
                       signs each build; none: the link's "sig" is empty),
                       "app", "version", "repo", "tavmo_origin",
                       "builds": {platform: Base64 bytes}, "feed": members
                       that replace the feed's own (name, version, tavmo,
                       notes, binaries), "publisher_sig": true to sign the
                       feed's builds with the artifact key too,
                       "feed_upper_sha": true to name the builds' digests
                       in upper case in the feed,
                       "conformance" (sent as it is), "expires_in" (seconds,
                       3600 by default)}: a storage plug-in's install link
                       (its ref the version's tag, its commit made up).
                       Each build is published on the release host at
                       /<repo>/releases/download/v<version>/<app>-<os>-<arch>
                       and the feed (tavmo-storage.json) beside them; the
                       link pins the feed's SHA-256 (manifest_sha256).
                       Answers {"feed_url", "feed_path", "feed_sha256",
                       "binaries"}: the link's builds by platform.
  POST /_peer/release  {"path": "/acme/s3/releases/latest/download/tavmo-storage.json",
                       then "json" (sent as JSON text), "text" or "base64"
                       (the body), and faults of this file alone:
                       "status", "redirect", "size", "delay" (as above),
                       "cut" (announce the whole length, send this many
                       bytes, then close: a download cut short)}.
                       Publishes a file of the release host (the same path
                       again replaces it; {"path", "remove": true} drops
                       it). Answers {"sha256"} of the body.
  POST /_peer/down     {"down": true or false}: while down, every store
                       route drops its connection without an answer (the
                       control API still answers).
  POST /_peer/codes    {"tavmo_origin": the instance origin the code is bound
                       to, "sign_with" (the key that signs the answer; the
                       first index key by default), "store" (signed instead
                       of this store's origin), "key_fingerprint" (signed
                       instead of the one sent), "instance_id" (signed
                       instead of a fresh UUID), "status" (answer it instead,
                       with {"error": "as_asked", "message"})} answers
                       {"code"}: "tvc_" and 43 characters.
  POST /_peer/instance-intents  {"status", "body"} (answered instead of a
                       link by the next intents requests; {} goes back to
                       links), "app" (the app named in the answer instead)
  GET  /_peer/instances  {"<id>": {"public_key", "key_fingerprint",
                       "tavmo_origin", "tavmo_instance_id", "forgotten"}}
  GET  /_peer/completions  [{"token", "body"}] in arrival order
  POST /_peer/reset    forgets keys, links, faults, completions and the log

With TLS=off it speaks plain HTTP (for stores on this machine in
development); otherwise HTTPS with DIR/server.pem and DIR/server.key.

New routes of the store protocol join ROUTES below.
"""

import base64
import hashlib
import json
import os
import re
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler
from urllib.parse import unquote, urlsplit

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from peer_http import PeerServer, TLSHandler

PORT = int(sys.argv[1])
DIR = sys.argv[2]
LOG = os.path.join(DIR, "log")
TLS = os.environ.get("TLS", "on") != "off"

LOCK = threading.Lock()
STATE = {}


def write_log(entry):
    with open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def reset():
    STATE.clear()
    STATE.update({"keys": [], "intents": {}, "faults": {}, "completions": [], "n": 0, "used": set(),
                  "index": None, "media": {}, "builds": {}, "down": False, "codes": {}, "instances": {},
                  "nonces": set(), "instance_intents": {}, "releases": {}})
    open(LOG, "w").close()


# ---- canonical JSON, from the protocol's rules -------------------------


class Refused(Exception):
    pass


class Number(str):
    """A number kept as its literal text."""


NUMBER = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?\Z")


def no_surrogates(s):
    # A lone surrogate escape reads as U+FFFD.
    return "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in s)


def go_quote(s):
    return json.dumps(s, ensure_ascii=False)


class Object:
    def __init__(self, pairs):
        self.pairs = pairs


def object_pairs(items):
    seen = {}
    for k, v in items:
        k = no_surrogates(k)
        if k in seen:
            raise Refused("duplicated key " + go_quote(k))
        seen[k] = v
    return Object(list(seen.items()))


def refuse_constant(name):
    raise Refused("not a JSON value: " + name)


def write_string(out, s):
    out.append(b'"')
    for byte in no_surrogates(s).encode("utf-8"):
        if byte == 0x08:
            out.append(b"\\b")
        elif byte == 0x09:
            out.append(b"\\t")
        elif byte == 0x0A:
            out.append(b"\\n")
        elif byte == 0x0C:
            out.append(b"\\f")
        elif byte == 0x0D:
            out.append(b"\\r")
        elif byte == 0x22:
            out.append(b'\\"')
        elif byte == 0x5C:
            out.append(b"\\\\")
        elif byte < 0x20:
            out.append(b"\\u%04x" % byte)
        else:
            out.append(bytes([byte]))
    out.append(b'"')


def write_value(out, v):
    if v is None:
        out.append(b"null")
    elif v is True:
        out.append(b"true")
    elif v is False:
        out.append(b"false")
    elif isinstance(v, Number):
        if not NUMBER.match(v):
            raise Refused("number " + go_quote(str(v)))
        out.append(v.encode("ascii"))
    elif isinstance(v, str):
        write_string(out, v)
    elif isinstance(v, list):
        out.append(b"[")
        for i, item in enumerate(v):
            if i:
                out.append(b",")
            write_value(out, item)
        out.append(b"]")
    elif isinstance(v, Object):
        out.append(b"{")
        for i, (k, item) in enumerate(sorted(v.pairs, key=lambda kv: kv[0].encode("utf-8"))):
            if i:
                out.append(b",")
            write_string(out, k)
            out.append(b":")
            write_value(out, item)
        out.append(b"}")
    else:
        raise Refused("unexpected value")


def canonical(data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused("invalid UTF-8")
    try:
        value = json.loads(text, object_pairs_hook=object_pairs, parse_int=Number, parse_float=Number,
                           parse_constant=refuse_constant)
    except json.JSONDecodeError as e:
        raise Refused(str(e))
    except RecursionError:
        raise Refused("nested too deeply")
    out = []
    write_value(out, value)
    return b"".join(out)


def digest_of(payload_bytes):
    return hashlib.sha256(canonical(payload_bytes)).hexdigest()


# ---- keys ----------------------------------------------------------------


def make_key(spec):
    seed = bytes.fromhex(spec["seed"]) if spec.get("seed") else os.urandom(32)
    private = Ed25519PrivateKey.from_private_bytes(seed)
    public = private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    form = spec.get("form", "hex")
    if "text" in spec:
        text = spec["text"]
    elif form == "base64":
        text = base64.b64encode(public).decode("ascii")
    elif form == "HEX":
        text = public.hex().upper()
    else:
        text = public.hex()
    published = {"id": spec["id"], "use": spec.get("use", "index"), "ed25519": text}
    if "status" in spec:
        published["status"] = spec["status"]
    return {"spec": spec, "private": private, "public": public, "seed": seed, "published": published}


def key_by_id(key_id):
    for k in STATE["keys"]:
        if k["spec"]["id"] == key_id:
            return k
    return None


# ---- the store's routes --------------------------------------------------


def keys_body(fault):
    published = [k["published"] for k in STATE["keys"]]
    if fault.get("duplicate_id") and published:
        again = dict(published[0])
        again["status"] = "retired"
        published = published + [again]
    return json.dumps({"keys": published}).encode("utf-8")


def route_keys(h, match, fault):
    h.answer(200, keys_body(fault), fault)


def route_install(h, match, fault):
    token = unquote(match.group(1))
    link = STATE["intents"].get(token)
    if link is None:
        return h.answer(404, b'{"error":"unknown link"}', fault)
    if token in STATE["used"]:
        return h.answer(410, b'{"error":"link used"}', fault)
    if "status" in link:
        return h.answer(link["status"], b'{"error":"as the test asked"}', fault)
    h.answer(200, link["body"], fault)


def route_complete(h, match, fault):
    token = unquote(match.group(1))
    if token not in STATE["intents"]:
        return h.answer(404, b'{"error":"unknown link"}', fault)
    STATE["completions"].append({"token": token, "body": h.body_text})
    STATE["used"].add(token)
    h.answer(200, b'{"ok":true}', fault)


def route_index(h, match, fault):
    index = STATE["index"]
    if index is None:
        return h.answer(404, b'{"error":"no index published"}', fault)
    h.answer(index.get("status", 200), index["body"], fault)


def route_index_sig(h, match, fault):
    index = STATE["index"]
    if index is None:
        return h.answer(404, b'{"error":"no index published"}', fault)
    h.answer(index.get("sig_status", 200), index["signature"].encode("ascii"), fault)


def route_media(h, match, fault):
    body = STATE["media"].get(unquote(match.group(1)))
    if body is None:
        return h.answer(404, b'{"error":"no such icon"}', fault)
    # The type a store says is never what the server goes by.
    h.answer(200, body, fault)


def route_build(h, match, fault):
    body = STATE["builds"].get(unquote(match.group(1)))
    if body is None:
        return h.answer(404, b'{"error":"no such build"}', fault)
    h.answer(200, body, fault)


# ---- instances -------------------------------------------------------------


def store_origin(h):
    return ("https://127.0.0.1:%d" if TLS else "http://127.0.0.1:%d") % PORT


def signed_envelope(payload_value, key):
    payload = canonical(json.dumps(payload_value).encode("utf-8"))
    sig = key["private"].sign(digest_of(payload).encode("ascii"))
    return (b'{"payload":' + payload + b',"key_id":' + json.dumps(key["spec"]["id"]).encode("utf-8") +
            b',"signature":"' + base64.b64encode(sig) + b'"}')


def route_connect(h, match, fault):
    try:
        req = json.loads(h.body_text)
    except ValueError:
        return h.answer(400, b'{"error":"bad_request","message":"not JSON"}', fault)
    code = STATE["codes"].get(req.get("code"))
    if code is None:
        return h.answer(404, b'{"error":"code_unknown","message":"no such code"}', fault)
    if code.get("used"):
        return h.answer(410, b'{"error":"code_used","message":"this code was used"}', fault)
    if "status" in code:
        body = json.dumps({"error": "as_asked", "message": code.get("message", "as the test asked")})
        return h.answer(int(code["status"]), body.encode("utf-8"), fault)
    try:
        public = bytes.fromhex(req.get("public_key", ""))
    except ValueError:
        public = b""
    if len(public) != 32:
        return h.answer(400, b'{"error":"bad_key","message":"public_key is 32 bytes in hex"}', fault)
    code["used"] = True
    instance_id = code.get("instance_id") or str(uuid.uuid4())
    fingerprint = hashlib.sha256(public).hexdigest()
    STATE["instances"][instance_id] = {"public_key": public.hex(), "key_fingerprint": fingerprint,
                                       "tavmo_origin": code["tavmo_origin"], "forgotten": False,
                                       "tavmo_instance_id": req.get("tavmo_instance_id", ""),
                                       "sent_origin": req.get("tavmo_origin", "")}
    signer = key_by_id(code["sign_with"]) if code.get("sign_with") else next(
        (k for k in STATE["keys"] if k["published"]["use"] == "index"), None)
    payload = {"store": code.get("store", store_origin(h)), "instance_id": instance_id,
               "tavmo_origin": code["tavmo_origin"], "key_fingerprint": code.get("key_fingerprint", fingerprint),
               "connected_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
    h.answer(200, signed_envelope(payload, signer), fault)


def refuse_signature(h, fault, error, message):
    h.log_entry["verified"] = error
    write_log(h.log_entry)
    h.answer(401, json.dumps({"error": error, "message": message}).encode("utf-8"), fault)


def verify_signed(h, instance_id):
    """The refusal (error, message) of a signed request, or None."""
    hd = {k.lower(): v for k, v in h.headers.items()}
    inst = STATE["instances"].get(instance_id)
    if inst is None or inst["forgotten"]:
        return ("instance_unknown", "this store does not know the instance")
    if hd.get("tapps-instance") != instance_id:
        return ("instance_mismatch", "Tapps-Instance is not the instance of the path")
    if hd.get("tapps-key") != inst["key_fingerprint"]:
        return ("key_unknown", "Tapps-Key is not the key bound to this instance")
    try:
        ts = int(hd.get("tapps-timestamp", ""))
    except ValueError:
        return ("timestamp_invalid", "Tapps-Timestamp is not a number")
    if str(ts) != hd.get("tapps-timestamp") or abs(time.time() - ts) > 300:
        return ("timestamp_invalid", "Tapps-Timestamp is too far from the store's clock")
    nonce = hd.get("tapps-nonce", "")
    if not re.fullmatch(r"[A-Za-z0-9_-]{24}", nonce):
        return ("nonce_invalid", "Tapps-Nonce is not 18 bytes in URL-safe Base64")
    if nonce in STATE["nonces"]:
        return ("nonce_reused", "this nonce was used before")
    text = "\n".join(["TAPPS-INSTANCE-REQUEST-1", h.command, urlsplit(h.path).path, instance_id,
                      inst["key_fingerprint"], hd["tapps-timestamp"], nonce,
                      hashlib.sha256(h.body_raw).hexdigest()])
    try:
        sig = bytes.fromhex(hd.get("tapps-signature", ""))
        public = Ed25519PublicKey.from_public_bytes(bytes.fromhex(inst["public_key"]))
        public.verify(sig, hashlib.sha256(text.encode("utf-8")).hexdigest().encode("ascii"))
    except (ValueError, InvalidSignature):
        return ("signature_invalid", "the signature does not verify")
    STATE["nonces"].add(nonce)
    h.log_entry["verified"] = True
    h.log_entry["request_text"] = text
    return None


def route_instance_intents(h, match, fault):
    instance_id = unquote(match.group(1))
    refusal = verify_signed(h, instance_id)
    if refusal:
        return refuse_signature(h, fault, *refusal)
    write_log(h.log_entry)  # with what the verification found
    override = STATE["instance_intents"]
    if "status" in override:
        return h.answer(int(override["status"]), override.get("body", "{}").encode("utf-8"), fault)
    req = json.loads(h.body_text or "{}")
    token = "tok-" + base64.urlsafe_b64encode(os.urandom(12)).decode("ascii")
    answer = {"token": token, "token_id": os.urandom(8).hex(),
              "expires_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600)),
              "app": override.get("app", req.get("app", "")), "version": req.get("version") or "1.0.0"}
    h.answer(201, json.dumps(answer).encode("utf-8"), fault)


def route_forget(h, match, fault):
    instance_id = unquote(match.group(1))
    refusal = verify_signed(h, instance_id)
    if refusal:
        return refuse_signature(h, fault, *refusal)
    write_log(h.log_entry)  # with what the verification found
    STATE["instances"][instance_id]["forgotten"] = True
    h.answer(204, b"", fault)


def route_release(h, match, fault):
    spec = STATE["releases"].get(match.group(0))
    if spec is None:
        return h.send(404, b'{"error":"no such route"}')
    body = spec["body"]
    if "cut" in fault:
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body[:int(fault["cut"])])
        h.wfile.flush()
        h.close_connection = True
        try:
            h.connection.shutdown(2)
        except OSError:
            pass
        return
    h.answer(200, body, fault)


# (method, path pattern, fault name, handler); the pattern is matched whole.
ROUTES = [
    ("GET", re.compile(r"/v1/keys\.json"), "keys", route_keys),
    ("GET", re.compile(r"/v1/index\.json"), "index", route_index),
    ("GET", re.compile(r"/v1/index\.json\.sig"), "index_sig", route_index_sig),
    ("GET", re.compile(r"/v1/media/([^/]+)"), "media", route_media),
    ("GET", re.compile(r"/builds/([^/]+)"), "build", route_build),
    ("GET", re.compile(r"/v1/install/([^/]+)"), "install", route_install),
    ("POST", re.compile(r"/v1/install/([^/]+)/complete"), "complete", route_complete),
    ("POST", re.compile(r"/v1/instances/connect"), "connect", route_connect),
    ("POST", re.compile(r"/v1/instances/([^/]+)/intents"), "instance_intents", route_instance_intents),
    ("DELETE", re.compile(r"/v1/instances/([^/]+)/connection"), "forget", route_forget),
    # Last: any other path may be a file of the release host.
    ("GET", re.compile(r"/.+"), "release", route_release),
]


# ---- the control API -----------------------------------------------------


def control_keys(h, req):
    keys = [make_key(spec) for spec in req.get("keys", [])]
    STATE["keys"] = keys
    h.json(200, {"keys": [{"id": k["spec"]["id"], "public_hex": k["public"].hex(), "seed": k["seed"].hex()}
                          for k in keys]})


def control_intents(h, req):
    token = req["token"]
    link = {}
    if "status" in req:
        link["status"] = int(req["status"])
    if "payload_text" in req:
        payload = req["payload_text"].encode("utf-8")
    else:
        payload = canonical(json.dumps(req.get("payload", {})).encode("utf-8"))
    key_id = req.get("key_id", "")
    signer = key_by_id(req.get("sign_with", key_id))
    try:
        digest = digest_of(payload)
    except Refused:
        # Not canonical material: the store signs the digest of the raw bytes.
        digest = hashlib.sha256(payload).hexdigest()
    sig = signer["private"].sign(digest.encode("ascii")) if signer else b"\0" * 64
    if req.get("corrupt"):
        sig = bytes([sig[0] ^ 1]) + sig[1:]
    sig_text = sig.hex() if req.get("form") == "hex" else base64.b64encode(sig).decode("ascii")
    if "signature" in req:
        sig_text = req["signature"]
    if "envelope_text" in req:
        body = req["envelope_text"].encode("utf-8")
    else:
        body = (b'{"payload":' + payload + b',"key_id":' + json.dumps(key_id).encode("utf-8") + b',"signature":' +
                json.dumps(sig_text).encode("utf-8") + b"}")
    link["body"] = body
    STATE["intents"][token] = link
    STATE["used"].discard(token)
    h.json(200, {"digest": digest, "signature": sig_text})


def control_index(h, req):
    if "index_text" in req:
        body = req["index_text"].encode("utf-8")
    else:
        body = json.dumps(req.get("index", {}), indent=1).encode("utf-8")
    digest = hashlib.sha256(body).hexdigest()
    signer = key_by_id(req["sign_with"]) if req.get("sign_with") else None
    sig = signer["private"].sign(digest.encode("ascii")) if signer else Ed25519PrivateKey.generate().sign(b"x")
    sig_text = req.get("signature", sig.hex())
    index = {"body": body, "signature": sig_text}
    for k in ("status", "sig_status"):
        if k in req:
            index[k] = int(req[k])
    STATE["index"] = index
    h.json(200, {"signature": sig_text, "digest": digest})


def control_media(h, req):
    STATE["media"][req["name"]] = base64.b64decode(req["base64"])
    h.json(200, {"ok": True})


def control_builds(h, req):
    body = base64.b64decode(req["base64"])
    STATE["builds"][req["name"]] = body
    h.json(200, {"sha256": hashlib.sha256(body).hexdigest()})


def control_sign_build(h, req):
    key = key_by_id(req["key"])
    if key is None:
        raise KeyError("no key " + req["key"])
    digest = req["sha256"].strip().lower()
    if req.get("legacy"):
        message = digest.encode("ascii")
    else:
        version = req["version"].strip()
        if version.startswith("v"):
            version = version[1:]
        message = "\n".join(["tavmo-storage-build-v1", req["name"].strip(), version,
                              req["platform"].strip().lower(), digest]).encode("utf-8")
    h.json(200, {"signature": key["private"].sign(message).hex()})


def build_signature(key, name, version, platform, digest):
    version = version.strip()
    if version.startswith("v"):
        version = version[1:]
    message = "\n".join(["tavmo-storage-build-v1", name.strip(), version, platform.strip().lower(),
                          digest.strip().lower()]).encode("utf-8")
    return key["private"].sign(message).hex()


def control_storage_link(h, req):
    app, version, repo = req["app"], req["version"], req["repo"]
    base = "/%s/releases/download/v%s/" % (repo, version.lstrip("v"))
    origin = store_origin(h)
    artifact = key_by_id(req["artifact_key"]) if req.get("artifact_key") else None
    binaries, feed_binaries = {}, {}
    for platform, b64 in req.get("builds", {}).items():
        body = base64.b64decode(b64)
        path = base + app + "-" + platform.replace("/", "-")
        STATE["releases"][path] = {"body": body, "fault": {}}
        digest = hashlib.sha256(body).hexdigest()
        sig = build_signature(artifact, app, version, platform, digest) if artifact else ""
        binaries[platform] = {"url": origin + path, "sha256": digest, "size": len(body), "sig": sig}
        feed_binaries[platform] = {"url": origin + path,
                                   "sha256": digest.upper() if req.get("feed_upper_sha") else digest,
                                   "signature": sig if req.get("publisher_sig") else ""}
    feed = {"name": app, "version": version, "tavmo": "", "notes": "", "binaries": feed_binaries}
    feed.update(req.get("feed", {}))
    feed_body = json.dumps(feed, indent=1).encode("utf-8")
    feed_path = base + "tavmo-storage.json"
    STATE["releases"][feed_path] = {"body": feed_body, "fault": {}}
    feed_sha = hashlib.sha256(feed_body).hexdigest()
    expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + int(req.get("expires_in", 3600))))
    payload = {"store": origin, "token_id": req["token_id"], "app": app, "kind": "storage", "version": version,
               "repo": repo, "ref": "v" + version.lstrip("v"),
               "commit": hashlib.sha1(("%s@%s" % (repo, version)).encode("utf-8")).hexdigest(),
               "manifest_sha256": feed_sha, "feed_url": origin + feed_path, "binaries": binaries,
               "expires_at": expires, "tavmo_origin": req["tavmo_origin"]}
    if "conformance" in req:
        payload["conformance"] = req["conformance"]
    canonical_payload = canonical(json.dumps(payload).encode("utf-8"))
    signer = key_by_id(req["key_id"])
    sig = signer["private"].sign(digest_of(canonical_payload).encode("ascii"))
    STATE["intents"][req["token"]] = {
        "body": b'{"payload":' + canonical_payload + b',"key_id":' + json.dumps(req["key_id"]).encode("utf-8") +
                b',"signature":' + json.dumps(base64.b64encode(sig).decode("ascii")).encode("utf-8") + b"}"}
    STATE["used"].discard(req["token"])
    h.json(200, {"feed_url": origin + feed_path, "feed_path": feed_path, "feed_sha256": feed_sha,
                 "binaries": binaries})


def control_down(h, req):
    STATE["down"] = bool(req.get("down"))
    h.json(200, {"down": STATE["down"]})


def control_faults(h, req):
    for route, fault in req.items():
        if fault is None:
            STATE["faults"].pop(route, None)
        else:
            STATE["faults"][route] = fault
    h.json(200, {"faults": STATE["faults"]})


def control_canon(h, req):
    results = []
    for doc in req.get("documents", []):
        try:
            results.append({"canonical": base64.b64encode(canonical(base64.b64decode(doc))).decode("ascii")})
        except Refused as e:
            results.append({"error": str(e)})
    h.json(200, {"results": results})


def control_release(h, req):
    path = req["path"]
    if not path.startswith("/") or path.startswith("/_peer/"):
        raise ValueError("a release path begins with / and not /_peer/")
    if req.get("remove"):
        STATE["releases"].pop(path, None)
        return h.json(200, {"ok": True})
    if "json" in req:
        body = json.dumps(req["json"]).encode("utf-8")
    elif "text" in req:
        body = req["text"].encode("utf-8")
    else:
        body = base64.b64decode(req["base64"])
    fault = {k: req[k] for k in ("status", "redirect", "size", "delay", "cut") if k in req}
    STATE["releases"][path] = {"body": body, "fault": fault}
    h.json(200, {"sha256": hashlib.sha256(body).hexdigest()})


def control_completions(h, req):
    h.json(200, STATE["completions"])


def control_codes(h, req):
    code = "tvc_" + base64.urlsafe_b64encode(os.urandom(33)).decode("ascii")[:43]
    entry = {"tavmo_origin": req["tavmo_origin"]}
    for k in ("sign_with", "store", "key_fingerprint", "instance_id", "status", "message"):
        if k in req:
            entry[k] = req[k]
    STATE["codes"][code] = entry
    h.json(200, {"code": code})


def control_instance_intents(h, req):
    STATE["instance_intents"] = dict(req)
    h.json(200, {"ok": True})


def control_instances(h, req):
    h.json(200, STATE["instances"])


def control_reset(h, req):
    reset()
    h.json(200, {"ok": True})


CONTROL = {
    ("POST", "/_peer/keys"): control_keys,
    ("POST", "/_peer/intents"): control_intents,
    ("POST", "/_peer/faults"): control_faults,
    ("POST", "/_peer/canon"): control_canon,
    ("POST", "/_peer/index"): control_index,
    ("POST", "/_peer/media"): control_media,
    ("POST", "/_peer/builds"): control_builds,
    ("POST", "/_peer/sign-build"): control_sign_build,
    ("POST", "/_peer/storage-link"): control_storage_link,
    ("POST", "/_peer/down"): control_down,
    ("POST", "/_peer/release"): control_release,
    ("GET", "/_peer/completions"): control_completions,
    ("POST", "/_peer/codes"): control_codes,
    ("POST", "/_peer/instance-intents"): control_instance_intents,
    ("GET", "/_peer/instances"): control_instances,
    ("POST", "/_peer/reset"): control_reset,
}


class Handler(TLSHandler, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "store-peer"
    peer_name = "store-peer"

    def send(self, status, body, content_type="application/json", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def json(self, status, value):
        self.send(status, json.dumps(value).encode("utf-8"))

    def answer(self, status, body, fault):
        """Answers a store route, with the route's fault when one is set."""
        if "body" in fault:
            body = fault["body"].encode("utf-8")
        if "size" in fault:
            body = body + b" " * max(0, int(fault["size"]) - len(body))
        if "redirect" in fault:
            return self.send(302, b"", headers={"Location": fault["redirect"]})
        if "status" in fault:
            status = int(fault["status"])
            if "body" not in fault:
                body = b'{"error":"as the test asked"}'
        self.send(status, body)

    def handle_any(self):
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        self.body_raw = raw
        self.body_text = raw.decode("utf-8", "replace")
        control = CONTROL.get((self.command, parts.path))
        if control:
            req = json.loads(raw or b"{}")
            with LOCK:
                try:
                    return control(self, req)
                except (KeyError, ValueError, TypeError) as e:
                    return self.json(400, {"error": "%s: %s" % (type(e).__name__, e)})
        with LOCK:
            down = STATE["down"]
        if down:
            # A store that is down: the connection ends without an answer.
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        with LOCK:
            STATE["n"] += 1
            entry = {"n": STATE["n"], "method": self.command, "path": parts.path, "query": parts.query,
                     "headers": {k.lower(): v for k, v in self.headers.items()}, "body": self.body_text}
            self.log_entry = entry
            for method, pattern, name, handler in ROUTES:
                match = pattern.fullmatch(parts.path)
                if method == self.command and match:
                    fault = dict(STATE["faults"].get(name) or {})
                    if name == "release" and parts.path in STATE["releases"]:
                        fault.update(STATE["releases"][parts.path]["fault"])
                    break
            else:
                write_log(entry)
                return self.send(404, b'{"error":"no such route"}')
            if name not in ("instance_intents", "forget"):
                write_log(entry)
        delay = float(fault.get("delay", 0))
        if delay:
            time.sleep(delay)
        with LOCK:
            handler(self, match, fault)

    do_GET = handle_any
    do_DELETE = handle_any
    do_POST = handle_any
    do_HEAD = handle_any


def main():
    reset()
    srv = PeerServer(("127.0.0.1", PORT), Handler, tls_dir=DIR if TLS else None)
    sys.stderr.write("store-peer: listening on 127.0.0.1:%d (%s)\n" % (PORT, "https" if TLS else "http"))
    srv.serve_forever()


if __name__ == "__main__":
    main()
