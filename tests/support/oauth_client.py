#!/usr/bin/python3
"""An MCP client application and its user's browser against the server's
OAuth authorization server, with authlib as the client library.

Usage: oauth_client.py BASE EMAIL PASSWORD. Prints one line per check and
exits non-zero at the first one that fails."""
import html
import re
import secrets
import sys
from urllib.parse import parse_qs, urljoin, urlparse

import requests
from authlib.integrations.requests_client import OAuth2Session
from authlib.oauth2.rfc7636 import create_s256_code_challenge

BASE, EMAIL, PASSWORD = sys.argv[1], sys.argv[2], sys.argv[3]
CALLBACK = "http://127.0.0.1:7000/cb"


def check(cond, what, extra=""):
    if not cond:
        print("FAIL", what, extra)
        sys.exit(1)
    print("ok", what)


def plain():
    s = requests.Session()
    s.trust_env = False
    return s


meta = plain().get(BASE + "/.well-known/oauth-authorization-server").json()
check(meta["code_challenge_methods_supported"] == ["S256"], "metadata names S256")
# The endpoints as this test reaches them (the issuer is the public address).
issuer = meta["issuer"]
endpoint = lambda key: BASE + meta[key][len(issuer):]

reg = plain().post(endpoint("registration_endpoint"),
                   json={"client_name": "<script>x</script> Desk", "redirect_uris": [CALLBACK],
                         "token_endpoint_auth_method": "none"})
check(reg.status_code == 201, "registration", reg.text)
client_id = reg.json()["client_id"]

# The user's browser signs in once.
browser = plain()
login = browser.post(BASE + "/api/auth/login", json={"email": EMAIL, "password": PASSWORD},
                     headers={"Sec-Fetch-Site": "same-origin"})
check(login.status_code == 200, "browser sign-in", login.text)
session_cookie = browser.cookies.get("tavmo_session")


def authorize(app, verifier, decide="approve", signed_in=True):
    """Runs the browser through one authorization; the callback address."""
    url, state = app.create_authorization_url(endpoint("authorization_endpoint"), code_verifier=verifier,
                                              state=secrets.token_hex(8))
    b = browser
    if not signed_in:
        b = plain()
    first = b.get(url, allow_redirects=False)
    if not signed_in:
        check(first.status_code == 303, "parked without a session", first.text[:200])
        target = first.headers["Location"]
        check(urlparse(target).path == "/admin/login", "sent to the sign-in page", target)
        resume = parse_qs(urlparse(target).query)["redirect"][0]
        # The browser signs in and opens the resume address with its cookie.
        b.cookies.set("tavmo_session", session_cookie)
        first = b.get(urljoin(BASE, resume), allow_redirects=False)
        again = b.get(urljoin(BASE, resume), allow_redirects=False)
        check(again.status_code == 400, "a resume address works once")
    check(first.status_code == 200, "consent page", first.text[:300])
    page = first.text
    check("&lt;script&gt;x&lt;/script&gt; Desk" in page and "<script>" not in page, "client name shown escaped")
    nonce = re.search(r'name="request" value="([0-9a-f]{64})"', page).group(1)
    csrf = re.search(r'name="csrf" value="([0-9a-f]{64})"', page).group(1)
    answer = b.post(endpoint("authorization_endpoint"),
                    data={"request": nonce, "csrf": csrf, "decision": decide},
                    headers={"Sec-Fetch-Site": "same-origin"}, allow_redirects=False)
    check(answer.status_code == 303, "consent answered", answer.text[:200])
    back = answer.headers["Location"]
    q = parse_qs(urlparse(back).query)
    check(q.get("state") == [state] and q.get("iss") == [issuer], "callback carries state and iss", back)
    return back, q


def app_session():
    return OAuth2Session(client_id, token_endpoint_auth_method="none", redirect_uri=CALLBACK, scope="read mcp",
                         code_challenge_method="S256")


def post_token(data):
    return plain().post(endpoint("token_endpoint"), data=data)


def works(token, path):
    return plain().post(BASE + path, headers={"Authorization": "Bearer " + token}, json={}).status_code != 401


# A parked request, sign-in, consent and the code exchange.
app = app_session()
verifier = secrets.token_urlsafe(48)
back, q = authorize(app, verifier, signed_in=False)
check(re.fullmatch(r"[0-9a-f]{64}", q["code"][0]) is not None, "a 64-hex code")
token = app.fetch_token(endpoint("token_endpoint"), authorization_response=back, code_verifier=verifier)
check(re.fullmatch(r"tvo_[0-9a-f]{64}", token["access_token"]) is not None, "a tvo_ access token")
check(token["token_type"] == "Bearer" and token["expires_in"] == 3600 and token.get("refresh_token"),
      "Bearer, refresh token, expires_in 3600", str(token))
check(works(token["access_token"], "/api/ai/mcp"), "the token opens the MCP endpoint")
fm = plain().get(BASE + "/api/files/manager?q=list&path=", headers={"Authorization": "Bearer " + token["access_token"]})
check(fm.status_code == 401, "the file manager refuses it", str(fm.status_code))

# The same code again fails and revokes the first access token.
code = q["code"][0]
replay = post_token({"grant_type": "authorization_code", "client_id": client_id, "code": code,
                     "code_verifier": verifier, "redirect_uri": CALLBACK})
check(replay.status_code == 400 and replay.json()["error"] == "invalid_grant", "a code works once", replay.text)
check(not works(token["access_token"], "/api/ai/mcp"), "its first access token is revoked")

# A wrong verifier.
app = app_session()
verifier = secrets.token_urlsafe(48)
back, q = authorize(app, verifier)
wrong = post_token({"grant_type": "authorization_code", "client_id": client_id, "code": q["code"][0],
                    "code_verifier": secrets.token_urlsafe(48), "redirect_uri": CALLBACK})
check(wrong.status_code == 400 and wrong.json()["error"] == "invalid_grant", "a wrong verifier", wrong.text)

# Refresh rotation; the old refresh token ends the whole grant.
token = app.fetch_token(endpoint("token_endpoint"), authorization_response=back, code_verifier=verifier)
old_refresh = token["refresh_token"]
rotated = app.refresh_token(endpoint("token_endpoint"), refresh_token=old_refresh)
check(rotated["refresh_token"] != old_refresh and works(rotated["access_token"], "/api/ai/mcp"), "refresh rotates")
stale = post_token({"grant_type": "refresh_token", "client_id": client_id, "refresh_token": old_refresh})
check(stale.status_code == 400 and stale.json()["error"] == "invalid_grant", "an old refresh token fails")
check(not works(rotated["access_token"], "/api/ai/mcp"), "and ends the grant's access token")
ended = post_token({"grant_type": "refresh_token", "client_id": client_id, "refresh_token": rotated["refresh_token"]})
check(ended.status_code == 400, "and its newest refresh token")

# Revocation of a live access token.
app = app_session()
verifier = secrets.token_urlsafe(48)
back, q = authorize(app, verifier)
token = app.fetch_token(endpoint("token_endpoint"), authorization_response=back, code_verifier=verifier)
revoked = app.revoke_token(endpoint("revocation_endpoint"), token=token["access_token"])
check(revoked.status_code == 200 and not works(token["access_token"], "/api/ai/mcp"), "revocation")

# Deny.
app = app_session()
back, q = authorize(app, secrets.token_urlsafe(48), decide="deny")
check(q.get("error") == ["access_denied"] and "code" not in q, "deny answers access_denied")
print("done")
