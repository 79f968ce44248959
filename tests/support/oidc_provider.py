"""An OpenID provider for the sign-in tests, on authlib and Flask.

Discovery, a JWKS, the authorization-code flow with PKCE S256 required and
the nonce echoed in the ID token, client_secret_basic / client_secret_post
/ public clients, an end-session endpoint. Tests register their own clients
and people over /test/* (loopback only, as the whole server):

  POST /test/clients  {"client_id", "client_secret", "redirect_uris": [...],
                       "user": {"sub", "email", "email_verified", "groups"},
                       "alg": "RS256"|"PS256"|"ES256"|"EdDSA",
                       "forge": true (sign ID tokens with a key not published),
                       "id_token": {claims merged into the ID token; null drops one},
                       "client_credentials": true (the client may use that grant)}
  GET  /test/stats    {"jwks_fetches": n, "token_requests": n}

The person of a client is signed in at once (no login page): following the
authorization redirect is signing in.
"""
import argparse
import base64
import os
import secrets
import threading
import time

# Plain http on 127.0.0.1 only (the tests' loopback ports).
os.environ["AUTHLIB_INSECURE_TRANSPORT"] = "1"

from authlib.integrations.flask_oauth2 import AuthorizationServer
from authlib.jose import JsonWebKey, jwt
from authlib.oauth2.rfc6749 import grants, ClientMixin
from authlib.oauth2.rfc7636 import CodeChallenge
from authlib.oidc.core import UserInfo
from authlib.oidc.core import grants as oidc_grants
from flask import Flask, jsonify, redirect, request

app = Flask(__name__)
lock = threading.Lock()
clients = {}
codes = {}
stats = {"jwks_fetches": 0, "token_requests": 0}
issuer = ""



def ec_key(kid):
    """A P-256 key whose published coordinates are full length. authlib
    writes a coordinate that starts with a zero byte shorter than the
    curve's 32 bytes (about one key in a hundred), which a JWK must not
    have and the server's key reader refuses: such a key is drawn again."""
    while True:
        key = JsonWebKey.generate_key("EC", "P-256", is_private=True, options={"kid": kid})
        public = key.as_dict()
        if all(len(base64.urlsafe_b64decode(public[c] + "=" * (-len(public[c]) % 4))) == 32 for c in ("x", "y")):
            return key


KEYS = {
    "RS256": JsonWebKey.generate_key("RSA", 2048, is_private=True, options={"kid": "rsa-1"}),
    "PS256": JsonWebKey.generate_key("RSA", 2048, is_private=True, options={"kid": "rsa-ps-1"}),
    "ES256": ec_key("ec-1"),
    "EdDSA": JsonWebKey.generate_key("OKP", "Ed25519", is_private=True, options={"kid": "ed-1"}),
}
# Same kids, never published: tokens signed with these are forgeries.
FORGED = {
    "RS256": JsonWebKey.generate_key("RSA", 2048, is_private=True, options={"kid": "rsa-1"}),
    "PS256": JsonWebKey.generate_key("RSA", 2048, is_private=True, options={"kid": "rsa-ps-1"}),
    "ES256": ec_key("ec-1"),
    "EdDSA": JsonWebKey.generate_key("OKP", "Ed25519", is_private=True, options={"kid": "ed-1"}),
}


class Client(ClientMixin):
    def __init__(self, cfg):
        self.cfg = cfg
        self.client_id = cfg["client_id"]
        self.client_secret = cfg.get("client_secret", "")

    def get_client_id(self):
        return self.client_id

    def get_default_redirect_uri(self):
        return self.cfg["redirect_uris"][0]

    def get_allowed_scope(self, scope):
        return scope

    def check_redirect_uri(self, redirect_uri):
        return redirect_uri in self.cfg["redirect_uris"]

    def check_client_secret(self, client_secret):
        return bool(self.client_secret) and secrets.compare_digest(client_secret, self.client_secret)

    def check_endpoint_auth_method(self, method, endpoint):
        if not self.client_secret:
            return method == "none"
        return method in ("client_secret_basic", "client_secret_post")

    def check_response_type(self, response_type):
        return response_type == "code"

    def check_grant_type(self, grant_type):
        if grant_type == "client_credentials":
            return bool(self.cfg.get("client_credentials"))
        return grant_type == "authorization_code"


class Code:
    def __init__(self, **kw):
        self.__dict__.update(kw)
        self.created = time.time()

    def get_redirect_uri(self):
        return self.redirect_uri

    def get_scope(self):
        return self.scope

    def get_nonce(self):
        return self.nonce

    def get_auth_time(self):
        return int(self.created)

    def get_code_challenge(self):
        return self.code_challenge

    def get_code_challenge_method(self):
        return self.code_challenge_method

    def is_expired(self):
        return time.time() - self.created > 300


class CodeGrant(grants.AuthorizationCodeGrant):
    TOKEN_ENDPOINT_AUTH_METHODS = ["client_secret_basic", "client_secret_post", "none"]

    def save_authorization_code(self, code, req):
        with lock:
            codes[code] = Code(
                code=code,
                client_id=req.client.client_id,
                redirect_uri=req.redirect_uri,
                scope=req.scope,
                user=req.user,
                nonce=req.data.get("nonce"),
                code_challenge=req.data.get("code_challenge"),
                code_challenge_method=req.data.get("code_challenge_method"),
            )

    def query_authorization_code(self, code, client):
        with lock:
            c = codes.get(code)
        if c is not None and c.client_id == client.client_id and not c.is_expired():
            return c
        return None

    def delete_authorization_code(self, authorization_code):
        with lock:
            codes.pop(authorization_code.code, None)

    def authenticate_user(self, authorization_code):
        return authorization_code.user


class OpenIDCode(oidc_grants.OpenIDCode):
    def exists_nonce(self, nonce, req):
        return False

    def get_jwt_config(self, grant):
        cfg = grant.request.client.cfg
        alg = cfg.get("alg", "RS256")
        key = (FORGED if cfg.get("forge") else KEYS)[alg]
        return {"key": key.as_dict(is_private=True), "alg": alg, "iss": issuer, "exp": 600}

    def generate_user_info(self, user, scope):
        info = UserInfo(sub=user["sub"], email=user.get("email"))
        for k in ("email_verified", "groups", "name"):
            if k in user:
                info[k] = user[k]
        return info

    def process_token(self, grant, token):
        # Signed here rather than by authlib so the header names the key.
        if "openid" in (token.get("scope") or "").split():
            token["id_token"] = sign_claims(grant, grant.request.client.cfg.get("id_token") or {})
        return token


def sign_claims(grant, extra):
    cfg = grant.request.client.cfg
    code = grant.request.credential
    user = code.user
    alg = cfg.get("alg", "RS256")
    key = (FORGED if cfg.get("forge") else KEYS)[alg]
    now = int(time.time())
    claims = {"iss": issuer, "sub": user["sub"], "aud": cfg["client_id"], "iat": now, "exp": now + 600,
              "nonce": code.nonce, "email": user.get("email")}
    for k in ("email_verified", "groups"):
        if k in user:
            claims[k] = user[k]
    for k, v in extra.items():
        if v is None:
            claims.pop(k, None)
        else:
            claims[k] = v
    header = {"alg": alg, "kid": key.as_dict()["kid"]}
    return jwt.encode(header, claims, key.as_dict(is_private=True)).decode()


def query_client(client_id):
    with lock:
        cfg = clients.get(client_id)
    return Client(cfg) if cfg else None


def save_token(token, req):
    pass


server = AuthorizationServer(app, query_client=query_client, save_token=save_token)
server.register_grant(CodeGrant, [CodeChallenge(required=True), OpenIDCode(require_nonce=True)])
server.register_grant(grants.ClientCredentialsGrant)


@app.get("/.well-known/openid-configuration")
def discovery():
    return jsonify({
        "issuer": issuer,
        "authorization_endpoint": issuer + "/authorize",
        "token_endpoint": issuer + "/token",
        "jwks_uri": issuer + "/jwks",
        "end_session_endpoint": issuer + "/logout",
        "response_types_supported": ["code"],
        "subject_types_supported": ["public"],
        "id_token_signing_alg_values_supported": list(KEYS),
        "code_challenge_methods_supported": ["S256"],
        "token_endpoint_auth_methods_supported": ["client_secret_basic", "client_secret_post", "none"],
    })


@app.get("/jwks")
def jwks():
    with lock:
        stats["jwks_fetches"] += 1
    return jsonify({"keys": [k.as_dict() for k in KEYS.values()]})


@app.get("/authorize")
def authorize():
    with lock:
        cfg = clients.get(request.args.get("client_id", ""))
    if cfg is None:
        return jsonify({"error": "invalid_client"}), 400
    user = dict(cfg["user"])
    user["_client"] = cfg["client_id"]
    return server.create_authorization_response(grant_user=user)


@app.post("/token")
def token():
    with lock:
        stats["token_requests"] += 1
    return server.create_token_response()


@app.get("/logout")
def logout():
    target = request.args.get("post_logout_redirect_uri")
    if target:
        return redirect(target)
    return "signed out\n"


@app.post("/test/clients")
def add_client():
    cfg = request.get_json(force=True)
    with lock:
        clients[cfg["client_id"]] = cfg
    return jsonify({"ok": True})


@app.get("/test/stats")
def get_stats():
    with lock:
        return jsonify(stats)


def main():
    global issuer
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    args = p.parse_args()
    issuer = "http://127.0.0.1:%d" % args.port
    app.run(host="127.0.0.1", port=args.port, threaded=True)


if __name__ == "__main__":
    main()
