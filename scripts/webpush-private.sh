#!/usr/bin/env bash
# Starts or stops a private Web Push receiver (python3 and its
# cryptography package) for the Web Push tests:
#   webpush-private.sh start DIR   on 127.0.0.1 and a free port; writes
#                                  DIR/port and the browser subscription's
#                                  keys DIR/p256dh and DIR/auth (unpadded
#                                  URL-safe Base64)
#   webpush-private.sh stop DIR    stops what start started in DIR
# Before it listens, the receiver decrypts the worked example of RFC 8291
# (Appendix A) and refuses to start when that fails. Every POST it takes is
# decrypted as an "aes128gcm" body for its own key pair and auth secret,
# and its VAPID authorisation checked (the ES256 signature under the key in
# "k=", the audience its own origin or that of the TLS proxy in front of it
# (Host and X-Forwarded-Proto), the expiry in the future); the outcome
# goes to DIR/push/N.json (N from 1) with the request's path and headers (names in lower case),
# "payload" (the decrypted text), "vapid" (the checked claims) or "error".
# A path beginning /status/NNN/ is answered with NNN, one that cannot be
# decrypted with 400, every other with 201; a 3xx answer names
# /moved as its Location. When the receiver cannot start,
# start writes the reason to DIR/skip and exits 0: callers skip with it.
set -uo pipefail

peer_name=webpush-private
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/receiver.pid"
  rm -rf "$dir/port" "$dir/push" "$dir/receiver.py" "$dir/receiver.log" "$dir/p256dh" "$dir/auth"
}

peer_dir_main "$@"

python=/usr/bin/python3
[ -x "$python" ] || python=$(peer_program python3)
[ -z "$python" ] && skip "python3 not installed"
"$python" -c 'import cryptography' 2>/dev/null || skip "python3-cryptography not installed"
mkdir -p "$dir/push"

cat >"$dir/receiver.py" <<'PY'
import base64, json, os, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

out, port = sys.argv[1], int(sys.argv[2])

def unb64(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))

def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()

def point(key):
    return key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)

def hkdf(secret, salt, info, n):
    return HKDF(hashes.SHA256(), n, salt, info).derive(secret)

def decrypt(body, ua_key, auth):
    """One aes128gcm body (RFC 8188) under the Web Push keys (RFC 8291)."""
    if len(body) < 21:
        raise ValueError("body shorter than its header")
    salt, rs, idlen = body[:16], int.from_bytes(body[16:20], "big"), body[20]
    keyid, records = body[21:21 + idlen], body[21 + idlen:]
    if idlen != 65:
        raise ValueError("key id of %d bytes" % idlen)
    if rs < 18 or len(records) > rs:
        raise ValueError("record size %d for %d bytes" % (rs, len(records)))
    as_pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), keyid)
    shared = ua_key.exchange(ec.ECDH(), as_pub)
    ikm = hkdf(shared, auth, b"WebPush: info\0" + point(ua_key) + keyid, 32)
    cek = hkdf(ikm, salt, b"Content-Encoding: aes128gcm\0", 16)
    nonce = hkdf(ikm, salt, b"Content-Encoding: nonce\0", 12)
    plain = AESGCM(cek).decrypt(nonce, records, None).rstrip(b"\0")
    if not plain.endswith(b"\x02"):
        raise ValueError("no last-record delimiter")
    return plain[:-1], rs, idlen

def check_vapid(header, origin):
    if not header.startswith("vapid t=") or ", k=" not in header:
        raise ValueError("not a vapid authorisation: %r" % header)
    token, k = header[len("vapid t="):].split(", k=", 1)
    parts = token.split(".")
    if len(parts) != 3:
        raise ValueError("token of %d parts" % len(parts))
    head = json.loads(unb64(parts[0]))
    if head != {"typ": "JWT", "alg": "ES256"}:
        raise ValueError("header %r" % head)
    sig = unb64(parts[2])
    if len(sig) != 64:
        raise ValueError("signature of %d bytes" % len(sig))
    pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), unb64(k))
    der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    pub.verify(der, (parts[0] + "." + parts[1]).encode(), ec.ECDSA(hashes.SHA256()))
    claims = json.loads(unb64(parts[1]), object_pairs_hook=lambda kv: kv)
    keys = [kv[0] for kv in claims]
    claims = dict(claims)
    if claims.get("aud") != origin:
        raise ValueError("audience %r, not %r" % (claims.get("aud"), origin))
    if claims.get("exp", 0) <= time.time():
        raise ValueError("expired")
    claims["order"] = keys
    claims["k"] = k
    return claims

# The worked example of RFC 8291, Appendix A, before anything else.
example = unb64("DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6Tlz"
                "AC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN")
ex_key = ec.derive_private_key(int.from_bytes(unb64("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94"), "big"),
                               ec.SECP256R1())
if decrypt(example, ex_key, unb64("BTBZMqHH6r4Tts7J_aSIgg"))[0] != b"When I grow up, I want to be a watermelon":
    sys.exit("the receiver does not decrypt RFC 8291's example")

ua_key = ec.generate_private_key(ec.SECP256R1())
auth = os.urandom(16)
base = os.path.dirname(out)
with open(os.path.join(base, "p256dh"), "w") as f:
    f.write(b64(point(ua_key)))
with open(os.path.join(base, "auth"), "w") as f:
    f.write(b64(auth))
count = 0

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_POST(self):
        global count
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        rec = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}, "length": len(body)}
        status = 201
        try:
            plain, rs, idlen = decrypt(body, ua_key, auth)
            rec["payload"] = plain.decode("utf-8", "replace")
            rec["record_size"], rec["key_id_length"] = rs, idlen
            # The origin the sender addressed: this one, or the TLS proxy's
            # in front of it (scripts/nginx-private.sh --tls).
            scheme = "https" if self.headers.get("X-Forwarded-Proto", "").lower() == "https" else "http"
            origin = "%s://%s" % (scheme, self.headers.get("Host", "127.0.0.1:%d" % port))
            rec["vapid"] = check_vapid(self.headers.get("Authorization", ""), origin)
        except (ValueError, InvalidSignature, Exception) as e:
            rec["error"] = "%s: %s" % (type(e).__name__, e)
            status = 400
        if self.path.startswith("/status/"):
            status = int(self.path.split("/")[2])
        count += 1
        tmp = os.path.join(out, "%d.tmp" % count)
        with open(tmp, "w") as f:
            json.dump(rec, f)
        os.rename(tmp, os.path.join(out, "%d.json" % count))
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", "/moved")
        self.send_header("Content-Length", "0")
        self.end_headers()

ThreadingHTTPServer.daemon_threads = True
srv = ThreadingHTTPServer(("127.0.0.1", port), Handler)
print("listening", flush=True)
srv.serve_forever()
PY

up=""
for _ in 1 2 3 4 5; do
  port=$(peer_free_port)
  "$python" "$dir/receiver.py" "$dir/push" "$port" >"$dir/receiver.log" 2>&1 &
  echo $! >"$dir/receiver.pid"
  if peer_wait_port "$port" "$(cat "$dir/receiver.pid")"; then
    up=yes
    break
  fi
  peer_stop_pid "$dir/receiver.pid"
  grep -q "RFC 8291" "$dir/receiver.log" && skip "the receiver failed its RFC 8291 check; see $dir/receiver.log"
done
if [ -z "$up" ]; then
  tail -5 "$dir/receiver.log" >&2 2>/dev/null
  skip "the Web Push receiver did not start; see $dir/receiver.log"
fi
echo "$port" >"$dir/port"
echo "webpush-private: receiver on 127.0.0.1:$port, pushes in $dir/push" >&2
