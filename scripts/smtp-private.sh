#!/usr/bin/env bash
# Starts or stops a private SMTP sink (aiosmtpd) for the mail tests:
#   smtp-private.sh start DIR   on 127.0.0.1 and a free port; writes
#                               DIR/port, and each message it takes as
#                               DIR/mail/N.eml (the bytes as sent) with its
#                               envelope in DIR/mail/N.env ("from" then one
#                               line per recipient)
#   smtp-private.sh stop DIR    stops what start started in DIR
# SMTP_SINK_AUTH=user:password makes it ask for that account (AUTH over
# plain connections too, as for the loop-back host); SMTP_SINK_MECHS limits
# the mechanisms it offers ("LOGIN"); every AUTH attempt is noted in
# DIR/mail/auth.log. SMTP_SINK_REFUSE names mechanisms it offers but answers
# with 504 ("LOGIN" or "PLAIN"); SMTP_SINK_LOGIN_ASKS=3 makes AUTH LOGIN ask a
# third question after the password. The client's commands of each connection
# (EHLO, AUTH and its mechanism with the answer code, NOOP, MAIL, QUIT) are
# noted one a line in DIR/mail/dialogue.log. SMTP_SINK_HOST listens on another loopback address
# than 127.0.0.1. SMTP_SINK_TLS=starttls offers STARTTLS, =implicit speaks TLS
# from the start, both with a certificate for 127.0.0.1 and localhost from a
# CA of its own in DIR/ca.pem (trust it through SSL_CERT_FILE). Recipients beginning with "reject" are
# refused with 550, messages to one beginning with "data554" with 554.
# It runs as the invoking user or, for root, as "tavmo-smtp". When the sink
# cannot start, start writes the reason to DIR/skip and exits 0: callers
# skip with that reason.
set -uo pipefail

peer_name=smtp-private
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/smtp.pid"
  rm -rf "$dir/port" "$dir/mail" "$dir/sink.py" "$dir/smtp.log" "$dir/ca.pem" "$dir/ca.key" "$dir/cert.pem" \
    "$dir/key.pem" "$dir/csr.pem" "$dir/ext.cnf" "$dir/ca.srl"
}

peer_dir_main "$@"

# Debian's python3, where python3-aiosmtpd lives, before any other on PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=$(peer_program python3)
[ -z "$python" ] && skip "python3 not installed"
"$python" -c 'import aiosmtpd' 2>/dev/null || skip "python3-aiosmtpd not installed (scripts/deps.sh installs it)"

peer_unprivileged tavmo-smtp
mkdir -p "$dir/mail"
chmod 755 "$dir"
[ "$(id -u)" -eq 0 ] && chown "$user" "$dir/mail"

if [ -n "${SMTP_SINK_TLS:-}" ]; then
  command -v openssl >/dev/null || skip "openssl not installed"
  peer_test_certs "$dir" "tavmo test SMTP CA" key.pem cert.pem
  [ "$(id -u)" -eq 0 ] && chown "$user" "$dir/key.pem"
fi

cat >"$dir/sink.py" <<'PY'
import os, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, SMTP, AuthResult

import ssl
out, port, host = sys.argv[1], int(sys.argv[2]), sys.argv[3]
tls = os.environ.get("SMTP_SINK_TLS", "")
certs = os.path.dirname(out)
account = os.environ.get("SMTP_SINK_AUTH", "")
mechs = [m for m in os.environ.get("SMTP_SINK_MECHS", "").split() if m]
refuse = {m.upper() for m in os.environ.get("SMTP_SINK_REFUSE", "").split() if m}
login_asks = int(os.environ.get("SMTP_SINK_LOGIN_ASKS", "2") or "2")

def note(line):
    with open(os.path.join(out, "dialogue.log"), "a") as f:
        f.write(line + "\n")

class NotingSMTP(SMTP):
    async def smtp_EHLO(self, hostname):
        note("EHLO")
        await super().smtp_EHLO(hostname)
    async def smtp_NOOP(self, arg):
        note("NOOP")
        await super().smtp_NOOP(arg)
    async def smtp_MAIL(self, arg):
        note("MAIL")
        await super().smtp_MAIL(arg)
    async def smtp_QUIT(self, arg):
        note("QUIT")
        await super().smtp_QUIT(arg)

class NotingController(Controller):
    def factory(self):
        return NotingSMTP(self.handler, **self.SMTP_kwargs)

class Sink:
    count = 0
    async def handle_AUTH(self, server, session, envelope, args):
        mech = args[0].upper() if args else ""
        if mech in refuse:
            note("AUTH " + mech + " 504")
            return "504 5.5.4 Unrecognized authentication type"
        note("AUTH " + mech)
        if mech == "LOGIN" and login_asks > 2:
            for question in ("Username:", "Password:", "And your pet's name?")[:login_asks]:
                if await server.challenge_auth(question) is MISSING:
                    return None
            return "535 5.7.8 Authentication credentials invalid"
        return MISSING
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("reject"):
            return "550 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"
    async def handle_DATA(self, server, session, envelope):
        if any(r.startswith("data554") for r in envelope.rcpt_tos):
            return "554 message refused"
        Sink.count += 1
        base = os.path.join(out, str(Sink.count))
        with open(base + ".env.tmp", "w") as f:
            f.write(envelope.mail_from + "\n" + "\n".join(envelope.rcpt_tos) + "\n")
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(base + ".env.tmp", base + ".env")
        return "250 OK"

def check(server, session, envelope, mechanism, auth_data):
    with open(os.path.join(out, "auth.log"), "a") as f:
        f.write(mechanism + "\n")
    user, _, password = account.partition(":")
    ok = auth_data.login.decode() == user and auth_data.password.decode() == password
    return AuthResult(success=ok, handled=False)

kw = {}
if account:
    kw = dict(authenticator=check, auth_required=True, auth_require_tls=False)
    if mechs:
        kw["auth_exclude_mechanism"] = [m for m in ("PLAIN", "LOGIN") if m not in mechs]
if tls:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.path.join(certs, "cert.pem"), os.path.join(certs, "key.pem"))
    if tls == "implicit":
        kw["ssl_context"] = ctx
    else:
        kw["tls_context"] = ctx
c = NotingController(Sink(), hostname=host, port=port, **kw)
c.start()
print("listening", flush=True)
threading.Event().wait()
PY

host=${SMTP_SINK_HOST:-127.0.0.1}
# peer_wait_port knows 127.0.0.1 only.
sink_wait() {
  for _ in $(seq 1 100); do
    if bash -c "exec 3<>/dev/tcp/$host/$1" 2>/dev/null; then return 0; fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
peer_listen_wait=sink_wait peer_listen "the SMTP sink" "$dir/smtp.pid" "$dir/smtp.log" \
  "${as[@]}" "$python" "$dir/sink.py" "$dir/mail" @PORT@ "$host"
echo "$port" >"$dir/port"
echo "smtp-private: SMTP sink on $host:$port, messages in $dir/mail" >&2
