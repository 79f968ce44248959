// The consent and error pages of the authorization endpoint: one page
// structure, every value escaped, locked down by its headers.
#include "base/strings.h"
#include "base/url.h"
#include "edge/basepath/basepath.h"
#include "edge/srvtext/srvtext.h"
#include "lib/http/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/mcpoauth/mcpoauth.h"
#include "httpapi/tenanturl/tenanturl.h"

namespace tavmo::handlers::mcpoauth {

namespace {

constexpr std::string_view kPageStyle =
    ":root{color-scheme:light dark}"
    "body{font-family:system-ui,sans-serif;line-height:1.5;max-width:36rem;margin:3rem auto;padding:0 1rem}"
    "button{font:inherit;padding:.6rem 1.2rem;min-height:3rem;margin:.5rem .5rem 0 0}"
    ":focus-visible{outline:3px solid Highlight;outline-offset:2px}"
    "p,li,code{overflow-wrap:anywhere}"
    ".note{opacity:.8;font-size:.9em}";

std::string esc(std::string_view s) { return http::HTMLEscape(s); }

void paragraph(std::string& out, std::string_view text, bool note = false) {
  if (text.empty()) return;
  out += note ? "<p class=\"note\">" : "<p>";
  out += esc(text);
  out += "</p>\n";
}

// The host (with port) of an address, or the text itself when it does not
// parse.
std::string hostOf(std::string_view address) {
  auto u = base::ParseURL(address);
  return u && !u->host.empty() ? u->host : std::string(address);
}

std::string text(std::string_view lang, std::string_view key, const srvtext::Vars& vars = {}) {
  return srvtext::Text(lang, std::string("server.mcp_oauth.") + std::string(key), vars);
}

}  // namespace

std::string renderOAuthPage(const oauthPageData& d) {
  std::string out;
  out.reserve(2048);
  out += "<!doctype html>\n<html lang=\"" + esc(d.Lang) + "\" dir=\"" + esc(d.Dir) + "\">\n<head>\n";
  out += "<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  out += "<title>" + esc(d.Title) + "</title>\n";
  out += "<style>" + std::string(kPageStyle) + "</style>\n</head>\n<body>\n<main>\n";
  out += "<h1>" + esc(d.Title) + "</h1>\n";
  for (const auto& p : d.Paragraphs) paragraph(out, p);
  paragraph(out, d.Note, true);
  paragraph(out, d.Can);
  if (!d.Scopes.empty()) {
    out += "<ul>\n";
    for (const auto& s : d.Scopes) out += "<li>" + esc(s) + "</li>\n";
    out += "</ul>\n";
  }
  paragraph(out, d.Return);
  if (!d.Detail.empty()) out += "<p><code>" + esc(d.Detail) + "</code></p>\n";
  if (d.Form) {
    const oauthConsentForm& f = *d.Form;
    out += "<form method=\"post\" action=\"" + esc(f.Action) + "\">\n";
    out += "<input type=\"hidden\" name=\"request\" value=\"" + esc(f.Request) + "\">\n";
    out += "<input type=\"hidden\" name=\"csrf\" value=\"" + esc(f.CSRF) + "\">\n";
    out += "<button type=\"submit\" name=\"decision\" value=\"deny\">" + esc(f.Deny) + "</button>\n";
    out += "<button type=\"submit\" name=\"decision\" value=\"approve\">" + esc(f.Allow) + "</button>\n";
    out += "</form>\n";
  }
  paragraph(out, d.After, true);
  out += "</main>\n</body>\n</html>\n";
  return out;
}

void writePage(http::ResponseWriter& w, int status, std::string_view formSource, const oauthPageData& d) {
  std::string csp =
      "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
  if (!formSource.empty()) csp += " " + std::string(formSource);
  auto& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Content-Security-Policy", csp);
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(renderOAuthPage(d));
}

std::vector<std::string> oauthScopeLines(std::string_view lang, std::string_view scopes) {
  std::vector<std::string> lines;
  for (const auto& s : base::Split(scopes, ",")) {
    if (s.empty()) continue;
    if (s == "read" || s == "write" || s == "delete" || s == "mcp")
      lines.push_back(text(lang, "scope." + s));
    else if (s.starts_with("root:"))
      lines.push_back(text(lang, "scope.root", {{"folder", s.substr(5)}}));
    else
      lines.push_back(s);
  }
  return lines;
}

std::string MCPOAuth::pageLang(const http::Request& r) const { return kit::RequestLang(r); }

namespace {

oauthPageData pageFor(std::string_view lang) {
  oauthPageData d;
  d.Lang = std::string(lang);
  d.Dir = kit::IsRTL(lang) ? "rtl" : "ltr";
  return d;
}

}  // namespace

void MCPOAuth::page(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                    std::string_view detail) const {
  std::string lang = pageLang(r);
  oauthPageData d = pageFor(lang);
  d.Title = text(lang, "error_title");
  d.Paragraphs = {text(lang, "error." + std::string(code))};
  d.Detail = std::string(detail);
  writePage(w, status, "", d);
}

void MCPOAuth::tenantPage(http::ResponseWriter& w, const http::Request& r, const model::User& person,
                          const mcpOAuthRequest& req) const {
  std::string own = tenants_.Fallback();
  if (person.ProviderID) own = tenants_.ForProvider(r.Context(), *person.ProviderID);
  std::string lang = pageLang(r);
  oauthPageData d = pageFor(lang);
  d.Title = text(lang, "error_title");
  d.Paragraphs = {text(lang, "error.tenant",
                       {{"address", hostOf(req.Issuer)},
                        {"mcp_url", std::string(base::TrimRight(own, "/")) + std::string(auth::kMCPPath)}})};
  writePage(w, 403, "", d);
}

void MCPOAuth::consentPage(http::ResponseWriter& w, const http::Request& r, const model::User& person,
                           const mcpOAuthRequest& req, std::string_view nonce, std::string_view csrf) const {
  std::string lang = pageLang(r);
  std::string name = req.ClientName.empty() ? text(lang, "unnamed") : req.ClientName;
  oauthPageData d = pageFor(lang);
  d.Title = text(lang, "title");
  d.Paragraphs = {
      text(lang, "asks", {{"client", name}, {"address", hostOf(req.Issuer)}, {"account", person.Email}})};
  d.Note = text(lang, "self_named");
  d.Can = text(lang, "can");
  d.Scopes = oauthScopeLines(lang, req.Scope);
  d.Return = text(lang, "return", {{"host", hostOf(req.RedirectURI)}});
  oauthConsentForm form{basepath::Path(r.Context(), "/api/oauth/authorize"), std::string(nonce), std::string(csrf),
                        text(lang, "allow"), text(lang, "deny")};
  d.Form = &form;
  d.After = text(lang, "revoke");
  std::string source;
  if (auto u = base::ParseURL(req.RedirectURI)) source = u->scheme + "://" + u->host;
  writePage(w, 200, source, d);
}

}  // namespace tavmo::handlers::mcpoauth
