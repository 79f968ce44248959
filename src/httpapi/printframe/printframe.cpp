#include "httpapi/printframe/printframe.h"

#include <memory>
#include <string>
#include <utility>

#include "base/strings.h"
#include "edge/secheaders/secheaders.h"
#include "lib/crypto/hash.h"
#include "lib/http/headers.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace tavmo::printframe {

namespace {

// The page's script. One print job at a time, on the port of the start
// message that made it; a new start message drops the job under way.
constexpr std::string_view kScript = R"JS(
(() => {
  "use strict";
  if (!window.parent || window.parent === window) return;
  const LOOK = new Set(["background-color", "color", "font-family", "font-size", "font-weight", "font-style",
    "line-height", "letter-spacing"]);
  for (const side of ["top", "right", "bottom", "left"]) {
    for (const part of ["color", "width", "style"]) LOOK.add(`border-${side}-${part}`);
    LOOK.add(`padding-${side}`);
  }
  for (const corner of ["top-left", "top-right", "bottom-right", "bottom-left"]) LOOK.add(`border-${corner}-radius`);
  const UNSAFE = /[;{}<>\\!@]|url\(|expression/i;
  let job = null;

  const post = (j, message) => {
    try { j.port.postMessage(message); } catch (e) {}
  };
  const drop = (j) => {
    j.done = true;
    clearTimeout(j.timer);
    try { j.port.onmessage = null; j.port.close(); } catch (e) {}
    if (j.url) URL.revokeObjectURL(j.url);
    if (j.frame) j.frame.remove();
    if (j.button) j.button.remove();
    if (job === j) job = null;
  };
  const print = (j) => {
    if (j.printed) return;
    j.printed = true;
    j.done = true;
    clearTimeout(j.timer);
    try {
      j.frame.contentWindow.focus();
      j.frame.contentWindow.print();
      post(j, { ok: true });
    } catch (e) {
      post(j, { ok: false, code: "failed" });
    }
  };
  const applyLook = (button, look) => {
    if (!look || typeof look !== "object") return;
    for (const name of Object.keys(look)) {
      const value = look[name];
      if (!LOOK.has(name) || typeof value !== "string" || value === "" || value.length > 200 || UNSAFE.test(value)) continue;
      button.style.setProperty(name, value);
      if (name === "background-color") button.style.setProperty("outline-color", value);
    }
  };
  const head = async (pdf) => {
    if (pdf instanceof ArrayBuffer) return new Uint8Array(pdf, 0, Math.min(5, pdf.byteLength));
    if (pdf instanceof Blob) return new Uint8Array(await pdf.slice(0, 5).arrayBuffer());
    return null;
  };

  const start = async (port, pdf, label, look) => {
    if (job) drop(job);
    const j = { port, done: false, armed: false, clicked: false, loaded: false, printed: false };
    job = j;
    port.onmessage = (e) => {
      if (job !== j || !e.data || typeof e.data !== "object") return;
      if (e.data.type === "arm") {
        j.armed = true;
        if (!j.clicked && j.button) j.button.disabled = false;
      } else if (e.data.type === "cancel") {
        drop(j);
      }
    };
    let bytes = null;
    try { bytes = await head(pdf); } catch (e) {}
    if (job !== j) return;
    if (!bytes || bytes.length < 5 || String.fromCharCode(...bytes) !== "%PDF-") {
      post(j, { ok: false, code: "invalid" });
      drop(j);
      return;
    }
    j.url = URL.createObjectURL(new Blob([pdf], { type: "application/pdf" }));
    const frame = document.createElement("iframe");
    frame.className = "pdf";
    frame.title = "PDF";
    frame.tabIndex = -1;
    frame.setAttribute("aria-hidden", "true");
    frame.addEventListener("load", () => {
      if (job !== j || j.done) return;
      j.loaded = true;
      if (j.clicked) setTimeout(() => { if (job === j) print(j); }, 100);
    });
    frame.src = j.url;
    j.frame = frame;
    document.body.appendChild(frame);

    const button = document.createElement("button");
    button.type = "button";
    button.disabled = !j.armed;
    button.dir = "auto";
    button.textContent = (typeof label === "string" ? label.trim().slice(0, 80) : "") || "Print";
    applyLook(button, look);
    button.addEventListener("click", (e) => {
      if (job !== j || j.done || j.clicked || !j.armed || !e.isTrusted) return;
      if (navigator.userActivation && !navigator.userActivation.isActive) return;
      j.clicked = true;
      button.disabled = true;
      if (j.loaded) {
        print(j);
        return;
      }
      j.timer = setTimeout(() => {
        if (job !== j || j.done) return;
        j.done = true;
        post(j, { ok: false, code: "failed" });
      }, 15000);
    });
    j.button = button;
    document.body.appendChild(button);
    const size = button.getBoundingClientRect();
    post(j, { state: "ask", width: Math.ceil(size.width) + 6, height: Math.ceil(size.height) + 6 });
  };

  window.addEventListener("message", (e) => {
    if (e.source !== window.parent || !e.data || typeof e.data !== "object") return;
    if (e.data.type !== "tavmo:print" || !e.ports || !e.ports[0]) return;
    start(e.ports[0], e.data.pdf, e.data.label, e.data.look);
  });
  try { window.parent.postMessage({ type: "tavmo:print-ready" }, "*"); } catch (e) {}
})();
)JS";

constexpr std::string_view kStyle =
    "html,body{margin:0;padding:0;background:transparent;color-scheme:normal}"
    "body{padding:3px;overflow:hidden}"
    "iframe.pdf{position:absolute;inset-inline-start:0;top:0;width:1px;height:1px;border:0;opacity:0;"
    "pointer-events:none}"
    "button{display:inline-block;margin:0;padding:6px 12px;border:1px solid #2563eb;background:#2563eb;"
    "border-radius:6px;color:#fff;font:13px/1.2 system-ui,-apple-system,\"Segoe UI\",sans-serif;white-space:nowrap;"
    "cursor:pointer}"
    "button:disabled{opacity:.55;cursor:default}"
    "button:focus-visible{outline:2px solid #2563eb;outline-offset:1px}";

const std::string& page() {
  static const std::string p = [] {
    std::string s = "<!doctype html>\n<html lang=\"en\">\n";
    s += "<head><meta charset=\"utf-8\"><title>tavmo print</title><style>";
    s += kStyle;
    s += "</style></head>\n<body><script>";
    s += kScript;
    s += "</script></body>\n</html>\n";
    return s;
  }();
  return p;
}

}  // namespace

std::string_view Script() { return kScript; }

const std::string& ScriptHash() {
  static const std::string hash = "'sha256-" + base::Base64Encode(crypto::Sha256(kScript)) + "'";
  return hash;
}

std::string Policy(const std::vector<std::string>& origins) {
  std::string p = "default-src 'none'; script-src " + ScriptHash() +
                  "; style-src 'unsafe-inline'; frame-src blob:; child-src blob:; object-src blob:; "
                  "connect-src 'none'; img-src 'none'; font-src 'none'; media-src 'none'; worker-src 'none'; "
                  "manifest-src 'none'; form-action 'none'; base-uri 'none'; ";
  std::vector<std::string> ancestors = origins;
  ancestors.emplace_back("app://tavmo");
  p += secheaders::FrameAncestors(ancestors);
  return p;
}

std::string_view Page() { return page(); }

http::Handler Handler(const std::vector<std::string>& origins) {
  auto policy = std::make_shared<const std::string>(Policy(origins));
  return [policy](http::ResponseWriter& w, http::Request& r) {
    auto& h = w.Header();
    if (r.method != "GET" && r.method != "HEAD") {
      h.Set("Allow", "GET, HEAD");
      h.Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(405);
      (void)w.Write("method not allowed");
      return;
    }
    const std::string& body = page();
    h.Del("Set-Cookie");
    h.Set("Cache-Control", "no-cache");
    h.Set("Content-Type", "text/html; charset=utf-8");
    h.Set("Content-Security-Policy", *policy);
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    if (r.method != "HEAD") (void)w.Write(body);
  };
}

}  // namespace tavmo::printframe
