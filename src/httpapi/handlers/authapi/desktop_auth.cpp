// POST /api/auth/desktop/complete, /api/auth/connect/check,
// /api/auth/connect/complete, /api/auth/desktop/exchange and
// /api/auth/connect/exchange.
#include "httpapi/handlers/authapi/desktop_auth.h"

#include <unicode/uchar.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"
#include "edge/clientip/clientip.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "signin/audit/audit.h"
#include "signin/auth/auth.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/authapi/auth_common.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/token_rules.h"

namespace tavmo::handlers::authapi {

namespace {

base::Logger desktopLog() { return base::DefaultLogger(); }

constexpr base::Duration kDesktopLife = std::chrono::minutes(10);
constexpr base::Duration kConnectLife = std::chrono::minutes(5);

struct desktopCompleteReq {
  std::string state, challenge, label, redirect_uri, name, scope;
  bool allow = false;
};

struct desktopExchangeReq {
  std::string state, code, verifier, redirect_uri;
};

// The body as JSON: an empty, oversized or malformed body, or a member of
// the wrong type, is no body.
std::optional<nlohmann::json> desktopBody(http::Request& r) {
  auto read = http::ReadBody(r, DesktopAuth::kMaxBody);
  if (!read) return std::nullopt;
  try {
    auto doc = nlohmann::json::parse(*read);
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<desktopCompleteReq> completeBody(http::Request& r) {
  auto doc = desktopBody(r);
  if (!doc) return std::nullopt;
  desktopCompleteReq q;
  if (!stringFields(*doc, {{"state", &q.state},
                           {"challenge", &q.challenge},
                           {"label", &q.label},
                           {"redirect_uri", &q.redirect_uri},
                           {"name", &q.name},
                           {"scope", &q.scope}})) {
    return std::nullopt;
  }
  if (auto it = doc->find("allow"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    q.allow = it->get<bool>();
  }
  return q;
}

std::optional<desktopExchangeReq> exchangeBody(http::Request& r) {
  auto doc = desktopBody(r);
  if (!doc) return std::nullopt;
  desktopExchangeReq q;
  if (!stringFields(*doc, {{"state", &q.state},
                           {"code", &q.code},
                           {"verifier", &q.verifier},
                           {"redirect_uri", &q.redirect_uri}})) {
    return std::nullopt;
  }
  return q;
}

bool fieldOK(std::string_view v) { return !v.empty() && v.size() <= DesktopAuth::kMaxField; }

void auditRow(const base::Context& ctx, db::Store* store, std::string_view action, int64_t user_id,
              const std::string& ip, const nlohmann::json& meta) {
  if (store == nullptr) return;
  model::AuditEntry row;
  row.UserID = user_id;
  row.Action = std::string(action);
  row.TargetType = "user";
  row.TargetID = std::to_string(user_id);
  row.IP = ip;
  row.Metadata = audit::MetadataText(meta);
  row.CreatedAt = base::Now();
  (void)store->InsertAuditEntry(ctx, row);
}

bool spaceRune(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

}  // namespace

// ---- scopes and names ------------------------------------------------------------

base::Result<std::string> desktopScopes(std::string_view role) {
  return kit::NormalizeScopes(role == "viewer" ? "read,write,comments:rw" : "read,write,delete,comments:rw");
}

std::vector<std::string> connectVerbs(std::string_view scope, std::string_view role, bool& comments) {
  std::vector<std::string> words = base::FieldsAny(base::ToLower(scope), ", +");
  auto asked = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  std::vector<std::string> verbs{"read"};
  comments = false;
  if (role == "viewer") return verbs;
  if (asked("write")) verbs.emplace_back("write");
  if (asked("delete")) verbs.emplace_back("delete");
  comments = asked("comments") || asked("comments:rw");
  return verbs;
}

std::string clipRunes(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    i += base::DecodeRune(text, i).width;
    ++count;
  }
  return std::string(base::TrimSpace(text.substr(0, i)));
}

std::string connectName(std::string_view raw) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < raw.size();) {
    base::DecodedRune d = base::DecodeRune(raw, i);
    i += d.width;
    if (spaceRune(d.rune)) {
      gap = true;
      continue;
    }
    auto c = static_cast<UChar32>(d.rune);
    if (d.rune == base::kReplacementRune || u_iscntrl(c) || u_charType(c) == U_FORMAT_CHAR) continue;
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    base::AppendRune(out, d.rune);
  }
  return clipRunes(out, DesktopAuth::kMaxName);
}

// ---- the record ------------------------------------------------------------------

DesktopAuth::DesktopAuth(std::shared_ptr<db::Store> store, std::shared_ptr<kit::ACLResolver> acl,
                         std::shared_ptr<returnto::Origins> origins)
    : store_(std::move(store)), acl_(std::move(acl)), origins_(std::move(origins)) {}

base::Time DesktopAuth::clock() const { return now ? now() : base::Now(); }

void DesktopAuth::dropExpired(base::Time t) {
  if (pending_.empty() || t < firstExpiry_) return;
  std::erase_if(pending_, [t](const auto& kv) { return kv.second.expires <= t; });
  firstExpiry_ = base::Time::max();
  for (const auto& [state, g] : pending_) firstExpiry_ = std::min(firstExpiry_, g.expires);
}

size_t DesktopAuth::waiting() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

base::Result<std::string> DesktopAuth::park(std::string_view state, desktopPending grant, base::Duration life) {
  auto code = kit::GenerateToken();
  if (!code) return base::Fail(code.error());
  base::Time t = clock();
  grant.code = *code;
  grant.expires = t + life;
  std::lock_guard lock(mu_);
  dropExpired(t);
  auto it = pending_.find(state);
  if (it == pending_.end() && pending_.size() >= kMaxPending) {
    grantError e;
    return base::Fail(base::Error(e.Error()).WithPayload(e));
  }
  firstExpiry_ = std::min(firstExpiry_, grant.expires);
  if (it == pending_.end()) {
    pending_.emplace(std::string(state), std::move(grant));
  } else {
    it->second = std::move(grant);
  }
  return *code;
}

const model::User* DesktopAuth::browserCaller(http::ResponseWriter& w, const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr) {
    writeError(w, 401, "unauthorized");
    return nullptr;
  }
  if (auth::TokenFrom(r.Context()) != nullptr) {
    writeJSON(w, 403,
              nlohmann::ordered_json{{"error",
                                      "desktop sign-in is completed in a signed-in browser, not with an API token: "
                                      "open the address the desktop app shows and sign in there"},
                                     {"reason", "session_required"}});
    return nullptr;
  }
  return u;
}

void DesktopAuth::Complete(http::ResponseWriter& w, http::Request& r) {
  const model::User* u = browserCaller(w, r);
  if (u == nullptr) return;
  auto q = completeBody(r);
  if (!q) return writeError(w, 400, "bad json");
  std::string state(base::TrimSpace(q->state));
  std::string challenge(base::TrimSpace(q->challenge));
  if (!fieldOK(state) || !fieldOK(challenge)) return writeError(w, 400, "state and challenge required");
  if (!q->redirect_uri.empty()) {
    return completeRedirect(w, r, *u, state, challenge, q->redirect_uri, q->name, q->scope, q->allow);
  }
  if (acl_ && !kit::RequirePerm(w, r, acl_.get(), "access.desktop")) return;
  std::string label(base::TrimSpace(q->label));
  if (label.empty()) label = "tavmo desktop";
  auto scopes = desktopScopes(u->Role);
  if (!scopes) return writeError(w, 500, scopes.error().message());
  desktopPending g;
  g.challenge = challenge;
  g.userID = u->ID;
  g.email = u->Email;
  g.label = label;
  g.scopes = *scopes;
  g.source = "desktop";
  auto code = park(state, std::move(g), kDesktopLife);
  if (!code) return writeError(w, 503, code.error().message());
  writeJSON(w, 200, nlohmann::ordered_json{{"code", *code}, {"email", u->Email}});
}

void DesktopAuth::completeRedirect(http::ResponseWriter& w, http::Request& r, const model::User& u,
                                   const std::string& state, const std::string& challenge,
                                   const std::string& redirect, const std::string& name, const std::string& scope,
                                   bool allow) {
  if (acl_ && !kit::RequirePerm(w, r, acl_.get(), "access.api")) return;
  if (!allow) return kit::WriteError(w, r, 400, "connect_consent_required");
  if (!kit::OAuthChallengeValid(challenge)) {
    return kit::WriteError(w, r, 400, "connect_request_invalid", {}, {"reason", "challenge"});
  }
  auto grant = grantOf(w, r, u, redirect, name, scope);
  if (!grant) return;
  desktopPending g;
  g.challenge = challenge;
  g.userID = u.ID;
  g.email = u.Email;
  g.label = grant->label;
  g.scopes = grant->scopes;
  g.source = "connect";
  g.redirect = redirect;
  auto code = park(state, std::move(g), kConnectLife);
  if (!code) return writeError(w, 503, code.error().message());
  auditRow(r.Context(), store_.get(), "auth.connect_allowed", u.ID, clientip::Of(r),
           {{"name", grant->name}, {"host", grant->redirect.Host}, {"origin", grant->redirect.Origin},
            {"scope", grant->scopes}});
  base::Values back;
  back.Set("code", *code);
  back.Set("state", state);
  writeJSON(w, 200,
            nlohmann::ordered_json{{"code", *code}, {"email", u.Email}, {"redirect", returnto::With(redirect, back)}});
}

void DesktopAuth::Check(http::ResponseWriter& w, http::Request& r) {
  const model::User* u = browserCaller(w, r);
  if (u == nullptr) return;
  if (acl_ && !kit::RequirePerm(w, r, acl_.get(), "access.api")) return;
  auto q = completeBody(r);
  if (!q) return writeError(w, 400, "bad json");
  std::string state(base::TrimSpace(q->state));
  if (!fieldOK(state) || q->redirect_uri.empty()) return kit::WriteError(w, r, 400, "connect_request_invalid");
  auto grant = grantOf(w, r, *u, q->redirect_uri, q->name, q->scope);
  if (!grant) return;
  base::Values deny;
  deny.Set("error", "access_denied");
  deny.Set("state", state);
  writeJSON(w, 200,
            nlohmann::ordered_json{{"host", grant->redirect.Host},
                                   {"origin", grant->redirect.Origin},
                                   {"name", grant->name},
                                   {"email", u->Email},
                                   {"scope", grant->scopes},
                                   {"verbs", grant->verbs},
                                   {"comments", grant->comments},
                                   {"deny_url", returnto::With(q->redirect_uri, deny)}});
}

std::optional<connectGrant> DesktopAuth::grantOf(http::ResponseWriter& w, const http::Request& r,
                                                 const model::User& u, std::string_view redirect,
                                                 std::string_view name, std::string_view scope) {
  auto target = origins_ ? origins_->Target(redirect)
                         : base::Result<returnto::Address>(base::Fail(base::Error("return address refused: no_list")
                                                                          .WithPayload(returnto::Refused{"no_list"})));
  if (!target) {
    std::string reason = returnto::ReasonOf(target.error());
    desktopLog().Info("connect: the app's return address is refused", {{"reason", reason}, {"user_id", u.ID}});
    auto parsed = base::ParseURL(redirect);
    std::string host = parsed ? parsed->Hostname() : "";
    if (reason == "no_list") {
      kit::WriteError(w, r, 403, "connect_not_enabled", {{"host", host}}, {"reason", reason});
    } else if (reason == "not_listed") {
      kit::WriteError(w, r, 400, "connect_redirect_not_listed", {{"host", host}}, {"reason", reason});
    } else {
      kit::WriteError(w, r, 400, "connect_redirect_invalid", {}, {"reason", reason});
    }
    return std::nullopt;
  }
  connectGrant g;
  g.redirect = std::move(*target);
  g.verbs = connectVerbs(scope, u.Role, g.comments);
  std::vector<std::string> items = g.verbs;
  if (g.comments) items.emplace_back("comments:rw");
  auto scopes = kit::NormalizeScopes(base::Join(items, ","));
  if (!scopes) {
    writeError(w, 500, scopes.error().message());
    return std::nullopt;
  }
  g.scopes = std::move(*scopes);
  g.name = connectName(name);
  g.label = clipRunes(g.name.empty() ? g.redirect.Host : g.name + " (" + g.redirect.Host + ")", kMaxLabel);
  return g;
}

void DesktopAuth::Exchange(http::ResponseWriter& w, http::Request& r) { exchange(w, r, false); }

void DesktopAuth::ConnectExchange(http::ResponseWriter& w, http::Request& r) { exchange(w, r, true); }

void DesktopAuth::exchange(http::ResponseWriter& w, http::Request& r, bool connect) {
  if (!limiter_.allowKey(kit::OAuthNetwork(r), clock())) {
    w.Header().Set("Retry-After", "60");
    return kit::WriteError(w, r, 429, "connect_rate_limited");
  }
  if (connect && (!origins_ || origins_->List().empty())) {
    return handlers::kit::WriteErrorSaid(w, r, 403, "connect_not_enabled", "connect_not_enabled_any", {},
                                    {"reason", "no_list"});
  }
  auto q = exchangeBody(r);
  if (!q) return writeError(w, 400, "bad json");
  std::optional<desktopPending> g;
  base::Time t = clock();
  {
    std::lock_guard lock(mu_);
    dropExpired(t);
    if (auto it = pending_.find(q->state); it != pending_.end()) {
      g = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!g || g->expires <= t) return writeError(w, 400, "unknown or expired authorization");
  bool codeOK = crypto::ConstantTimeEqual(q->code, g->code);
  bool verifierOK = crypto::ConstantTimeEqual(base::Base64RawURLEncode(crypto::Sha256(q->verifier)), g->challenge);
  if (!codeOK || !verifierOK || q->redirect_uri != g->redirect) {
    refusedExchange(r, *g, !codeOK || !verifierOK ? "code_or_verifier" : "redirect_uri");
    return writeError(w, 403, "code or verifier mismatch");
  }
  auto u = store_->GetUser(r.Context(), g->userID);
  if (!u || !auth::AccountBlock(r.Context(), store_.get(), &*u).empty() || !mayHold(r.Context(), *u, g->source)) {
    refusedExchange(r, *g, "account");
    return writeError(w, 403, "this account may not hold this credential");
  }
  auto token = kit::GenerateToken();
  if (!token) return writeError(w, 500, token.error().message());
  model::APIToken row;
  row.UserID = u->ID;
  row.Label = g->label;
  row.TokenHash = auth::apitoken::HashToken(*token);
  row.Scopes = g->scopes;
  row.Kind = "user";
  row.Source = g->source;
  auto made = store_->CreateAPIToken(r.Context(), row);
  if (!made) return writeError(w, 500, made.error().message());
  nlohmann::json meta{{"source", g->source}, {"label", g->label}, {"scope", g->scopes}};
  if (made->ID != 0) meta["token_id"] = made->ID;
  if (auto parsed = returnto::Parse(g->redirect); !g->redirect.empty() && parsed) meta["host"] = parsed->Host;
  auditRow(r.Context(), store_.get(), "auth.connect_token_issued", u->ID, clientip::Of(r), meta);
  writeJSON(w, 200, nlohmann::ordered_json{{"token", *token}, {"email", g->email}});
}

bool DesktopAuth::mayHold(const base::Context& ctx, const model::User& u, std::string_view source) {
  if (!acl_) return true;
  return kit::CallerCan(auth::WithUser(ctx, u), acl_.get(), source == "desktop" ? "access.desktop" : "access.api");
}

void DesktopAuth::refusedExchange(const http::Request& r, const desktopPending& g, std::string_view reason) {
  desktopLog().Info("auth: an app's code exchange was refused; the grant is spent",
                    {{"reason", std::string(reason)}, {"source", g.source}, {"user_id", g.userID}});
  auditRow(r.Context(), store_.get(), "auth.connect_exchange_refused", g.userID, clientip::Of(r),
           {{"source", g.source}, {"reason", std::string(reason)}, {"label", g.label}});
}

void RegisterDesktopAuth(routes::HandlerSet& set, std::shared_ptr<DesktopAuth> d) {
  using Op = void (DesktopAuth::*)(http::ResponseWriter&, http::Request&);
  auto bind = [&](std::string action, Op op) {
    set.Set(std::move(action), [d, op](http::ResponseWriter& w, http::Request& r) { ((*d).*op)(w, r); });
  };
  bind("DesktopAuth.Complete", &DesktopAuth::Complete);
  bind("DesktopAuth.Check", &DesktopAuth::Check);
  bind("DesktopAuth.Exchange", &DesktopAuth::Exchange);
  bind("DesktopAuth.ConnectExchange", &DesktopAuth::ConnectExchange);
}

}  // namespace tavmo::handlers::authapi
