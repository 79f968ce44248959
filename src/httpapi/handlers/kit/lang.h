// The language an answer is written in, and the answers of public pages:
// their language, texts, page chrome and footer line, and public JSON
// documents served with a content-hash ETag.
//
// API answers follow RequestLang: the handler's own preference, the
// signed-in account's locale, Accept-Language, the configured default,
// "en". Public pages follow PublicLocale, which ignores the account.
//
// Pure functions over the request and the message catalogue; safe from any
// thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/http/handler.h"

namespace tavmo::webapp {
class BrandingSource;
}

namespace tavmo::handlers::kit {

// The first of the preferred tags, the account's locale and the
// Accept-Language header that the catalogue offers; else the default
// language; else "en". r may be null.
std::string RequestLang(const http::Request* r, const std::vector<std::string>& preferred = {});
inline std::string RequestLang(const http::Request& r, const std::vector<std::string>& preferred = {}) {
  return RequestLang(&r, preferred);
}
// Whether a language tag is written right to left: by its four-letter
// script subtag when it has one ("pa-Arab", "az-Latn"), else by its
// primary language.
bool IsRTL(std::string_view lang);
// The signed-in account's locale, trimmed; "" without request or account.
std::string UserLang(const http::Request* r);

// A public page's language: the "lang" query value when offered, else
// Accept-Language, else the fallback, the default language or "en".
std::string PublicLocale(const http::Request* r, std::string_view fallback);
// Every language the catalogue holds, sorted.
std::vector<std::string> publicLocaleList();

// The product line of public page footers ("Shared with tavmo", the name a
// link to the product's site) after the brand mark, as HTML.
std::string publicFooterLine(std::string_view lang);

// The page chrome of a public page, from the branding of its request.
struct PublicChrome {
  std::string Head;          // style elements of the brand's accent
  std::string BrandBlock;    // logo and name
  std::string CustomFooter;  // the brand's own footer text
  bool FooterSet = false;    // a footer text is set or the product line hidden
  bool HidePoweredBy = false;
  // The footer of the page in a language (may be empty).
  std::string Footer(std::string_view lang) const;
};
// The chrome of the request's branding; the plain chrome without a source.
PublicChrome publicChromeFor(webapp::BrandingSource* source, const http::Request& r);

struct PublicPage {
  std::string Lang;
  std::map<std::string, std::string> Texts;  // the "server.public." family, prefix cut
  PublicChrome Chrome;
  std::string Footer;
};
PublicPage PublicPageLang(webapp::BrandingSource* source, const http::Request& r, std::string_view fallback);

// Serves a public JSON document: ETag of its bytes, Cache-Control of
// publicCacheControl, 304 when If-None-Match holds the tag.
void WritePublicJSON(http::ResponseWriter& w, const http::Request* r, const nlohmann::json& value);
void WritePublicJSON(http::ResponseWriter& w, const http::Request* r, const nlohmann::ordered_json& value);
// A public JSON body encoded once and served many times (with its newline),
// and the tag WritePublicJSON would give it.
void WritePublicBody(http::ResponseWriter& w, const http::Request* r, std::string_view body, std::string_view etag);
std::string PublicETag(std::string_view body);
// "private, no-cache" for a signed-in caller, else "public, no-cache".
std::string publicCacheControl(const http::Request* r);
// Whether an If-None-Match value names the tag ("*", or one of its entries,
// weak or strong).
bool etagMatches(std::string_view header, std::string_view etag);

}  // namespace tavmo::handlers::kit
