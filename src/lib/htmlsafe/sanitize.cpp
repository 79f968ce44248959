#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "lib/htmlsafe/htmlsafe.h"
#include "lib/htmlsafe/tokenizer.h"

namespace tavmo::htmlsafe {
namespace {

const std::set<std::string_view> kDropWithContent = {"script", "iframe", "frameset", "object",
                                                     "applet", "portal", "noembed"};
const std::set<std::string_view> kDropTagOnly = {"base", "embed", "frame", "set", "animate", "animatemotion",
                                                 "animatetransform"};
const std::set<std::string_view> kAddressAttrs = {"href", "src", "action", "formaction", "poster", "background",
                                                  "cite", "data", "xlink:href", "longdesc", "manifest", "ping"};
const std::set<std::string_view> kRawTextTags = {"style", "title", "textarea", "xmp", "noframes", "noscript"};
const char* const kStyleBlacklist[] = {"expression(", "javascript:", "vbscript:", "behavior:", "-moz-binding"};

bool validName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_';
  });
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

struct Report {
  std::vector<std::string>* list;
  std::set<std::string> seen;
  void add(const std::string& s) {
    if (seen.insert(s).second) list->push_back(s);
  }
};

// The scheme of an address, lower-cased, or "" for none.
std::string scheme(std::string_view v) {
  std::string s;
  for (char c : v)
    if (static_cast<unsigned char>(c) > 32) s += c;
  size_t colon = s.find(':');
  if (colon == std::string::npos) return {};
  if (s.find_first_of("/?#") < colon) return {};
  return lower(s.substr(0, colon));
}

bool relativeURL(std::string_view v) {
  std::string t = trim(v);
  if (!scheme(t).empty()) return false;
  return !(t.rfind("//", 0) == 0 || t.rfind("\\\\", 0) == 0 || t.rfind("/\\", 0) == 0);
}

std::string decodedOnce(std::string_view v) {
  return v.find('&') != std::string_view::npos ? DecodeReferences(v, true) : std::string(v);
}

bool safeURL(std::string_view value, bool dataImages) {
  std::string v = decodedOnce(value);
  std::string sc = scheme(v);
  if (sc.empty() || sc == "cid" || sc == "tel" || sc == "http" || sc == "https" || sc == "mailto") return true;
  if (sc == "data" && dataImages) {
    std::string t = lower(trim(v));
    if (t.rfind("data:", 0) == 0) t = t.substr(5);
    return t.rfind("image/", 0) == 0 && t.rfind("image/svg", 0) != 0;
  }
  return false;
}

bool safeSrcset(std::string_view v) {
  size_t at = 0;
  while (at <= v.size()) {
    size_t comma = v.find(',', at);
    std::string part = trim(v.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (!part.empty()) {
      size_t sp = part.find_first_of(" \t\n\r\f");
      if (!safeURL(part.substr(0, sp), true)) return false;
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return true;
}

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Filters a tag's attributes; false refuses the whole tag.
bool allowedAttrs(const std::string& tag, const Attrs& in, Attrs& out, Report& rep) {
  if (tag == "meta") {
    for (const auto& a : in)
      if (lower(a.first) == "http-equiv") {
        rep.add("<meta http-equiv>");
        return false;
      }
  }
  if (tag == "link") {
    const std::string* rel = nullptr;
    for (const auto& a : in)
      if (a.first == "rel") { rel = &a.second; break; }
    for (const auto& a : in) {
      if (a.first == "href" && !relativeURL(a.second)) {
        if (!rel || lower(trim(*rel)) != "stylesheet") {
          rep.add("<link rel=" + (rel ? *rel : std::string()) + ">");
          return false;
        }
      }
    }
  }
  for (const auto& [rawName, value] : in) {
    std::string name = lower(rawName);
    if (name.rfind("on", 0) == 0 || name == "srcdoc" || name == "formaction") {
      rep.add(name);
      continue;
    }
    if (name == "action" && tag == "form") {
      if (relativeURL(value)) out.emplace_back(rawName, value);
      else rep.add("action=" + value);
      continue;
    }
    if (name == "srcset") {
      if (safeSrcset(value)) out.emplace_back(rawName, value);
      else rep.add("srcset");
      continue;
    }
    if (kAddressAttrs.count(name)) {
      if (safeURL(value, name == "src" && tag == "img")) out.emplace_back(rawName, value);
      else rep.add(name + "=" + scheme(decodedOnce(value)) + ":");
      continue;
    }
    if (name == "style") {
      if (UnsafeStyle(value)) rep.add("style");
      else out.emplace_back(rawName, value);
      continue;
    }
    out.emplace_back(rawName, value);
  }
  return true;
}

// Raw text holding what a browser could read as markup where it does not
// treat the element as raw text (inside select, inside svg, …) is written as
// ordinary escaped text instead of being copied.
bool looksLikeMarkup(std::string_view raw) {
  for (size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i] != '<') continue;
    char c = raw[i + 1];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '/' || c == '!' || c == '?') return true;
  }
  return false;
}

void writeTag(std::string& out, const std::string& name, const Attrs& attrs, bool selfClosing) {
  out += '<';
  out += name;
  for (const auto& [k, v] : attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    out += EscapeText(v);
    out += '"';
  }
  out += selfClosing ? "/>" : ">";
}

std::string sanitizeConditional(std::string_view raw) {
  size_t open = raw.find("]>");
  size_t endif = raw.rfind("<![endif]");
  if (open == std::string_view::npos || endif == std::string_view::npos || endif < open) return {};
  std::string r(raw.substr(0, open + 2));
  r += SanitizeReport(raw.substr(open + 2, endif - open - 2)).html;
  r += raw.substr(endif);
  return r;
}

}  // namespace

std::string EscapeText(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '\'': r += "&#39;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&#34;"; break;
      case '\r': r += "&#13;"; break;
      default: r += c;
    }
  }
  return r;
}

bool UnsafeStyle(std::string_view value) {
  std::string v = value.find('&') != std::string_view::npos ? DecodeReferences(value, true) : std::string(value);
  v = lower(v);
  v.erase(std::remove_if(v.begin(), v.end(),
                         [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '\\'; }),
          v.end());
  return std::any_of(std::begin(kStyleBlacklist), std::end(kStyleBlacklist),
                     [&](const char* b) { return v.find(b) != std::string::npos; });
}

Sanitized SanitizeReport(std::string_view html) {
  Sanitized res;
  res.html.reserve(html.size());
  Report rep{&res.report, {}};
  std::string skipping;
  int depth = 0;
  bool rawText = false;
  for (const Token& t : Tokenize(html)) {
    switch (t.kind) {
      case Token::StartTag: {
        const std::string& n = t.name;
        if (!skipping.empty()) {
          if (!t.self_closing && n == skipping) ++depth;
          rawText = false;
          break;
        }
        rawText = false;
        if (kDropTagOnly.count(n) || !validName(n)) {
          rep.add("<" + n + ">");
          break;
        }
        if (kDropWithContent.count(n)) {
          rep.add("<" + n + ">");
          if (!t.self_closing) {
            skipping = n;
            depth = 1;
          }
          break;
        }
        Attrs kept;
        if (!allowedAttrs(n, t.attrs, kept, rep)) break;
        writeTag(res.html, n, kept, t.self_closing);
        rawText = !t.self_closing && kRawTextTags.count(n) > 0;
        break;
      }
      case Token::EndTag: {
        rawText = false;
        const std::string& n = t.name;
        if (!skipping.empty()) {
          if (n == skipping) {
            if (depth == 1) skipping.clear();
            --depth;
          }
          break;
        }
        if (kDropWithContent.count(n) || kDropTagOnly.count(n) || !validName(n)) break;
        res.html += "</";
        res.html += n;
        res.html += '>';
        break;
      }
      case Token::Text: case Token::Comment: case Token::Doctype: {
        if (!skipping.empty()) break;
        std::string_view raw = html.substr(t.begin, t.end - t.begin);
        if (t.kind == Token::Comment && raw.size() >= 7 && raw.substr(0, 7) == "<!--[if") {
          res.html += sanitizeConditional(raw);
        } else if (t.kind != Token::Text || (rawText && !looksLikeMarkup(raw))) {
          res.html += raw;
        } else {
          res.html += EscapeText(t.data);
        }
        break;
      }
    }
  }
  return res;
}

}  // namespace tavmo::htmlsafe
