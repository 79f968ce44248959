#include <unicode/ucnv.h>

#include <cctype>
#include <string>

#include "base/strings.h"
#include "httpapi/handlers/kit/presence.h"
#include "lib/http/request.h"
#include "signin/auth/token.h"

namespace tavmo::handlers::kit {

namespace {

int presenceHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> presenceToUTF8(const std::string& charset, const std::string& bytes) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t need = ucnv_convert("UTF-8", charset.c_str(), nullptr, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::string out(static_cast<size_t>(need), '\0');
  err = U_ZERO_ERROR;
  ucnv_convert("UTF-8", charset.c_str(), out.data(), need, bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

// One encoded word's text, or none when it is malformed.
std::optional<std::string> presenceDecodeWord(std::string_view charset, char enc, std::string_view text) {
  std::string bytes;
  if (enc == 'B' || enc == 'b') {
    auto raw = base::Base64Decode(text);
    if (!raw) return std::nullopt;
    bytes = *raw;
  } else if (enc == 'Q' || enc == 'q') {
    for (size_t i = 0; i < text.size(); i++) {
      char c = text[i];
      if (c == '_') {
        bytes.push_back(' ');
      } else if (c == '=') {
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = presenceHexDigit(text[i + 1]), lo = presenceHexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else {
        bytes.push_back(c);
      }
    }
  } else {
    return std::nullopt;
  }
  std::string cs(charset.substr(0, charset.find('*')));  // a language suffix is dropped
  return presenceToUTF8(cs, bytes);
}

size_t presenceCodePoints(std::string_view s, size_t keep) {
  // Byte length of the first keep code points (continuation bytes follow
  // their lead).
  size_t n = 0, i = 0;
  while (i < s.size()) {
    if (n == keep) return i;
    i++;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i++;
    n++;
  }
  return s.size();
}

std::string collapseBlanks(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  if (blank) out.push_back(' ');
  return out;
}

}  // namespace

std::optional<std::string> decodeEncodedWords(std::string_view v) {
  std::string out;
  size_t i = 0;
  bool lastWasWord = false;
  std::string gap;
  while (i < v.size()) {
    if (v.substr(i, 2) == "=?") {
      size_t q1 = v.find('?', i + 2);
      size_t q2 = q1 == std::string_view::npos ? q1 : v.find('?', q1 + 1);
      size_t end = q2 == std::string_view::npos ? q2 : v.find("?=", q2 + 1);
      if (end == std::string_view::npos || q2 != q1 + 2) return std::nullopt;
      auto word = presenceDecodeWord(v.substr(i + 2, q1 - i - 2), v[q1 + 1], v.substr(q2 + 1, end - q2 - 1));
      if (!word) return std::nullopt;
      // White space between two encoded words is not part of the text.
      if (!lastWasWord) out += gap;
      gap.clear();
      out += *word;
      lastWasWord = true;
      i = end + 2;
      continue;
    }
    char c = v[i++];
    if (c == ' ' || c == '\t') {
      gap.push_back(c);
      continue;
    }
    out += gap;
    gap.clear();
    out.push_back(c);
    lastWasWord = false;
  }
  out += gap;
  return out;
}

std::string sanitizePresenceName(std::string_view v) {
  std::string text(v);
  if (auto decoded = decodeEncodedWords(v)) text = *decoded;
  std::string collapsed = collapseBlanks(text);
  std::string kept;
  for (char c : collapsed) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) continue;
    kept.push_back(c);
  }
  kept.resize(presenceCodePoints(kept, 48));
  return std::string(base::TrimSpace(kept));
}

std::string sanitizePresenceAvatar(std::string_view v) {
  std::string_view t = base::TrimSpace(v);
  if (t.empty()) return "";
  // An image as the profile's avatar may be: a data address of up to
  // 48 KiB, or a link of up to 2048 bytes.
  bool data = t.starts_with("data:image/");
  bool link = t.starts_with("http://") || t.starts_with("https://") || t.starts_with("/");
  if (!(data || link) || t.size() > (data ? 49152u : 2048u)) return "";
  return std::string(t);
}

std::string sanitizePresenceKey(std::string_view v) {
  std::string_view t = base::TrimSpace(v);
  if (t.empty() || t.size() > 64) return "";
  for (char c : t)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != ':') return "";
  return std::string(t);
}

std::string wsClientLabel(std::string_view label) {
  std::string s = collapseBlanks(label);
  for (std::string_view sep : {std::string_view(" \u2014 "), std::string_view(" \u2013 "), std::string_view(" - "),
                               std::string_view("\u2014"), std::string_view("\u2013")}) {
    size_t at = s.find(sep);
    if (at != std::string::npos && at > 0) {
      s.resize(at);
      break;
    }
  }
  std::string t(base::TrimSpace(s));
  t.resize(presenceCodePoints(t, 32));
  return std::string(base::TrimSpace(t));
}

std::string wsDisplayName(const model::User& user) {
  std::string label = model::PersonLabel(user.DisplayName, user.Username, user.Email);
  return base::TrimSpace(label).empty() ? std::string("user") : std::string(base::TrimSpace(label));
}

PresenceIdentity presenceOf(const http::Request& r, const model::User& user) {
  PresenceIdentity p{wsDisplayName(user), user.AvatarURL, ""};
  const model::APIToken* tok = auth::TokenFrom(r.Context());
  if (!tok) return p;
  std::string username = auth::TokenUserFrom(r.Context());
  if (username.empty()) username = tok->DefaultUsername();
  if (!tok->UsernameList().empty()) {
    p.Name = username;
    p.Avatar.clear();
    std::string named = sanitizePresenceName(r.header.Get("X-Tavmo-Presence-Name"));
    if (!named.empty()) {
      p.Name = named + " (" + username + ")";
      p.Avatar = sanitizePresenceAvatar(r.header.Get("X-Tavmo-Presence-Avatar"));
    }
    p.Key = sanitizePresenceKey(r.header.Get("X-Tavmo-Presence-Key"));
  } else if (std::string label = wsClientLabel(tok->Label); !label.empty()) {
    p.Name += " (" + label + ")";
  }
  if (p.Key.empty()) {
    p.Key = "tok-" + std::to_string(tok->ID);
    if (!username.empty()) p.Key += "-" + username;
  }
  return p;
}

}  // namespace tavmo::handlers::kit
