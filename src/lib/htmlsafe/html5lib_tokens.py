#!/usr/bin/python3
# Tokenizes each text of a JSON list with html5lib's tokenizer (the reference
# of the differential test), switching to raw text after the same start tags
# as our tokenizer, and prints the tokens as JSON:
# [kind, name, [[attr, value], ...], data, self_closing] with text merged.
import json
import sys

from html5lib._tokenizer import HTMLTokenizer
from html5lib.constants import tokenTypes

RCDATA = {"title", "textarea"}
RAWTEXT = {"style", "xmp", "iframe", "noembed", "noframes", "noscript"}
BREAKOUT = {"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed",
            "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr",
            "ol", "p", "pre", "ruby", "s", "small", "span", "strong", "strike", "sub", "sup", "table", "tt", "u",
            "ul", "var"}

def tokens(text):
    t = HTMLTokenizer(text)
    out = []
    foreign = 0
    for tok in t:
        kind = tok["type"]
        if kind in (tokenTypes["Characters"], tokenTypes["SpaceCharacters"]):
            if out and out[-1][0] == "text":
                out[-1][3] += tok["data"]
            else:
                out.append(["text", "", [], tok["data"], False])
        elif kind == tokenTypes["StartTag"]:
            name = tok["name"]
            data = tok["data"]
            attrs = [[k, v] for k, v in (data.items() if hasattr(data, "items") else data)]
            sc = bool(tok.get("selfClosing"))
            out.append(["start", name, attrs, "", sc])
            names = {a[0] for a in attrs}
            if foreign > 0 and (name in BREAKOUT or (name == "font" and names & {"color", "face", "size"})):
                foreign = 0
            if foreign > 0:
                if name in ("svg", "math") and not sc:
                    foreign += 1
            elif name in ("svg", "math"):
                if not sc:
                    foreign = 1
            elif name in RCDATA:
                t.state = t.rcdataState
            elif name in RAWTEXT:
                t.state = t.rawtextState
            elif name == "script":
                t.state = t.scriptDataState
            elif name == "plaintext":
                t.state = t.plaintextState
        elif kind == tokenTypes["EndTag"]:
            if foreign > 0 and tok["name"] in ("svg", "math"):
                foreign -= 1
            out.append(["end", tok["name"], [], "", False])
        elif kind == tokenTypes["Comment"]:
            out.append(["comment", "", [], tok["data"], False])
        elif kind == tokenTypes["Doctype"]:
            out.append(["doctype", tok.get("name") or "", [], "", False])
    return out

texts = json.load(open(sys.argv[1], encoding="utf-8"))
json.dump([tokens(s) for s in texts], sys.stdout)
