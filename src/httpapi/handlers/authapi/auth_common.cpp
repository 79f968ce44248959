#include "httpapi/handlers/authapi/auth_common.h"

#include <cmath>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "signin/auth/drivers/local/local.h"
#include "edge/clientip/clientip.h"
#include "lib/http/cookie.h"
#include "signin/loginguard/loginguard.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "kit/tenant/tenant.h"

namespace tavmo::handlers::authapi {

void writeJSONText(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(text);
}

// The handler kit's encoding: bytes that are no UTF-8 (a directory's
// account name may hold them) become U+FFFD instead of throwing, and
// markup characters are escaped.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
  writeJSONText(w, status, kit::EncodeJSON(body) + "\n");
}

void writeError(http::ResponseWriter& w, int status, std::string_view error) {
  writeJSON(w, status, nlohmann::ordered_json{{"error", error}});
}

base::Result<nlohmann::json> readForm(http::Request& r) {
  auto read = http::ReadBody(r, kMaxFormBody);
  if (!read) {
    if (base::Is(read.error(), http::kErrBodyTooLarge)) return base::Fail(read.error());
    return base::Fail(base::Wrap(read.error(), "read body"));
  }
  std::string body = std::move(*read);
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
}

bool readFormOrRefuse(http::ResponseWriter& w, http::Request& r, nlohmann::json& out) {
  auto doc = readForm(r);
  if (!doc) {
    if (base::Is(doc.error(), http::kErrBodyTooLarge)) {
      w.Header().Set("Connection", "close");
      writeError(w, 413, "request body too large");
    } else {
      writeError(w, 400, "bad json");
    }
    return false;
  }
  out = std::move(*doc);
  return true;
}

bool stringFields(const nlohmann::json& doc, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  if (!doc.is_object()) return doc.is_null();
  for (auto [key, out] : fields) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
  }
  return true;
}

std::optional<std::string> optionalString(const nlohmann::json& doc, const char* key, bool& ok) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string requestHost(const http::Request& r) {
  return base::ToLower(bareHost(r.host.empty() ? r.header.Get("Host") : std::string_view(r.host)));
}

std::string sessionToken(const http::Request& r) {
  auto c = r.CookieNamed(kSessionCookie);
  return c ? c->value : std::string();
}

bool RequestIsHTTPS(const http::Request& r, std::string_view public_url) {
  if (r.tls) return true;
  if (base::ToLower(base::TrimSpace(public_url)).starts_with("https://")) return true;
  std::string_view proto = base::TrimSpace(r.header.Get("X-Forwarded-Proto"));
  if (!base::EqualFold(proto, "https")) return false;
  return clientip::PeerTrusted(r);
}

std::string bareHost(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with("[")) {
    auto end = t.find(']');
    if (end != std::string_view::npos && (end + 1 == t.size() || t[end + 1] == ':')) {
      if (end + 1 == t.size()) return std::string(t);
      return std::string(t.substr(1, end - 1));
    }
    return std::string(t);
  }
  auto colon = t.rfind(':');
  if (colon == std::string_view::npos || t.find(':') != colon) return std::string(t);
  std::string_view port = t.substr(colon + 1);
  for (char c : port)
    if (c < '0' || c > '9') return std::string(t);
  return std::string(t.substr(0, colon));
}

bool hostUnder(std::string_view host, std::string_view domain) {
  std::string d = base::ToLower(base::Trim(base::TrimSpace(domain), "."));
  if (d.empty()) return false;
  return host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
}

std::string waitText(std::string_view lang, base::Duration wait) { return loginguard::WaitText(lang, wait); }

int64_t waitSeconds(base::Duration wait) {
  auto ns = wait.count();
  int64_t secs = ns <= 0 ? 0 : (ns + 999'999'999) / 1'000'000'000;
  return secs < 1 ? 1 : secs;
}

std::string lockedText(std::string_view lang, std::string_view scope, base::Duration wait) {
  return loginguard::LockedText(lang, scope, wait);
}

std::string OutcomeMessage(std::string_view lang, const LoginGuard::Outcome& o) {
  loginguard::Outcome out;
  out.Locked = o.Locked;
  out.Scope = o.Scope;
  out.Remaining = o.Remaining;
  out.Limit = o.Limit;
  out.RetryAfter = o.RetryAfter;
  out.Unlimited = o.Unlimited;
  return out.Message(lang);
}

std::string callerRealm(const http::Request& r, db::Store* store) {
  auto scope = tenant::FromContext(r.Context());
  if (!scope || scope->IsSupertenant || scope->ProviderID == 0 || store == nullptr) return "";
  auto p = store->GetProvider(r.Context(), scope->ProviderID);
  if (!p || p->IsSupertenant) return "";
  return p->Realm;
}

nlohmann::ordered_json userJSON(const model::User& u) {
  nlohmann::ordered_json j;
  model::to_json(j, u);
  return j;
}

void dropSession(db::Store* store, const base::Context& ctx, std::string_view token) {
  if (store == nullptr || token.empty()) return;
  (void)store->DeleteSession(ctx, auth::local::SessionKey(token));
}

}  // namespace tavmo::handlers::authapi
