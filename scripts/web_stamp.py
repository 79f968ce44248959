#!/usr/bin/env python3
"""The record that web/dist was built from the sources beside it.

  web_stamp.py write   after a build (scripts/web-build.sh runs it)
  web_stamp.py check   fails when a source or a built file changed since

The record, web/dist.sha256, lists the SHA-256 of every source file of the
application (everything under web/ but node_modules/, dist/, test/ and
hidden files) and of every built file under web/dist/.
"""
import hashlib
import os
import sys

WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web")
RECORD = os.path.join(WEB, "dist.sha256")
SKIP = {"node_modules", "dist", "test"}


def files(top, skip=()):
    out = []
    for root, dirs, names in os.walk(top):
        rel = os.path.relpath(root, WEB)
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and not (rel == "." and d in skip))
        for n in names:
            p = os.path.normpath(os.path.join(rel, n))
            if not n.startswith(".") and p != "dist.sha256":
                out.append(p)
    return sorted(out)


def digest(rel):
    with open(os.path.join(WEB, rel), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def record():
    lines = ["# sources"] + [f"{digest(p)}  {p}" for p in files(WEB, SKIP)]
    lines += ["# built"] + [f"{digest(p)}  {p}" for p in files(os.path.join(WEB, "dist"))]
    return "\n".join(lines) + "\n"


def main(argv):
    if argv[1:] == ["write"]:
        with open(RECORD, "w") as f:
            f.write(record())
        return 0
    if argv[1:] != ["check"]:
        print(__doc__)
        return 2
    try:
        with open(RECORD) as f:
            kept = f.read()
    except FileNotFoundError:
        print("web/dist.sha256 is missing: run scripts/web-build.sh")
        return 1
    now = record()
    if now == kept:
        print("web/dist matches its sources")
        return 0
    old, new = set(kept.splitlines()), set(now.splitlines())
    for line in sorted(old - new):
        print("recorded:", line)
    for line in sorted(new - old):
        print("now:     ", line)
    print("web/dist does not match its sources: run scripts/web-build.sh and commit web/dist and web/dist.sha256")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
