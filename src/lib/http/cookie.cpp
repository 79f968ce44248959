#include "lib/http/cookie.h"

#include <ctime>

#include "base/strings.h"
#include "lib/http/content.h"

namespace tavmo::http {
namespace {

bool IsCookieNameValid(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool ValidCookieValueByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

std::string SanitizeValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v)
    if (ValidCookieValueByte(c)) out += static_cast<char>(c);
  if (!out.empty() && (out.front() == ' ' || out.back() == ' ' || out.find(',') != std::string::npos))
    return "\"" + out + "\"";
  return out;
}

}  // namespace

std::string Cookie::String() const {
  if (!IsCookieNameValid(name)) return "";
  std::string b = name + "=" + SanitizeValue(value);
  if (!path.empty()) {
    std::string p;
    for (unsigned char c : path)
      if (c >= 0x20 && c < 0x7f && c != ';') p += static_cast<char>(c);
    b += "; Path=" + p;
  }
  if (!domain.empty()) {
    std::string_view d = domain;
    if (d.starts_with(".")) d.remove_prefix(1);
    b += "; Domain=" + std::string(d);
  }
  if (expires && base::UnixSeconds(*expires) >= 1601) b += "; Expires=" + HTTPDate(*expires);
  if (max_age > 0) b += "; Max-Age=" + std::to_string(max_age);
  else if (max_age < 0) b += "; Max-Age=0";
  if (http_only) b += "; HttpOnly";
  if (secure) b += "; Secure";
  switch (same_site) {
    case SameSite::kLax: b += "; SameSite=Lax"; break;
    case SameSite::kStrict: b += "; SameSite=Strict"; break;
    case SameSite::kNone: b += "; SameSite=None"; break;
    default: break;
  }
  return b;
}

std::vector<Cookie> ReadCookies(const Headers& h, std::string_view filter) {
  std::vector<Cookie> out;
  for (const auto& line : h.Values("Cookie")) {
    for (const auto& part0 : base::Split(line, ";")) {
      std::string_view part = base::TrimSpace(part0);
      if (part.empty()) continue;
      auto [name, val, found] = base::Cut(part, "=");
      if (!IsCookieNameValid(name)) continue;
      if (!filter.empty() && name != filter) continue;
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      bool ok = true;
      for (unsigned char c : val)
        if (!ValidCookieValueByte(c) || c == ' ' || c == ',') ok = false;
      if (!ok) continue;
      Cookie c;
      c.name = std::string(name);
      c.value = std::string(val);
      out.push_back(std::move(c));
    }
  }
  return out;
}

void SetCookie(Headers& h, const Cookie& c) {
  std::string v = c.String();
  if (!v.empty()) h.Add("Set-Cookie", v);
}

}  // namespace tavmo::http
