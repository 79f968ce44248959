#!/usr/bin/env python3
"""The current RFC 6238 code of a Base32 secret: SHA-1, 30-second steps,
six digits, as authenticator apps show it.

  totp.py SECRET [UNIX_TIME]
"""
import base64
import hashlib
import hmac
import struct
import sys
import time


def code(secret: str, at: float) -> str:
    key = base64.b32decode(secret.upper() + "=" * (-len(secret) % 8))
    digest = hmac.new(key, struct.pack(">Q", int(at) // 30), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    value = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return "%06d" % (value % 1_000_000)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    print(code(sys.argv[1], float(sys.argv[2]) if len(sys.argv) == 3 else time.time()))
