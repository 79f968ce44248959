#!/usr/bin/python3
"""A language-model provider for the tests. It plays the answers of a script,
one per request, and records every request it gets. Started by
scripts/llm-peer-private.sh.

  llm_peer.py PORT DIR

DIR/script.json holds the script: a list of answers, or an object with the
list under "answers" (any other member, such as an "id" that a test changes
to start over, is ignored). The script is read again on every request, and
a script whose text changed is played from its first answer. Each request
takes the next answer; an answer with "times": N serves N requests. When
none is left the peer answers 500.

An answer:
  "status"       HTTP status (200)
  "headers"      answer headers, {"Retry-After": "2"}
  "delay"        seconds to wait before the status line (a frozen peer)
  the body, one of:
    "body"       text sent as it stands
    "json"       a JSON value, sent as its text
    "sse"        server-sent events: each {"event": name, "data": text or a
                 JSON value, "comment": text} or {"raw": text sent as it is}
    "ndjson"     JSON values, one a line
    "body_file"  a file sent as it is, in pieces of 64 KiB
  "repeat"       send the "sse" or "ndjson" list this many times (1)
  "piece_delay"  seconds between the pieces of a streamed body
  "close_after"  drop the connection after this many pieces, mid-stream
  "hold"         seconds to keep a streamed answer open after its pieces
                 (the peer still ends it properly afterwards)

Streamed bodies ("sse", "ndjson", "body_file", "turn") go out chunked, one
piece (event or line) a chunk; the others with a Content-Length.

The three dialects. An answer may instead hold "turn": one model turn that
the peer writes in the dialect of the path asked for: POST /v1/messages as
Messages API events (message_start, content_block_start/_delta/_stop,
message_delta, message_stop, ping), POST .../chat/completions as
chat-completion chunks ending "data: [DONE]", POST /api/chat as one JSON
object a line ending with "done": true. A turn:
  "model"        the model that answers
  "blocks"       in order, each one of
                   {"text": [pieces]}
                   {"thinking": [pieces], "signature": [pieces]}
                   {"redacted_thinking": data}
                   {"fallback": true}
                   {"tool": name, "id": id (left out: none sent),
                    "args": [pieces of the argument text], "index": n
                    (chat completions; its position by default),
                    "arguments": a JSON value (the NDJSON dialect; else
                    the joined pieces)}
                   {"refusal": [pieces]} (chat completions)
  "stop"         the stop or finish reason ("end_turn", "tool_use",
                 "length", "stop", ...; for NDJSON "done_reason")
  "stop_details" sent in message_delta (Messages API)
  "usage"        {"input", "output", "cache_creation", "cache_read"}
  "error"        a message: the stream reports an error in the dialect's
                 own shape after "error_at" pieces (default 1) and ends
  "no_end"       leave out message_stop, [DONE] or the done line
  "text_delay"   seconds to wait before the first piece that carries text;
                 the time that piece went out is appended to DIR/stamps
                 as {"n": request, "t": seconds since the epoch}
"models": [names] answers a model list in the shape of the path asked
for: GET /v1/models with an anthropic-version header, GET .../models
without, GET /api/tags.

A request to /v1/messages without an anthropic-version header is answered
400 as the real service does, without taking an answer of the script.

With TLS=on the peer speaks HTTPS with DIR/server.pem and DIR/server.key
(a certificate for localhost and 127.0.0.1 signed by DIR/ca.pem).

Each request is one JSON line in DIR/log, written before it is answered:
"n" (from 1), "method", "path", "query", "headers" (names in lower case;
the values of x-api-key and authorization replaced by "sha256:" and the
hex SHA-256 of the value, so no key is ever written), "body" (the decoded
JSON, or the text when it is not JSON), "body_text" (the body as sent) and
"answer" (the answer's position in the script, null when none was left).
"""

import hashlib
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_http import PeerServer, TLSHandler  # noqa: E402

PORT = int(sys.argv[1])
DIR = sys.argv[2]
SCRIPT = os.path.join(DIR, "script.json")
LOG = os.path.join(DIR, "log")
TLS = os.environ.get("TLS", "off").lower() == "on"
SECRET_HEADERS = ("x-api-key", "authorization")
MAX_BODY = 64 << 20

lock = threading.Lock()
state = {"text": None, "answers": [], "pos": 0, "served": 0, "requests": 0}


def load_script():
    try:
        with open(SCRIPT, "rb") as f:
            text = f.read()
    except FileNotFoundError:
        text = b"[]"
    if text != state["text"]:
        doc = json.loads(text or b"[]")
        state["text"] = text
        state["answers"] = doc.get("answers", []) if isinstance(doc, dict) else doc
        state["pos"] = 0
        state["served"] = 0


def next_answer():
    """The next answer of the script and its position, or (None, None)."""
    with lock:
        load_script()
        answers = state["answers"]
        while state["pos"] < len(answers):
            pos = state["pos"]
            a = answers[pos]
            times = int(a.get("times", 1))
            if state["served"] < times:
                state["served"] += 1
                return a, pos
            state["pos"] += 1
            state["served"] = 0
        return None, None


def hide(name, value):
    if name in SECRET_HEADERS:
        return "sha256:" + hashlib.sha256(value.encode()).hexdigest()
    return value


def log_request(method, target, headers, body, answer_pos):
    with lock:
        state["requests"] += 1
        n = state["requests"]
        parts = urlsplit(target)
        try:
            decoded = json.loads(body) if body else None
        except ValueError:
            decoded = body.decode("utf-8", "replace")
        line = {
            "n": n,
            "method": method,
            "path": parts.path,
            "query": parts.query,
            "headers": {k.lower(): hide(k.lower(), v) for k, v in headers.items()},
            "body": decoded,
            "body_text": body.decode("utf-8", "replace"),
            "answer": answer_pos,
        }
        with open(LOG, "a") as f:
            f.write(json.dumps(line, sort_keys=True) + "\n")
        return n


def sse_piece(ev):
    if "raw" in ev:
        return ev["raw"].encode()
    out = ""
    if "comment" in ev:
        out += ":" + ev["comment"] + "\n"
    if ev.get("event"):
        out += "event: " + ev["event"] + "\n"
    if "data" in ev:
        data = ev["data"]
        if not isinstance(data, str):
            data = json.dumps(data, separators=(",", ":"))
        for line in data.split("\n"):
            out += "data: " + line + "\n"
    return (out + "\n").encode()


def pieces_of(answer):
    """The pieces of a streamed body (a generator), or None for a whole one."""
    repeat = int(answer.get("repeat", 1))
    if "sse" in answer:
        events = [sse_piece(ev) for ev in answer["sse"]]
        return (p for _ in range(repeat) for p in events)
    if "ndjson" in answer:
        lines = [(json.dumps(v, separators=(",", ":")) + "\n").encode() for v in answer["ndjson"]]
        return (p for _ in range(repeat) for p in lines)
    if "body_file" in answer:
        def chunks():
            with open(answer["body_file"], "rb") as f:
                while True:
                    b = f.read(64 << 10)
                    if not b:
                        return
                    yield b
        return chunks()
    return None


def sse_event(data, carries_text=False):
    return (("event: %s\ndata: %s\n\n" % (data["type"], json.dumps(data, separators=(",", ":")))).encode(),
            carries_text)


def messages_pieces(turn, n):
    model = turn.get("model", "peer-model")
    usage = turn.get("usage", {})
    out = [sse_event({"type": "message_start", "message": {
        "id": "msg_peer_%d" % n, "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": usage.get("input", 0),
                  "cache_creation_input_tokens": usage.get("cache_creation", 0),
                  "cache_read_input_tokens": usage.get("cache_read", 0), "output_tokens": 1}}}),
        sse_event({"type": "ping"})]
    for i, b in enumerate(turn.get("blocks", [])):
        def start(block):
            out.append(sse_event({"type": "content_block_start", "index": i, "content_block": block}))

        def delta(d, carries_text=False):
            out.append(sse_event({"type": "content_block_delta", "index": i, "delta": d}, carries_text))

        if "text" in b:
            start({"type": "text", "text": ""})
            for p in b["text"]:
                delta({"type": "text_delta", "text": p}, True)
        elif "thinking" in b:
            start({"type": "thinking", "thinking": "", "signature": ""})
            for p in b["thinking"]:
                delta({"type": "thinking_delta", "thinking": p})
            for p in b.get("signature", []):
                delta({"type": "signature_delta", "signature": p})
        elif "redacted_thinking" in b:
            start({"type": "redacted_thinking", "data": b["redacted_thinking"]})
        elif "fallback" in b:
            start({"type": "fallback", "from_model": model})
        elif "tool" in b:
            start({"type": "tool_use", "id": b.get("id", ""), "name": b["tool"], "input": {}})
            for p in b.get("args", []):
                delta({"type": "input_json_delta", "partial_json": p})
        out.append(sse_event({"type": "content_block_stop", "index": i}))
    d = {"stop_reason": turn.get("stop", "end_turn"), "stop_sequence": None}
    if "stop_details" in turn:
        d["stop_details"] = turn["stop_details"]
    out.append(sse_event({"type": "message_delta", "delta": d, "usage": {"output_tokens": usage.get("output", 0)}}))
    if not turn.get("no_end"):
        out.append(sse_event({"type": "message_stop"}))
    if "error" in turn:
        at = int(turn.get("error_at", 1))
        out = out[:at] + [sse_event({"type": "error", "error": {"type": "overloaded_error",
                                                                  "message": turn["error"]}})]
    return out


def chat_pieces(turn, n):
    model = turn.get("model", "peer-model")
    usage = turn.get("usage", {})

    def chunk(delta, finish=None, carries_text=False):
        data = {"id": "chatcmpl-peer-%d" % n, "object": "chat.completion.chunk", "created": int(time.time()),
                "model": model, "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
        return ("data: %s\n\n" % json.dumps(data, separators=(",", ":"))).encode(), carries_text

    out = [chunk({"role": "assistant", "content": ""})]
    for pos, b in enumerate(turn.get("blocks", [])):
        if "text" in b:
            out += [chunk({"content": p}, None, True) for p in b["text"]]
        elif "refusal" in b:
            out += [chunk({"refusal": p}) for p in b["refusal"]]
        elif "tool" in b:
            index = b.get("index", pos)
            first = {"index": index, "type": "function", "function": {"name": b["tool"], "arguments": ""}}
            if "id" in b:
                first["id"] = b["id"]
            out.append(chunk({"tool_calls": [first]}))
            out += [chunk({"tool_calls": [{"index": index, "function": {"arguments": p}}]}) for p in b.get("args", [])]
    out.append(chunk({}, turn.get("stop", "stop")))
    out.append((("data: %s\n\n" % json.dumps({
        "id": "chatcmpl-peer-%d" % n, "object": "chat.completion.chunk", "model": model, "choices": [],
        "usage": {"prompt_tokens": usage.get("input", 0), "completion_tokens": usage.get("output", 0),
                  "total_tokens": usage.get("input", 0) + usage.get("output", 0)}})).encode(), False))
    if not turn.get("no_end"):
        out.append((b"data: [DONE]\n\n", False))
    if "error" in turn:
        at = int(turn.get("error_at", 1))
        err = {"error": {"message": turn["error"], "type": "server_error", "code": None}}
        out = out[:at] + [(("data: %s\n\n" % json.dumps(err)).encode(), False)]
    return out


def ndjson_pieces(turn, n):
    model = turn.get("model", "peer-model")
    usage = turn.get("usage", {})
    stamp = "2026-01-01T00:00:00Z"

    def line(obj, carries_text=False):
        return (json.dumps(obj, separators=(",", ":")) + "\n").encode(), carries_text

    out = []
    for b in turn.get("blocks", []):
        if "text" in b:
            out += [line({"model": model, "created_at": stamp, "message": {"role": "assistant", "content": p},
                          "done": False}, True) for p in b["text"]]
        elif "tool" in b:
            args = b["arguments"] if "arguments" in b else json.loads("".join(b.get("args", [])) or "{}")
            out.append(line({"model": model, "created_at": stamp, "message": {
                "role": "assistant", "content": "",
                "tool_calls": [{"function": {"name": b["tool"], "arguments": args}}]}, "done": False}))
    if not turn.get("no_end"):
        out.append(line({"model": model, "created_at": stamp, "message": {"role": "assistant", "content": ""},
                         "done": True, "done_reason": turn.get("stop", "stop"), "total_duration": 1000,
                         "prompt_eval_count": usage.get("input", 0), "eval_count": usage.get("output", 0)}))
    if "error" in turn:
        at = int(turn.get("error_at", 1))
        out = out[:at] + [line({"error": turn["error"]})]
    return out


def dialect_of(path, headers):
    if path == "/v1/messages":
        return "messages"
    if path.endswith("/chat/completions"):
        return "chat"
    if path == "/api/chat":
        return "ndjson"
    if path == "/api/tags":
        return "tags"
    if path.endswith("/models"):
        return "messages_models" if headers.get("anthropic-version") else "chat_models"
    return None


def models_body(dialect, names):
    if dialect == "messages_models":
        return {"data": [{"type": "model", "id": x, "display_name": x} for x in names], "has_more": False}
    if dialect == "tags":
        return {"models": [{"name": x, "model": x} for x in names]}
    return {"object": "list", "data": [{"id": x, "object": "model", "owned_by": "peer"} for x in names]}


def content_type(answer):
    if "sse" in answer:
        return "text/event-stream"
    if "ndjson" in answer:
        return "application/x-ndjson"
    if "json" in answer:
        return "application/json"
    return "text/plain; charset=utf-8"


class Handler(TLSHandler, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "llm-peer"
    peer_name = "llm-peer"

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
                if len(body) > MAX_BODY:
                    raise ValueError("body too large")
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        body = self.read_body()
        path = urlsplit(self.path).path
        if path == "/v1/messages" and not self.headers.get("anthropic-version"):
            log_request(self.command, self.path, self.headers, body, None)
            self.play({"status": 400, "json": {"type": "error", "error": {
                "type": "invalid_request_error", "message": "anthropic-version: header is required"}}})
            return
        answer, pos = next_answer()
        n = log_request(self.command, self.path, self.headers, body, pos)
        if answer is None:
            answer = {"status": 500, "json": {"error": {"message": "the test peer has no answer left"}}}
        dialect = dialect_of(path, self.headers)
        if "models" in answer:
            answer = dict(answer, json=models_body(dialect, answer["models"]))
        self.play(answer, dialect, n)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def play(self, answer, dialect=None, n=0):
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        status = int(answer.get("status", 200))
        headers = dict(answer.get("headers", {}))
        text_delay = 0
        if "turn" in answer:
            turn = answer["turn"]
            text_delay = float(turn.get("text_delay", 0))
            render = {"messages": messages_pieces, "chat": chat_pieces, "ndjson": ndjson_pieces}.get(dialect)
            if render is None:
                status, answer = 404, {"json": {"error": {"message": "no dialect at this path"}}}
                pieces = None
            else:
                pieces = render(turn, n)
                headers.setdefault("Content-Type",
                                   "application/x-ndjson" if dialect == "ndjson" else "text/event-stream")
        else:
            pieces = pieces_of(answer)
            if pieces is not None:
                pieces = ((p, False) for p in pieces)
        headers.setdefault("Content-Type", content_type(answer))
        self.send_response_only(status)
        self.send_header("Date", self.date_time_string())
        for k, v in headers.items():
            self.send_header(k, v)
        if pieces is None:
            if "json" in answer:
                data = json.dumps(answer["json"]).encode()
            else:
                data = answer.get("body", "").encode()
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        close_after = answer.get("close_after")
        delay = float(answer.get("piece_delay", 0))
        sent = 0
        stamped = False
        for p, carries_text in pieces:
            if close_after is not None and sent >= int(close_after):
                self.drop()
                return
            if delay and sent:
                time.sleep(delay)
            if carries_text and not stamped and text_delay:
                time.sleep(text_delay)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(p), p))
            self.wfile.flush()
            if carries_text and not stamped:
                stamped = True
                if text_delay:
                    with lock, open(os.path.join(DIR, "stamps"), "a") as f:
                        f.write(json.dumps({"n": n, "t": time.time()}) + "\n")
            sent += 1
        if close_after is not None:
            self.drop()
            return
        if answer.get("hold"):
            time.sleep(float(answer["hold"]))
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def drop(self):
        """Ends the connection in the middle of the answer."""
        self.wfile.flush()
        self.close_connection = True
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    open(LOG, "a").close()
    srv = PeerServer(("127.0.0.1", PORT), Handler, tls_dir=DIR if TLS else None)
    sys.stderr.write("llm-peer: listening on 127.0.0.1:%d (%s)\n" % (PORT, "https" if TLS else "http"))
    srv.serve_forever()


if __name__ == "__main__":
    main()
