// The OAuth 2.1 authorization server of the MCP endpoint: the site a
// request speaks for, the two well-known metadata documents, dynamic client
// registration, the durable OAuth records and the HTML pages a person sees.
//
// One MCPOAuth is built at start and shared by every request: its fields
// are written only by the constructor, except the limiter, which has its
// own lock. Every record lives in the catalogue (kind, key, JSON payload,
// expiry), so several servers over one catalogue share them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/url.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"
#include "signin/auth/token_admission.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/authapi/auth.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/oauth_limiter.h"
#include "httpapi/handlers/tokens/tokens.h"
#include "httpapi/tenanturl/tenanturl.h"

namespace tavmo::handlers::mcpoauth {

// The public identity under which the server answers one request.
struct oauthSite {
  std::string Issuer;    // https (or http on a loopback host), no trailing "/"
  std::string Resource;  // Issuer + "/api/ai/mcp"
  int64_t TenantID = 0;  // 0: no restriction
  // The protected-resource metadata address of the site (RFC 9728): the
  // well-known segment between the issuer's host and its path; "" when the
  // issuer does not parse.
  std::string metadataURL() const;
};

// A registered client.
struct mcpOAuthClient {
  std::string ID;
  std::string Name;
  std::vector<std::string> Redirects;
  std::string Method;
  std::string Issuer;
};
// The stored form of a client: the client and its secret's hash ("" for none).
struct mcpOAuthClientRecord {
  mcpOAuthClient Client;
  std::string SecretHash;
};
void to_json(nlohmann::ordered_json& j, const mcpOAuthClientRecord& c);
void from_json(const nlohmann::ordered_json& j, mcpOAuthClientRecord& c);

// An authorization request, parked, shown for consent or approved as a code.
struct mcpOAuthRequest {
  std::string ClientID;
  std::string ClientName;
  std::string RedirectURI;
  std::string Challenge;
  std::string Resource;
  std::string Scope;  // comma-separated
  std::string State;
  int64_t UserID = 0;
  std::string CSRFHash;
  std::string Issuer;
  int64_t TenantID = 0;
};
void to_json(nlohmann::ordered_json& j, const mcpOAuthRequest& q);
void from_json(const nlohmann::ordered_json& j, mcpOAuthRequest& q);

// The marker of an exchanged code: the family it started.
struct mcpOAuthSpentCode {
  std::string FamilyID;
  std::string ClientID;
};
void to_json(nlohmann::ordered_json& j, const mcpOAuthSpentCode& c);
void from_json(const nlohmann::ordered_json& j, mcpOAuthSpentCode& c);

// One refresh family: its current access token and refresh secret.
struct mcpOAuthGrant {
  std::string FamilyID;
  std::string ClientID;
  int64_t UserID = 0;
  int64_t TokenID = 0;
  std::string Scope;  // comma-separated
  std::string Resource;
  std::string Label;
  int64_t Expires = 0;  // Unix seconds, the end of the whole family
  std::string Issuer;
  int64_t TenantID = 0;
  std::string RefreshHash;
};
void to_json(nlohmann::ordered_json& j, const mcpOAuthGrant& g);
void from_json(const nlohmann::ordered_json& j, mcpOAuthGrant& g);

// The client an access token was issued to (kind "access", keyed by the
// token's bound hash), so that only that client revokes it.
struct mcpOAuthAccess {
  std::string ClientID;
  std::string FamilyID;
};
void to_json(nlohmann::ordered_json& j, const mcpOAuthAccess& a);
void from_json(const nlohmann::ordered_json& j, mcpOAuthAccess& a);

// Record kinds and lifetimes.
inline constexpr std::string_view kOAuthClient = "client";
inline constexpr std::string_view kOAuthClientUsed = "client_used";
inline constexpr std::string_view kOAuthRequest = "request";
inline constexpr std::string_view kOAuthConsent = "consent";
inline constexpr std::string_view kOAuthCode = "code";
inline constexpr std::string_view kOAuthSpentCode = "spent_code";
inline constexpr std::string_view kOAuthGrant = "grant";
inline constexpr std::string_view kOAuthAccess = "access";
inline constexpr base::Duration kOAuthClientLife = base::hours(1);
inline constexpr base::Duration kOAuthClientUsedLife = base::hours(24 * 90);

// Whether the text may serve as an issuer: https, or http on a loopback
// host; a host, and no user information, query, fragment or opaque part.
bool oauthIssuerValid(std::string_view text);
// "localhost", a name ending in ".localhost", or a loopback IP literal.
bool oauthLoopbackHost(std::string_view host);
// Whether the text is an acceptable callback address.
bool validOAuthRedirect(std::string_view text);
// Whether a requested callback may be used for a registered one: exactly
// equal, or the same loopback http address on another port.
bool redirectMatches(std::string_view registered, std::string_view requested);
// Control and format characters dropped, white space collapsed.
std::string oauthClientName(std::string_view text);
// 2n lower-case hex characters from n random bytes.
base::Result<std::string> randHex(size_t n);

// 64 hex characters (either case): 32 bytes.
bool oauthNonce(std::string_view text);
// The normalised comma-separated scope list of a requested scope, or the
// refusal shown to the person.
base::Result<std::string> oauthScope(std::string_view requested);
// 43 to 128 characters of letters, digits, "-", ".", "_" and "~".
bool oauthVerifierValid(std::string_view text);
// (family id, secret) of a refresh token: two nonces, 128 characters.
std::optional<std::pair<std::string, std::string>> splitRefreshToken(std::string_view text);

// Cache-Control no-store, Pragma no-cache, status and
// {"error", "error_description"}.
void oauthError(http::ResponseWriter& w, int status, std::string_view code, std::string_view description);

// The page data of the one page template.
struct oauthConsentForm {
  std::string Action, Request, CSRF, Allow, Deny;
};
struct oauthPageData {
  std::string Lang;
  std::string Dir;
  std::string Title;
  std::vector<std::string> Paragraphs;
  std::string Note;
  std::string Can;
  std::vector<std::string> Scopes;
  std::string Return;
  std::string Detail;
  const oauthConsentForm* Form = nullptr;
  std::string After;
};
// The rendered page; every value escaped for its place in the HTML.
std::string renderOAuthPage(const oauthPageData& d);
// The locked-down headers (extra form-action source: may be empty), the
// status and the rendered page.
void writePage(http::ResponseWriter& w, int status, std::string_view formSource, const oauthPageData& d);
// One display line per scope of a comma-separated list.
std::vector<std::string> oauthScopeLines(std::string_view lang, std::string_view scopes);

class MCPOAuth : public auth::MCPOAuthDoor, public authapi::MCPOAuthParking {
 public:
  MCPOAuth(std::shared_ptr<db::Store> store, std::shared_ptr<kit::ACLResolver> acl, std::string_view public_url,
           bool multi_tenant);

  // The well-known documents, served before base-path stripping.
  http::Middleware Discovery();
  // POST /api/oauth/register.
  void Register(http::ResponseWriter& w, http::Request& r);
  // GET and POST /api/oauth/authorize.
  void Authorize(http::ResponseWriter& w, http::Request& r);
  // POST /api/oauth/token and /api/oauth/revoke.
  void Token(http::ResponseWriter& w, http::Request& r);
  void Revoke(http::ResponseWriter& w, http::Request& r);

  // Sign-in parking: the key of this browser's parked request, its resume
  // address, and the move of a parked request to this browser.
  std::string pendingKey(const http::Request& r) override;
  std::string resumeTarget(const http::Request& r) override;
  std::string adopt(http::ResponseWriter& w, const http::Request& r, std::string_view key) override;

  bool AdmitsOAuthOwner(const http::Request& r, const model::User& account) override;
  std::pair<std::string, std::string> MCPResource(const http::Request& r) override;

  // The request's site and whether it is valid.
  std::pair<oauthSite, bool> site(const http::Request& r) const;
  // As site; an invalid site has been answered with 503.
  std::pair<oauthSite, bool> ready(http::ResponseWriter& w, const http::Request& r) const;
  // Whether the account may authorize, or use tokens, on a site of the tenant.
  bool admits(const base::Context& ctx, int64_t tenant_id, const model::User* user) const;
  void metadata(http::ResponseWriter& w, const oauthSite& s) const;

  // The client under an id on the site, and the kind it was found under.
  base::Result<std::pair<mcpOAuthClientRecord, std::string>> client(const base::Context& ctx, const oauthSite& s,
                                                                    std::string_view id) const;
  // Moves or renews the client as "client_used" for 90 days.
  base::Status confirmClient(const base::Context& ctx, const mcpOAuthClient& c, std::string_view kind) const;
  // Stores a JSON value as a record living for life.
  base::Status save(const base::Context& ctx, std::string_view kind, std::string_view key,
                    const nlohmann::ordered_json& value, base::Duration life) const;
  // A live record's JSON; consume takes it.
  base::Result<nlohmann::ordered_json> read(const base::Context& ctx, std::string_view kind, std::string_view key,
                                    bool consume) const;

  // An error page with the code's text and an optional detail.
  void page(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
            std::string_view detail) const;
  // The page that sends a person of another tenant to their own address.
  void tenantPage(http::ResponseWriter& w, const http::Request& r, const model::User& person,
                  const mcpOAuthRequest& req) const;
  // The consent page of a request; the form carries the nonce and the
  // CSRF secret.
  void consentPage(http::ResponseWriter& w, const http::Request& r, const model::User& person,
                   const mcpOAuthRequest& req, std::string_view nonce, std::string_view csrf) const;

 private:
  std::string pageLang(const http::Request& r) const;
  void consent(http::ResponseWriter& w, http::Request& r);
  base::Result<mcpOAuthRequest> parseRequest(const http::Request& r, const oauthSite& s) const;
  std::optional<model::User> browser(const http::Request& r) const;
  bool mayConsent(http::ResponseWriter& w, const http::Request& r, const model::User& person,
                  const mcpOAuthRequest& req) const;
  void cookie(http::ResponseWriter& w, const http::Request& r, std::string_view nonce) const;
  void dropCookie(http::ResponseWriter& w, const http::Request& r) const;
  // Whether the person holds the MCP permissions and owes no second factor.
  bool mayUseMCP(const base::Context& ctx, const model::User& person) const;

  using clientFound = std::pair<mcpOAuthClientRecord, std::string>;
  base::Result<clientFound> tokenClient(const http::Request& r, const oauthSite& s, const base::Values& form) const;
  // The common start of both endpoints: site, form and client; none when
  // it has answered.
  struct tokenCall {
    oauthSite site;
    base::Values form;
    clientFound client;
  };
  std::optional<tokenCall> tokenRequest(http::ResponseWriter& w, http::Request& r) const;
  base::Result<mcpOAuthGrant> exchangeCode(const base::Context& ctx, const base::Values& form, const oauthSite& s,
                                           const clientFound& c) const;
  base::Result<mcpOAuthGrant> rotateRefresh(const base::Context& ctx, const base::Values& form, const oauthSite& s,
                                            const mcpOAuthClient& c) const;
  base::Result<nlohmann::ordered_json> issue(const base::Context& ctx, mcpOAuthGrant g) const;
  base::Status revokeFamily(const base::Context& ctx, std::string_view family) const;

  std::shared_ptr<db::Store> store_;
  // Only its scope capping is used, which keeps no state.
  mutable tokens::SelfTokens scopes_;
  std::shared_ptr<kit::ACLResolver> acl_;
  std::string publicURL_;
  tenanturl::Resolver tenants_;
  bool multiTenant_ = false;
  oauthSite public_;
  std::string publicHost_;
  kit::OAuthLimiter limiter_;
};

// The form of the token and revocation endpoints, or false after a 400.
bool oauthParseForm(http::ResponseWriter& w, http::Request& r, base::Values& form);

// Registers "MCPOAuth.Register", ".Authorize", ".Token" and ".Revoke".
void RegisterMCPOAuth(routes::HandlerSet& set, const std::shared_ptr<MCPOAuth>& oauth);

}  // namespace tavmo::handlers::mcpoauth
