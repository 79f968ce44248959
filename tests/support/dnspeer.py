#!/usr/bin/python3
"""A DNS server for the tests: it answers from a table the test rewrites
while it runs, over UDP and TCP on one loopback port. Started by
scripts/dns-peer-private.sh.

  dnspeer.py PORT DIR

The table is DIR/zone, read anew for every question; one record a line,
names without regard to case and with or without the final dot, "#"
starting a comment:

  shop.example   CNAME  acme.files.example.
  plain.example  A      192.0.2.7
  plain.example  AAAA   2001:db8::7
  broken.example SERVFAIL
  frozen.example DROP            (no answer at all: the asker times out)
  * SERVFAIL                     (every name the table does not hold)

A name the table does not hold is answered NXDOMAIN (unless "*" says
otherwise). A name that has records but none of the type asked (or a
CNAME when something else is asked) is answered with what it has
following the usual rules: the CNAME for any type, else no data.

Every question is one JSON line in DIR/log: "name" (as asked), "type"
(a number) and "via" ("udp" or "tcp").
"""

import ipaddress
import json
import os
import socket
import struct
import sys
import threading

TYPES = {"A": 1, "CNAME": 5, "AAAA": 28}
log_lock = threading.Lock()


def read_zone(path):
    zone = {}
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
    except FileNotFoundError:
        return zone
    for line in lines:
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        name = line[0].lower().rstrip(".")
        rec = zone.setdefault(name, {"records": [], "rcode": None})
        kind = line[1].upper() if len(line) > 1 else ""
        if kind in ("SERVFAIL", "REFUSED", "DROP"):
            rec["rcode"] = kind
        elif kind in TYPES and len(line) > 2:
            rec["records"].append((kind, line[2]))
    return zone


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            raw = label.encode("ascii")
            out += bytes([len(raw)]) + raw
    return out + b"\0"


def parse_question(msg):
    if len(msg) < 12:
        return None
    pos, labels = 12, []
    while pos < len(msg):
        n = msg[pos]
        pos += 1
        if n == 0:
            break
        if n & 0xC0 or pos + n > len(msg):
            return None
        labels.append(msg[pos:pos + n].decode("ascii", "replace"))
        pos += n
    if pos + 4 > len(msg):
        return None
    qtype, _qclass = struct.unpack("!HH", msg[pos:pos + 4])
    return ".".join(labels), qtype, msg[12:pos + 4]


def rdata(kind, value):
    if kind == "A":
        return ipaddress.IPv4Address(value).packed
    if kind == "AAAA":
        return ipaddress.IPv6Address(value).packed
    return encode_name(value)


def answer(msg, folder, via):
    q = parse_question(msg)
    if q is None:
        return None
    name, qtype, question = q
    with log_lock, open(os.path.join(folder, "log"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"name": name, "type": qtype, "via": via}) + "\n")
    zone = read_zone(os.path.join(folder, "zone"))
    rec = zone.get(name.lower().rstrip("."))
    rcode, answers = 0, []
    if rec is None:
        rec = zone.get("*")
        rcode = 3 if rec is None or rec["rcode"] is None else 0
        if rec is not None and rec["rcode"] is None:
            rec = None
    if rec is not None:
        if rec["rcode"] == "DROP":
            return None
        if rec["rcode"] == "SERVFAIL":
            rcode = 2
        elif rec["rcode"] == "REFUSED":
            rcode = 5
        else:
            cnames = [r for r in rec["records"] if r[0] == "CNAME"]
            chosen = cnames[:1] if cnames else [r for r in rec["records"] if TYPES[r[0]] == qtype]
            for kind, value in chosen:
                data = rdata(kind, value)
                answers.append(b"\xc0\x0c" + struct.pack("!HHIH", TYPES[kind], 1, 60, len(data)) + data)
    ident, flags = struct.unpack("!HH", msg[:4])
    flags = 0x8000 | (flags & 0x0100) | 0x0080 | rcode
    head = struct.pack("!HHHHHH", ident, flags, 1, len(answers), 0, 0)
    return head + question + b"".join(answers)


def serve_udp(sock, folder):
    while True:
        msg, peer = sock.recvfrom(4096)
        try:
            out = answer(msg, folder, "udp")
        except Exception as e:  # a bad question is answered by nothing
            print("dnspeer:", e, file=sys.stderr)
            out = None
        if out is not None:
            sock.sendto(out, peer)


def serve_tcp_conn(conn, folder):
    with conn:
        while True:
            head = conn.recv(2)
            if len(head) < 2:
                return
            (n,) = struct.unpack("!H", head)
            msg = b""
            while len(msg) < n:
                part = conn.recv(n - len(msg))
                if not part:
                    return
                msg += part
            out = answer(msg, folder, "tcp")
            if out is None:
                continue
            conn.sendall(struct.pack("!H", len(out)) + out)


def serve_tcp(sock, folder):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_conn, args=(conn, folder), daemon=True).start()


def main():
    port, folder = int(sys.argv[1]), sys.argv[2]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", port))
    tcp.listen(16)
    threading.Thread(target=serve_udp, args=(udp, folder), daemon=True).start()
    serve_tcp(tcp, folder)


if __name__ == "__main__":
    main()
