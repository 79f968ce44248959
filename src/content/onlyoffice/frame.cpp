#include "content/onlyoffice/frame.h"

#include <array>

#include "base/strings.h"
#include "base/url.h"
#include "lib/crypto/hash.h"

namespace tavmo::onlyoffice {
namespace {

constexpr std::string_view kEditorScriptPath = "web-apps/apps/api/documents/api.js";

// Runs in the frame: takes the one "open" message of its framing page
// (the parent window, the page's own session, a configuration object and
// exactly one port), loads the editor script and reports over the port.
constexpr std::string_view kFrameScript = R"JS((function () {
  "use strict";
  var PROTO = "tavmo-oo";
  var api = document.documentElement.getAttribute("data-api") || "";
  var session = String(location.hash || "").replace(/^#/, "");
  var parent = window.parent;
  if (!api || !parent || parent === window) return;
  if (!/^[A-Za-z0-9_-]{16,128}$/.test(session)) return;
  var taken = false;
  var port = null;
  function send(type, extra) {
    if (!port) return;
    var m = { proto: PROTO, v: 1, type: type };
    if (extra) for (var k in extra) m[k] = extra[k];
    try { port.postMessage(m); } catch (e) {}
  }
  function problem(channel) {
    return function (e) {
      var d = (e && e.data) || {};
      send("error", {
        channel: channel,
        code: typeof d.errorCode === "number" ? d.errorCode : null,
        description: typeof d.errorDescription === "string" ? d.errorDescription.slice(0, 1000) : ""
      });
    };
  }
  function start(config) {
    var s = document.createElement("script");
    s.async = true;
    s.src = api;
    s.onerror = function () { send("failed", { reason: "script" }); };
    s.onload = function () {
      var docs = window.DocsAPI;
      if (!docs || typeof docs.DocEditor !== "function") { send("failed", { reason: "api" }); return; }
      config.events = {
        onDocumentReady: function () { send("ready"); },
        onDocumentStateChange: function (e) { if (e && e.data === true) send("state", { dirty: true }); },
        onError: problem("onError"),
        onWarning: problem("onWarning")
      };
      try { new docs.DocEditor("tavmo-oo-editor", config); } catch (e) { send("failed", { reason: "api" }); return; }
      send("started");
    };
    document.head.appendChild(s);
  }
  window.addEventListener("message", function (ev) {
    if (taken || ev.source !== parent) return;
    var d = ev.data;
    if (!d || typeof d !== "object" || d.proto !== PROTO || d.v !== 1 || d.type !== "open") return;
    if (d.session !== session) return;
    var c = d.config;
    if (!c || typeof c !== "object" || Array.isArray(c)) return;
    if (!ev.ports || ev.ports.length !== 1) return;
    taken = true;
    port = ev.ports[0];
    start(c);
  });
  parent.postMessage({ proto: PROTO, v: 1, type: "hello", session: session }, "*");
})();
)JS";

bool breaksPolicy(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f || c == '\'' || c == '"' || c == ';' || c == ',' || c == ' ' || c == '*';
}

std::string escapeAttribute(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view frameScript() { return kFrameScript; }

const std::string& frameScriptHash() {
  static const std::string hash = "'sha256-" + base::Base64Encode(crypto::Sha256(kFrameScript)) + "'";
  return hash;
}

std::optional<std::string> FrameSource(std::string_view address) {
  std::string_view a = base::TrimSpace(address);
  if (a.empty()) return std::nullopt;
  for (char c : a)
    if (breaksPolicy(c)) return std::nullopt;
  auto u = base::ParseURL(a);
  if (!u) return std::nullopt;
  if (u->scheme != "http" && u->scheme != "https") return std::nullopt;
  if (u->host.empty() || u->has_user || !u->opaque.empty()) return std::nullopt;
  if (!u->raw_query.empty() || u->force_query || !u->fragment.empty() || a.find('#') != std::string_view::npos)
    return std::nullopt;
  std::string path = u->EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return base::ToLower(u->scheme) + "://" + base::ToLower(u->host) + path + "/";
}

std::optional<FramePageParts> FramePage(std::string_view address) {
  std::optional<std::string> src = FrameSource(address);
  if (!src) return std::nullopt;
  const std::string& s = *src;
  std::string api = s + std::string(kEditorScriptPath);
  const std::array<std::string, 15> directives = {
      "default-src 'none'",
      "script-src " + frameScriptHash() + " " + s,
      "style-src 'unsafe-inline' " + s,
      "img-src " + s + " data: blob:",
      "font-src " + s + " data:",
      "media-src " + s + " blob:",
      "connect-src " + s,
      "frame-src " + s,
      "child-src " + s,
      "worker-src 'none'",
      "object-src 'none'",
      "manifest-src 'none'",
      "form-action " + s,
      "base-uri 'none'",
      "frame-ancestors *",
  };
  FramePageParts out;
  for (const std::string& d : directives) {
    if (!out.Policy.empty()) out.Policy += "; ";
    out.Policy += d;
  }
  const std::string lines[] = {
      "<!doctype html>",
      "<html lang=\"en\" data-api=\"" + escapeAttribute(api) + "\">",
      "<head>",
      "<meta charset=\"utf-8\">",
      "<title>Document editor</title>",
      "<style>html,body{margin:0;padding:0;width:100%;height:100%;overflow:hidden;background:transparent}"
      "#tavmo-oo-editor{width:100%;height:100%}</style>",
      "</head>",
      "<body>",
      "<div id=\"tavmo-oo-editor\"></div>",
      "<script>" + std::string(kFrameScript) + "</script>",
      "</body>",
      "</html>",
  };
  for (const std::string& l : lines) out.Page += l + "\n";
  return out;
}

}  // namespace tavmo::onlyoffice
