#include "lib/http/cookie.h"

#include <ctime>

#include "base/strings.h"
#include "lib/http/date.h"
#include "lib/http/request.h"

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

namespace {

// Calls fn(name, value) for each valid cookie of the Cookie headers, in
// order, while it returns true; only cookies named filter when one is given.
template <typename Fn>
void eachCookie(const Headers& h, std::string_view filter, Fn fn) {
  for (const auto& f : h) {
    if (!base::EqualFold(f.name, "Cookie")) continue;
    std::string_view line = f.value;
    for (size_t start = 0; start <= line.size();) {
      size_t semi = line.find(';', start);
      if (semi == std::string_view::npos) semi = line.size();
      std::string_view part = base::TrimSpace(line.substr(start, semi - start));
      start = semi + 1;
      if (part.empty()) continue;
      auto [name, val, found] = base::Cut(part, "=");
      if (!IsCookieNameValid(name)) continue;
      if (!filter.empty() && name != filter) continue;
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      bool ok = true;
      for (unsigned char c : val)
        if (!ValidCookieValueByte(c) || c == ' ' || c == ',') ok = false;
      if (!ok) continue;
      if (!fn(name, val)) return;
    }
  }
}

}  // namespace

std::vector<Cookie> ReadCookies(const Headers& h, std::string_view filter) {
  std::vector<Cookie> out;
  eachCookie(h, filter, [&](std::string_view name, std::string_view val) {
    Cookie c;
    c.name = std::string(name);
    c.value = std::string(val);
    out.push_back(std::move(c));
    return true;
  });
  return out;
}

std::optional<Cookie> Request::CookieNamed(std::string_view name) const {
  std::optional<Cookie> first;
  eachCookie(header, name, [&](std::string_view n, std::string_view val) {
    first.emplace();
    first->name = std::string(n);
    first->value = std::string(val);
    return false;
  });
  return first;
}

void SetCookie(Headers& h, const Cookie& c) {
  std::string v = c.String();
  if (!v.empty()) h.Add("Set-Cookie", v);
}

}  // namespace tavmo::http
