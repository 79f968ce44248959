// Dynamic client registration, callback and name rules, and the durable
// OAuth records.
#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "edge/clientip/addr.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "lib/http/request.h"
#include "lib/json/json.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/mcpoauth/mcpoauth.h"

namespace tavmo::handlers::mcpoauth {

namespace {

constexpr int64_t kMaxRegistrationBody = 8192;
constexpr size_t kMaxRedirects = 10;
constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxRedirectBytes = 2048;

bool knownAuthMethod(std::string_view m) {
  return m == "none" || m == "client_secret_post" || m == "client_secret_basic";
}

// The end of the first JSON value in text (after leading white space): the
// matching bracket of an object or array, the closing quote of a string,
// else the next delimiter. text.size() when it never ends.
size_t firstValueEnd(std::string_view text) {
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && space(text[i])) ++i;
  if (i == text.size()) return i;
  if (text[i] != '{' && text[i] != '[' && text[i] != '"') {
    while (i < text.size() && !space(text[i]) && std::string_view(",:[]{}\"").find(text[i]) == std::string_view::npos)
      ++i;
    return i;
  }
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

struct registration {
  std::string Name;
  std::vector<std::string> Redirects;
  std::string Method;
  std::vector<std::string> GrantTypes;
  std::vector<std::string> ResponseTypes;
};

// An optional member of strings or a string; null leaves it empty.
template <class T>
bool member(const json::Json& j, std::string_view key, T& out) {
  auto got = json::GetOptional<T>(j, key);
  if (!got) return false;
  if (*got) out = std::move(**got);
  return true;
}

// 0 on success, 1 for a body that is not one valid object, 2 for more
// than one value.
int decodeRegistration(std::string_view body, registration& out) {
  size_t end = firstValueEnd(body);
  auto first = json::Parse(body.substr(0, end));
  if (!first) return 1;
  if (!first->is_null()) {
    if (!first->is_object()) return 1;
    if (!member(*first, "client_name", out.Name) || !member(*first, "redirect_uris", out.Redirects) ||
        !member(*first, "token_endpoint_auth_method", out.Method) || !member(*first, "grant_types", out.GrantTypes) ||
        !member(*first, "response_types", out.ResponseTypes))
      return 1;
  }
  if (!base::TrimSpace(body.substr(end)).empty()) return 2;
  return 0;
}

// A host name of ASCII letters, digits, "-" and ".", or an IP literal.
bool plainHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.find('%') == std::string_view::npos && clientip::ParseAddr(host)) return true;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> randHex(size_t n) {
  auto b = TRY(crypto::RandomBytes(n));
  return base::HexEncode(b);
}

void to_json(nlohmann::ordered_json& j, const mcpOAuthClientRecord& c) {
  nlohmann::ordered_json client;
  client["client_id"] = c.Client.ID;
  client["client_name"] = c.Client.Name;
  client["redirect_uris"] = c.Client.Redirects;
  client["token_endpoint_auth_method"] = c.Client.Method;
  client["issuer"] = c.Client.Issuer;
  j = nlohmann::ordered_json::object();
  j["client"] = std::move(client);
  if (!c.SecretHash.empty()) j["secret_hash"] = c.SecretHash;
}

void from_json(const nlohmann::ordered_json& j, mcpOAuthClientRecord& c) {
  const auto& client = j.at("client");
  client.at("client_id").get_to(c.Client.ID);
  c.Client.Name = client.value("client_name", "");
  c.Client.Redirects = client.value("redirect_uris", std::vector<std::string>{});
  c.Client.Method = client.value("token_endpoint_auth_method", "");
  c.Client.Issuer = client.value("issuer", "");
  c.SecretHash = j.value("secret_hash", "");
}

void to_json(nlohmann::ordered_json& j, const mcpOAuthRequest& q) {
  j = nlohmann::ordered_json{{"ClientID", q.ClientID}, {"ClientName", q.ClientName}, {"RedirectURI", q.RedirectURI},
                             {"Challenge", q.Challenge}, {"Resource", q.Resource}, {"Scope", q.Scope},
                             {"State", q.State}, {"UserID", q.UserID}, {"CSRFHash", q.CSRFHash},
                             {"Issuer", q.Issuer}, {"TenantID", q.TenantID}};
}

void from_json(const nlohmann::ordered_json& j, mcpOAuthRequest& q) {
  j.at("ClientID").get_to(q.ClientID);
  j.at("ClientName").get_to(q.ClientName);
  j.at("RedirectURI").get_to(q.RedirectURI);
  j.at("Challenge").get_to(q.Challenge);
  j.at("Resource").get_to(q.Resource);
  j.at("Scope").get_to(q.Scope);
  j.at("State").get_to(q.State);
  j.at("UserID").get_to(q.UserID);
  j.at("CSRFHash").get_to(q.CSRFHash);
  j.at("Issuer").get_to(q.Issuer);
  j.at("TenantID").get_to(q.TenantID);
}

bool validOAuthRedirect(std::string_view text) {
  if (text.size() > kMaxRedirectBytes || text.find('#') != std::string_view::npos) return false;
  auto u = base::ParseURL(text);
  if (!u || u->host.empty() || u->has_user || !u->fragment.empty() || !u->opaque.empty()) return false;
  std::string host = u->Hostname();
  if (!plainHost(host)) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && oauthLoopbackHost(host);
}

bool redirectMatches(std::string_view registered, std::string_view requested) {
  if (registered == requested) return true;
  if (!validOAuthRedirect(requested)) return false;
  auto r = base::ParseURL(registered);
  auto q = base::ParseURL(requested);
  if (!r || !q || r->scheme != "http" || q->scheme != "http") return false;
  std::string rh = r->Hostname();
  return oauthLoopbackHost(rh) && base::EqualFold(rh, q->Hostname()) && r->EscapedPath() == q->EscapedPath() &&
         r->raw_query == q->raw_query;
}

std::string oauthClientName(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto d = base::DecodeRune(text, i);
    i += d.width;
    char32_t c = d.rune;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    if (u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR) continue;
    base::AppendRune(kept, c);
  }
  // Split at white space and join with single spaces.
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
    word.clear();
  };
  for (size_t i = 0; i < kept.size();) {
    auto d = base::DecodeRune(kept, i);
    if (u_isUWhiteSpace(static_cast<UChar32>(d.rune))) flush();
    else word.append(kept, i, d.width);
    i += d.width;
  }
  flush();
  return out;
}

base::Status MCPOAuth::save(const base::Context& ctx, std::string_view kind, std::string_view key,
                            const nlohmann::ordered_json& value, base::Duration life) const {
  std::string payload = json::Dump(value);
  int64_t expires = std::chrono::duration_cast<std::chrono::seconds>((base::Now() + life).time_since_epoch()).count();
  return store_->CreateMCPOAuthRecord(ctx, kind, key, payload, expires);
}

base::Result<nlohmann::ordered_json> MCPOAuth::read(const base::Context& ctx, std::string_view kind,
                                                     std::string_view key, bool consume) const {
  int64_t now = base::Now().time_since_epoch() / std::chrono::seconds(1);
  auto payload = TRY(consume ? store_->TakeMCPOAuthRecord(ctx, kind, key, now)
                             : store_->GetMCPOAuthRecord(ctx, kind, key, now));
  return json::ParseOrdered(payload);
}

base::Result<std::pair<mcpOAuthClientRecord, std::string>> MCPOAuth::client(const base::Context& ctx,
                                                                            const oauthSite& s,
                                                                            std::string_view id) const {
  if (id.size() != 64) return base::Fail(base::Errorf("invalid client"));
  std::string kind(kOAuthClient);
  auto doc = read(ctx, kind, id, false);
  if (!doc && db::IsNotFound(doc.error())) {
    kind = kOAuthClientUsed;
    doc = read(ctx, kind, id, false);
  }
  if (!doc) return base::Fail(doc.error());
  auto rec = json::As<mcpOAuthClientRecord>(*doc);
  if (!rec) return base::Fail(base::Wrap(rec.error(), "client record"));
  if (rec->Client.Issuer.empty() || rec->Client.Issuer != s.Issuer)
    return base::Fail(base::Errorf("client of another address"));
  return std::pair{std::move(*rec), kind};
}

base::Status MCPOAuth::confirmClient(const base::Context& ctx, const mcpOAuthClient& c, std::string_view kind) const {
  auto taken = read(ctx, kind, c.ID, true);
  if (!taken) {
    if (db::IsNotFound(taken.error())) return base::Ok();
    return base::Fail(taken.error());
  }
  return save(ctx, kOAuthClientUsed, c.ID, *taken, kOAuthClientUsedLife);
}

void MCPOAuth::Register(http::ResponseWriter& w, http::Request& r) {
  auto [s, ok] = ready(w, r);
  if (!ok) return;
  if (!limiter_.allow(r)) {
    w.Header().Set("Retry-After", "60");
    oauthError(w, 429, "slow_down", "Too many client registrations; retry in one minute");
    return;
  }
  auto body = http::ReadBody(r, kMaxRegistrationBody);
  registration req;
  int decoded = body ? decodeRegistration(*body, req) : 1;
  if (decoded == 1) {
    oauthError(w, 400, "invalid_client_metadata", "Invalid registration JSON");
    return;
  }
  if (decoded == 2) {
    oauthError(w, 400, "invalid_client_metadata", "Expected one registration JSON object");
    return;
  }
  std::string name = oauthClientName(req.Name);
  if (req.Redirects.empty() || req.Redirects.size() > kMaxRedirects || name.size() > kMaxNameBytes) {
    oauthError(w, 400, "invalid_client_metadata",
               "Provide 1 to 10 callback URLs and a client name up to 200 characters");
    return;
  }
  for (const auto& cb : req.Redirects) {
    if (!validOAuthRedirect(cb)) {
      oauthError(w, 400, "invalid_redirect_uri",
                 "Callbacks require HTTPS, or HTTP on a loopback address or localhost, with no credentials or "
                 "fragment");
      return;
    }
  }
  std::string method = req.Method.empty() ? "client_secret_basic" : req.Method;
  if (!knownAuthMethod(method)) {
    oauthError(w, 400, "invalid_client_metadata", "Unsupported client authentication method");
    return;
  }
  for (const auto& g : req.GrantTypes) {
    if (g != "authorization_code" && g != "refresh_token") {
      oauthError(w, 400, "invalid_client_metadata", "Unsupported grant type");
      return;
    }
  }
  for (const auto& t : req.ResponseTypes) {
    if (t != "code") {
      oauthError(w, 400, "invalid_client_metadata", "Only the code response type is supported");
      return;
    }
  }
  auto id = randHex(32);
  if (!id) {
    oauthError(w, 500, "server_error", "Could not create client");
    return;
  }
  std::string secret;
  mcpOAuthClientRecord rec;
  rec.Client = {*id, name, req.Redirects, method, s.Issuer};
  if (method != "none") {
    auto made = randHex(32);
    if (!made) {
      oauthError(w, 500, "server_error", "Could not create secret");
      return;
    }
    secret = std::move(*made);
    rec.SecretHash = crypto::Sha256Hex(secret);
  }
  if (!save(r.Context(), kOAuthClient, *id, rec, kOAuthClientLife)) {
    oauthError(w, 503, "temporarily_unavailable", "Client registration is unavailable");
    return;
  }
  nlohmann::ordered_json out;
  out["client_id"] = *id;
  out["client_name"] = name;
  out["redirect_uris"] = req.Redirects;
  out["token_endpoint_auth_method"] = method;
  out["grant_types"] = {"authorization_code", "refresh_token"};
  out["response_types"] = {"code"};
  out["client_id_issued_at"] = base::Now().time_since_epoch() / std::chrono::seconds(1);
  if (!secret.empty()) {
    out["client_secret"] = secret;
    out["client_secret_expires_at"] = 0;
  }
  w.Header().Set("Cache-Control", "no-store");
  kit::WriteJSON(w, 201, out);
}

void RegisterMCPOAuth(routes::HandlerSet& set, const std::shared_ptr<MCPOAuth>& oauth) {
  set.Set("MCPOAuth.Register", [oauth](http::ResponseWriter& w, http::Request& r) { oauth->Register(w, r); });
  set.Set("MCPOAuth.Authorize", [oauth](http::ResponseWriter& w, http::Request& r) { oauth->Authorize(w, r); });
  set.Set("MCPOAuth.Token", [oauth](http::ResponseWriter& w, http::Request& r) { oauth->Token(w, r); });
  set.Set("MCPOAuth.Revoke", [oauth](http::ResponseWriter& w, http::Request& r) { oauth->Revoke(w, r); });
}

}  // namespace tavmo::handlers::mcpoauth
