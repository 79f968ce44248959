#include "httpapi/handlers/kit/lang.h"

#include <algorithm>
#include <utility>


#include "base/strings.h"
#include "edge/srvtext/srvtext.h"
#include "lib/crypto/hash.h"
#include "lib/http/answers.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/webapp/accent.h"
#include "httpapi/webapp/brander.h"

namespace tavmo::handlers::kit {

namespace {

// Where the product line of public footers points.
constexpr std::string_view kProductSite = "https://tavmo.org";

// A rounded square with a folder outline and a check mark.
constexpr std::string_view kBrandMark =
    "<svg viewBox=\"0 0 32 32\" width=\"16\" height=\"16\" aria-hidden=\"true\" focusable=\"false\">"
    "<rect width=\"32\" height=\"32\" rx=\"7\" fill=\"#2f6ceb\"/>"
    "<path d=\"M7 11.5h6l2 2h10v9.5H7z\" fill=\"none\" stroke=\"#fff\" stroke-width=\"2\" stroke-linejoin=\"round\"/>"
    "<path d=\"M12.5 18l2.5 2.5 4.5-4.5\" fill=\"none\" stroke=\"#fff\" stroke-width=\"2\" stroke-linecap=\"round\" "
    "stroke-linejoin=\"round\"/></svg>";

std::string langHTML(std::string_view s) {
  std::string out = http::HTMLEscape(s);
  if (out.find('\0') == std::string::npos) return out;
  return base::ReplaceAll(out, std::string_view("\0", 1), "\xEF\xBF\xBD");
}

}  // namespace

std::string UserLang(const http::Request* r) {
  if (r == nullptr) return {};
  const auto* u = auth::UserFrom(r->Context());
  return u ? std::string(base::TrimSpace(u->Locale)) : std::string();
}

bool IsRTL(std::string_view lang) {
  std::vector<std::string> parts = base::FieldsAny(base::ToLower(base::TrimSpace(lang)), "-_");
  if (parts.empty()) return false;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p.size() != 4 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= 'a' && c <= 'z'; })) continue;
    for (std::string_view s : {"adlm", "arab", "hebr", "mand", "mend", "nkoo", "rohg", "samr", "syrc", "thaa", "yezi"})
      if (p == s) return true;
    return false;
  }
  for (std::string_view l : {"ar", "he", "fa", "ur", "ps", "yi", "dv", "ku", "sd", "ug", "iw", "ckb"})
    if (parts[0] == l) return true;
  return false;
}

std::string RequestLang(const http::Request* r, const std::vector<std::string>& preferred) {
  std::vector<std::string> candidates = preferred;
  candidates.push_back(UserLang(r));
  if (r != nullptr) candidates.push_back(srvtext::FromAcceptLanguage(r->header.Get("Accept-Language")));
  return srvtext::Pick(candidates);
}

std::string PublicLocale(const http::Request* r, std::string_view fallback) {
  if (r != nullptr) {
    if (auto v = r->QueryValue("lang"); !v.empty()) {
      if (std::string l = srvtext::Resolve(v); !l.empty()) return l;
    }
    if (std::string l = srvtext::FromAcceptLanguage(r->header.Get("Accept-Language")); !l.empty()) return l;
  }
  return srvtext::Pick({std::string(fallback)});
}

std::vector<std::string> publicLocaleList() { return srvtext::Languages(); }

std::string publicFooterLine(std::string_view lang) {
  std::string line = langHTML(srvtext::Text(lang, "server.public.footer"));
  std::string link = "<a href=\"" + std::string(kProductSite) + "\" target=\"_blank\" rel=\"noopener\">tavmo</a>";
  if (auto at = line.find("{tavmo}"); at != std::string::npos) line.replace(at, 7, link);
  return "<footer class=\"brand\">" + std::string(kBrandMark) + "<span>" + line + "</span></footer>";
}

std::string PublicChrome::Footer(std::string_view lang) const {
  std::string powered = HidePoweredBy ? std::string() : publicFooterLine(lang);
  if (!FooterSet) return powered;
  if (CustomFooter.empty() && powered.empty()) return {};
  return "<div class=\"pfoot\">" + CustomFooter + powered + "</div>";
}

PublicChrome publicChromeFor(webapp::BrandingSource* source, const http::Request& r) {
  PublicChrome c;
  if (source == nullptr) return c;
  webapp::BrandingConfig b = source->ForShell(r);
  c.Head = source->PublicThemeCSS(r.Context()) + webapp::AccentHead(b.Accent);
  if (!b.LogoURL.empty() || !b.Name.empty()) {
    c.BrandBlock = "<div class=\"pbrand\">";
    if (!b.LogoURL.empty()) c.BrandBlock += "<img class=\"pbrand__logo\" src=\"" + langHTML(b.LogoURL) + "\" alt=\"\">";
    if (!b.Name.empty()) c.BrandBlock += "<span class=\"pbrand__name\">" + langHTML(b.Name) + "</span>";
    c.BrandBlock += "</div>";
  }
  if (!b.FooterText.empty()) c.CustomFooter = "<div class=\"pfoot__custom\">" + langHTML(b.FooterText) + "</div>";
  c.FooterSet = !b.FooterText.empty() || b.HidePoweredBy;
  c.HidePoweredBy = c.FooterSet && b.HidePoweredBy;
  return c;
}

PublicPage PublicPageLang(webapp::BrandingSource* source, const http::Request& r, std::string_view fallback) {
  PublicPage p;
  p.Lang = PublicLocale(&r, fallback);
  p.Texts = srvtext::Table(p.Lang, "server.public.");
  p.Chrome = publicChromeFor(source, r);
  p.Footer = p.Chrome.Footer(p.Lang);
  return p;
}

std::string PublicETag(std::string_view body) { return "\"" + crypto::Sha256Hex(body).substr(0, 32) + "\""; }

void WritePublicBody(http::ResponseWriter& w, const http::Request* r, std::string_view body, std::string_view etag) {
  w.Header().Set("ETag", std::string(etag));
  w.Header().Set("Cache-Control", publicCacheControl(r));
  w.Header().Set("Content-Type", "application/json");
  if (r != nullptr && etagMatches(r->header.Get("If-None-Match"), etag)) {
    w.WriteHeader(304);
    return;
  }
  w.WriteHeader(200);
  (void)w.Write(body);
}

std::string publicCacheControl(const http::Request* r) {
  bool signedIn = r != nullptr && auth::UserFrom(r->Context()) != nullptr;
  return signedIn ? "private, no-cache" : "public, no-cache";
}

bool etagMatches(std::string_view header, std::string_view etag) {
  header = base::TrimSpace(header);
  if (header.empty()) return false;
  if (header == "*") return true;
  for (auto entry : base::Split(header, ",")) {
    std::string_view e = base::TrimSpace(entry);
    if (e.starts_with("W/")) e.remove_prefix(2);
    if (e == etag) return true;
  }
  return false;
}

}  // namespace tavmo::handlers::kit
