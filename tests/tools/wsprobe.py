#!/usr/bin/python3
"""A WebSocket client for the tests, over Debian's python3-websockets.

    wsprobe.py URL [--header "Name: value"]... [--origin ORIGIN]
               [--cafile PEM] [--send JSON]... [--seconds N]

Connects to URL (ws:// or wss://, a wss:// peer checked against PEM when
given), sends each --send message, then every line read from standard input
as one text message, and prints one JSON line per event on standard output:

    {"probe":"open"}                       the upgrade succeeded
    <the message itself>                   a text message that is JSON
    {"probe":"text","data":"..."}          a text message that is not
    {"probe":"binary","bytes":N}           a binary message
    {"probe":"refused","status":401}       the server answered the upgrade
                                           with another status (exit 1)
    {"probe":"failed","error":"..."}       no connection at all (exit 2)
    {"probe":"closed","code":1008,"reason":"account_disabled"}
                                           the connection ended (exit 0)

After N seconds (--seconds) the probe closes with 1000 itself and prints
that close. Output is flushed line by line, so a caller can wait for a line.
"""

import argparse
import asyncio
import json
import os
import ssl
import sys

import websockets
import websockets.exceptions


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n")
    sys.stdout.flush()


def emit_message(msg):
    if isinstance(msg, bytes):
        emit({"probe": "binary", "bytes": len(msg)})
        return
    try:
        json.loads(msg)
    except ValueError:
        emit({"probe": "text", "data": msg})
        return
    # The server's own text, unchanged: its members keep their order.
    sys.stdout.write(msg.replace("\n", " ") + "\n")
    sys.stdout.flush()


async def forward_stdin(ws):
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        line = line.strip()
        if line:
            await ws.send(line)


async def probe(args):
    headers = []
    for h in args.header:
        name, sep, value = h.partition(":")
        if not sep:
            emit({"probe": "failed", "error": "a header needs a colon: " + h})
            return 2
        headers.append((name.strip(), value.strip()))
    context = None
    if args.url.startswith("wss://"):
        context = ssl.create_default_context(cafile=args.cafile) if args.cafile else ssl.create_default_context()
    try:
        ws = await websockets.connect(
            args.url,
            extra_headers=headers,
            origin=args.origin,
            ssl=context,
            ping_interval=None,
            max_size=None,
            open_timeout=10,
        )
    except websockets.exceptions.InvalidStatusCode as e:
        emit({"probe": "refused", "status": e.status_code})
        return 1
    except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
        emit({"probe": "failed", "error": str(e) or type(e).__name__})
        return 2
    emit({"probe": "open"})
    for m in args.send:
        await ws.send(m)
    feeder = asyncio.ensure_future(forward_stdin(ws))

    async def receive():
        try:
            async for msg in ws:
                emit_message(msg)
        except websockets.exceptions.ConnectionClosed:
            pass

    try:
        await asyncio.wait_for(receive(), timeout=args.seconds)
    except asyncio.TimeoutError:
        await ws.close(1000, "")
    feeder.cancel()
    emit({"probe": "closed", "code": ws.close_code, "reason": ws.close_reason or ""})
    return 0


def main():
    p = argparse.ArgumentParser(description="WebSocket probe for the tests")
    p.add_argument("url")
    p.add_argument("--header", action="append", default=[])
    p.add_argument("--origin")
    p.add_argument("--cafile")
    p.add_argument("--send", action="append", default=[])
    p.add_argument("--seconds", type=float, default=None)
    args = p.parse_args()
    code = asyncio.run(probe(args))
    # The thread reading standard input may still wait for a line.
    sys.stdout.flush()
    os._exit(code)


if __name__ == "__main__":
    main()
