#include "edge/httpx/httpx.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "kit/leafname/leafname.h"
#include "lib/http/content.h"
#include "lib/http/multipart.h"

#include <algorithm>

namespace tavmo::httpx {
namespace {

const base::ValueKey<std::shared_ptr<RequestLog>> kRequestLogKey{"httpx.request_log"};

std::string MediaTypeOf(std::string_view ct) {
  auto mt = http::ParseMediaType(ct);
  if (mt) return mt->type;
  auto [before, after, found] = base::Cut(ct, ";");
  return base::ToLower(base::TrimSpace(before));
}

}  // namespace

std::string ContentDisposition(std::string_view disposition, std::string_view name) {
  std::string type = disposition.empty() ? "attachment" : std::string(disposition);
  std::string_view trimmed = base::TrimSpace(name);
  std::string in = trimmed.empty() ? "file" : std::string(trimmed);
  std::string saved, fallback;
  for (size_t i = 0; i < in.size();) {
    const auto d = base::DecodeRune(in, i);
    i += d.width;
    char32_t r = d.rune;
    if (r == '/' || r == '\\') r = '_';
    r = leafname::SavedRune(r);
    base::AppendRune(saved, r);
    if (r == '"' || r == '\\') fallback += '_';
    else if (r >= 32 && r <= 126) fallback += static_cast<char>(r);
    else fallback += '_';
  }
  std::string ext;
  size_t dot = saved.rfind('.');
  if (dot != std::string::npos && dot + 1 < saved.size()) {
    std::string_view e = std::string_view(saved).substr(dot);
    bool ok = std::all_of(e.begin(), e.end(), [](char c) { return c >= 32 && c <= 126; });
    if (ok) {
      ext = std::string(e);
      for (char& c : ext)
        if (c == '"' || c == '\\') c = '_';
    }
  }
  std::string_view stem = fallback;
  if (!ext.empty() && stem.ends_with(ext)) stem.remove_suffix(ext.size());
  bool alnum = std::any_of(stem.begin(), stem.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!alnum) fallback = "file" + ext;
  std::string v = type + "; filename=\"" + fallback + "\"";
  if (fallback != saved || saved.find('%') != std::string::npos) {
    static const char* hex = "0123456789ABCDEF";
    v += "; filename*=UTF-8''";
    for (unsigned char c : saved) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
      if (keep) {
        v += static_cast<char>(c);
      } else {
        v += '%';
        v += hex[c >> 4];
        v += hex[c & 15];
      }
    }
  }
  return v;
}

std::string InertPolicy(std::string_view content_type) {
  std::string mt = MediaTypeOf(content_type);
  if (mt == "application/pdf" || mt == "text/plain") return "";
  if (mt.starts_with("image/") && mt != "image/svg+xml") return "";
  if (mt.starts_with("video/") || mt.starts_with("audio/")) return "";
  return std::string(kInertPolicy);
}

void ProtectServedFile(http::Headers& h, std::string_view content_type) {
  h.Set("Content-Type", content_type);
  h.Set("X-Content-Type-Options", "nosniff");
  std::string policy = InertPolicy(content_type);
  if (!policy.empty()) h.Set("Content-Security-Policy", policy);
}

std::string ServedType(std::string_view declared, std::string_view name) {
  std::string_view d = base::TrimSpace(declared);
  if (!d.empty()) return std::string(d);
  std::string_view last = name;
  size_t slash = last.rfind('/');
  if (slash != std::string_view::npos) last = last.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) {
    std::string t = http::TypeByExtension(last.substr(dot));
    if (!t.empty()) return t;
  }
  return "application/octet-stream";
}

void RequestLog::NoteUser(int64_t id) {
  if (id > 0) user_id_.store(id, std::memory_order_relaxed);
}
void RequestLog::NoteToken(int64_t id) {
  if (id > 0) token_id_.store(id, std::memory_order_relaxed);
}
void RequestLog::NoteTenant(std::string_view slug) {
  if (!slug.empty()) tenant_.store(std::make_shared<const std::string>(slug));
}
std::string RequestLog::Tenant() const {
  auto t = tenant_.load();
  return t ? *t : "";
}
void RequestLog::NoteOutage(std::string_view service) {
  if (!service.empty()) outage_.store(std::make_shared<const std::string>(service));
}
std::string RequestLog::Outage() const {
  auto t = outage_.load();
  return t ? *t : "";
}

std::pair<base::Context, std::shared_ptr<RequestLog>> WithRequestLog(const base::Context& ctx) {
  auto log = std::make_shared<RequestLog>();
  return {base::WithValue(ctx, kRequestLogKey, log), log};
}

RequestLog* RequestLogFrom(const base::Context& ctx) {
  const auto* p = base::Value(ctx, kRequestLogKey);
  return p ? p->get() : nullptr;
}

}  // namespace tavmo::httpx
