// The site of a request, admission, the discovery documents and the OAuth
// error body.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/store.h"
#include "edge/clientip/addr.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/mcpoauth/mcpoauth.h"

namespace tavmo::handlers::mcpoauth {

namespace {

constexpr std::string_view kProtectedResourceDoc = "/.well-known/oauth-protected-resource";
constexpr std::string_view kAuthorizationServerDoc = "/.well-known/oauth-authorization-server";

nlohmann::ordered_json siteScopes() { return {"read", "write", "delete", "mcp"}; }

// The issuer's path ("" for none or an issuer that does not parse).
std::string issuerPath(std::string_view issuer) {
  auto u = base::ParseURL(issuer);
  return u ? u->path : "";
}

}  // namespace

bool oauthLoopbackHost(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (h.find('%') != std::string::npos) return false;
  auto a = clientip::ParseAddr(h);
  return a && a->IsLoopback();
}

bool oauthIssuerValid(std::string_view text) {
  if (text.empty()) return false;
  auto u = base::ParseURL(text);
  if (!u || u->host.empty() || u->has_user || !u->raw_query.empty() || u->force_query || !u->fragment.empty() ||
      !u->opaque.empty())
    return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && oauthLoopbackHost(u->Hostname());
}

std::string oauthSite::metadataURL() const {
  if (Issuer.empty()) return "";
  auto u = base::ParseURL(Issuer);
  if (!u) return "";
  return u->scheme + "://" + u->host + std::string(kProtectedResourceDoc) + u->path + std::string(auth::kMCPPath);
}

void oauthError(http::ResponseWriter& w, int status, std::string_view code, std::string_view description) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
  nlohmann::ordered_json body;
  body["error"] = code;
  body["error_description"] = description;
  kit::WriteJSON(w, status, body);
}

MCPOAuth::MCPOAuth(std::shared_ptr<db::Store> store, std::shared_ptr<kit::ACLResolver> acl, std::string_view public_url,
                   bool multi_tenant)
    : store_(std::move(store)), acl_(std::move(acl)), publicURL_(public_url), multiTenant_(multi_tenant) {
  std::string issuer(base::TrimRight(base::TrimSpace(public_url), "/"));
  scopes_.store = store_;
  scopes_.acl = acl_;
  tenants_ = tenanturl::Resolver(store_ ? std::make_shared<tenanturl::StoreOver<db::Store>>(store_) : nullptr,
                                 public_url, multi_tenant);
  if (oauthIssuerValid(issuer)) {
    public_ = {issuer, issuer + std::string(auth::kMCPPath), 0};
    publicHost_ = base::ToLower(base::ParseURL(issuer)->Hostname());
  }
}

std::pair<oauthSite, bool> MCPOAuth::site(const http::Request& r) const {
  if (!multiTenant_) return {public_, !public_.Issuer.empty()};
  std::string host = tenanturl::RequestHost(&r);
  if (!host.empty() && host == publicHost_) return {public_, true};
  auto arrived = tenants_.Arrived(r);
  if (!arrived) return {{}, false};
  std::string address(base::TrimRight(arrived->origin, "/"));
  if (!oauthIssuerValid(address)) return {{}, false};
  return {{address, address + std::string(auth::kMCPPath), arrived->tenant.IsSupertenant ? 0 : arrived->tenant.ID},
          true};
}

std::pair<oauthSite, bool> MCPOAuth::ready(http::ResponseWriter& w, const http::Request& r) const {
  auto s = site(r);
  if (!s.second)
    oauthError(w, 503, "temporarily_unavailable",
               public_.Issuer.empty() ? "Configure an HTTPS TAVMO_PUBLIC_URL first"
                                      : "MCP OAuth is not offered on this address");
  return s;
}

bool MCPOAuth::admits(const base::Context& ctx, int64_t tenant_id, const model::User* user) const {
  if (!user) return false;
  if (tenant_id == 0) return true;
  if (!user->ProviderID) return false;
  if (*user->ProviderID == tenant_id) return true;
  auto home = store_->GetProvider(ctx, *user->ProviderID);
  return home && home->IsSupertenant;
}

bool MCPOAuth::AdmitsOAuthOwner(const http::Request& r, const model::User& account) {
  auto [s, ok] = site(r);
  return ok && admits(r.Context(), s.TenantID, &account);
}

std::pair<std::string, std::string> MCPOAuth::MCPResource(const http::Request& r) {
  auto [s, ok] = site(r);
  if (!ok) return {};
  return {s.Resource, s.metadataURL()};
}

void MCPOAuth::metadata(http::ResponseWriter& w, const oauthSite& s) const {
  nlohmann::ordered_json methods = {"none", "client_secret_post", "client_secret_basic"};
  nlohmann::ordered_json doc;
  doc["issuer"] = s.Issuer;
  doc["authorization_endpoint"] = s.Issuer + "/api/oauth/authorize";
  doc["token_endpoint"] = s.Issuer + "/api/oauth/token";
  doc["registration_endpoint"] = s.Issuer + "/api/oauth/register";
  doc["revocation_endpoint"] = s.Issuer + "/api/oauth/revoke";
  doc["response_types_supported"] = {"code"};
  doc["grant_types_supported"] = {"authorization_code", "refresh_token"};
  doc["code_challenge_methods_supported"] = {"S256"};
  doc["token_endpoint_auth_methods_supported"] = methods;
  doc["revocation_endpoint_auth_methods_supported"] = methods;
  doc["scopes_supported"] = siteScopes();
  doc["authorization_response_iss_parameter_supported"] = true;
  kit::WriteJSON(w, 200, doc);
}

http::Middleware MCPOAuth::Discovery() {
  return [this](http::Handler next) -> http::Handler {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if ((r.method != "GET" && r.method != "OPTIONS") || !r.url.path.starts_with("/.well-known/oauth-")) {
        next(w, r);
        return;
      }
      auto [s, ok] = site(r);
      if (!ok) {
        next(w, r);
        return;
      }
      std::string p = issuerPath(s.Issuer);
      std::string resourceDoc = std::string(kProtectedResourceDoc) + p + std::string(auth::kMCPPath);
      std::string serverDoc = std::string(kAuthorizationServerDoc) + p;
      const std::string& path = r.url.path;
      bool isServer = path == serverDoc;
      bool isResource = path == resourceDoc || (p.empty() && path == kProtectedResourceDoc);
      if (!isServer && !isResource) {
        next(w, r);
        return;
      }
      w.Header().Set("Access-Control-Allow-Origin", "*");
      w.Header().Set("Cache-Control", "no-store");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      if (r.method == "OPTIONS") {
        w.WriteHeader(204);
        return;
      }
      if (isServer) {
        metadata(w, s);
        return;
      }
      nlohmann::ordered_json doc;
      doc["resource"] = s.Resource;
      doc["authorization_servers"] = {s.Issuer};
      doc["scopes_supported"] = siteScopes();
      doc["bearer_methods_supported"] = {"header"};
      doc["resource_name"] = "tavmo";
      kit::WriteJSON(w, 200, doc);
    };
  };
}

}  // namespace tavmo::handlers::mcpoauth
