#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "protocols/protocolauth/protocolauth.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/token_rules.h"
#include "httpapi/handlers/tokens/token_bodies.h"
#include "httpapi/handlers/tokens/tokens.h"

namespace tavmo::handlers::tokens {

namespace {

// A refusal of what a person may grant (not a malformed list).
inline const base::Sentinel kErrSelfCapped{"token: not yours to grant"};

base::Error selfCapped(std::string text) { return base::Error(std::move(text)).WithSentinel(kErrSelfCapped); }

const model::User* selfCaller(http::ResponseWriter& w, const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  if (!u) kit::WriteErrorText(w, 401, "unauthorized");
  return u;
}

}  // namespace

base::Result<std::string> SelfTokens::cappedScopes(const base::Context& ctx, const model::User& user,
                                                   std::string_view scopes) {
  auto issued = TRY(auth::apitoken::ParseIssued(scopes));
  bool writes = false;
  for (const auto& verb : issued.Verbs) {
    if (verb == "admin") return base::Fail(selfCapped("admin scope is not allowed for self-service tokens"));
    if ((verb == "write" || verb == "delete") && user.Role == "viewer")
      return base::Fail(selfCapped("viewer accounts can only mint read-only tokens"));
    writes = writes || verb == "write" || verb == "delete";
  }
  const int need = writes ? 2 : 1;
  for (const auto& root : issued.Roots) {
    std::string_view rest = std::string_view(root).substr(5);
    if (!acl || user.Role == "admin") continue;
    auto cut = rest.find("://");
    std::string name(rest.substr(0, cut));
    std::string path(cut == std::string_view::npos ? "" : base::Trim(rest.substr(cut + 3), "/"));
    auto st = store->GetStorageByName(ctx, name);
    if (!st) return base::Fail(selfCapped("root scope names an unknown storage"));
    auto set = acl->LoadSet(ctx, &user, *st);
    if (!set || !*set || (*set)->Effective(kit::CleanRel(path)) < need)
      return base::Fail(selfCapped("root scope exceeds your own access to " + std::string(rest)));
  }
  return auth::apitoken::JoinScopes(issued.Verbs, issued.Roots, issued.Perms);
}

bool SelfTokens::ownsToken(const base::Context& ctx, int64_t user_id, int64_t token_id) {
  auto mine = store->ListAPITokensByUser(ctx, user_id);
  return mine && std::any_of(mine->begin(), mine->end(), [&](const model::APIToken& t) { return t.ID == token_id; });
}

void SelfTokens::List(http::ResponseWriter& w, http::Request& r) {
  const model::User* user = selfCaller(w, r);
  if (!user) return;
  auto mine = store->ListAPITokensByUser(r.Context(), user->ID);
  if (!mine) {
    kit::WriteErrorText(w, 500, mine.error().message());
    return;
  }
  std::vector<model::APIToken> shown;
  for (auto& t : *mine)
    if (t.Source != "watch") shown.push_back(std::move(t));
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"tokens", tokenList(std::move(shown))}});
}

void SelfTokens::Create(http::ResponseWriter& w, http::Request& r) {
  const model::User* user = selfCaller(w, r);
  if (!user) return;
  const base::Context& ctx = r.Context();
  auto body = readTokenCreate(r, false);
  if (!body) {
    kit::WriteBadJSON(w, r);
    return;
  }
  auto scopes = cappedScopes(ctx, *user, body->scopes);
  if (!scopes) {
    if (base::Is(scopes.error(), kErrSelfCapped))
      kit::WriteErrorText(w, 403, scopes.error().message());
    else
      writeScopeRefusal(w, r, scopes.error());
    return;
  }
  auto ceiling = kit::CeilingOf(r);
  if (ceiling) {
    if (std::string why = ceiling->allowsToken(*scopes); !why.empty()) {
      kit::WriteTokenCeiling(w, why);
      return;
    }
  }
  std::string text;
  auto t = newTokenRecord(w, *body, user->ID, *scopes, text);
  if (!t) return;
  t->Kind = "user";
  // A token made by a token never outlives it.
  if (ceiling && ceiling->token.ExpiresAt && (!t->ExpiresAt || *t->ExpiresAt > *ceiling->token.ExpiresAt))
    t->ExpiresAt = ceiling->token.ExpiresAt;
  answerMinted(w, ctx, *store, *t, text);
}

void SelfTokens::Update(http::ResponseWriter& w, http::Request& r) {
  const model::User* user = selfCaller(w, r);
  if (!user) return;
  auto id = tokenID(r);
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return;
  }
  const base::Context& ctx = r.Context();
  if (!ownsToken(ctx, user->ID, *id)) {
    kit::WriteErrorText(w, 404, "token not found");
    return;
  }
  auto body = readTokenUpdate(r);
  if (!body) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (!body->unread.empty()) return kit::WriteUnreadField(w, body->unread);
  auto changes = checkTokenUpdate(*body, false);
  if (!changes) {
    kit::WriteErrorText(w, 400, changes.error().message());
    return;
  }
  if (auto ceiling = kit::CeilingOf(r)) {
    if (std::string why = ceiling->allowsLevels(changes->levels); !why.empty()) {
      kit::WriteTokenCeiling(w, why);
      return;
    }
  }
  if (auto st = store->UpdateAPITokenMeta(ctx, *id, changes->label, changes->usernames, std::nullopt); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  if (auto st = setTokenLevels(ctx, store.get(), *id, changes->levels); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void SelfTokens::Delete(http::ResponseWriter& w, http::Request& r) {
  const model::User* user = selfCaller(w, r);
  if (!user) return;
  auto id = tokenID(r);
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return;
  }
  const base::Context& ctx = r.Context();
  auto mine = store->ListAPITokensByUser(ctx, user->ID);
  if (!mine) {
    kit::WriteErrorText(w, 500, mine.error().message());
    return;
  }
  if (std::none_of(mine->begin(), mine->end(), [&](const model::APIToken& t) { return t.ID == *id; })) {
    kit::WriteErrorText(w, 404, "token not found");
    return;
  }
  if (auto st = store->DeleteAPITokenForUser(ctx, *id, user->ID); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  if (auth) auth->Kick(protocolauth::CredToken, *id);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void RegisterTokens(routes::HandlerSet& set, std::shared_ptr<db::Store> store, std::shared_ptr<kit::ACLResolver> acl,
                    std::shared_ptr<protocolauth::Resolver> auth) {
  auto admin = std::make_shared<AITokens>();
  admin->store = store;
  admin->auth = auth;
  auto self = std::make_shared<SelfTokens>();
  self->store = std::move(store);
  self->acl = std::move(acl);
  self->auth = std::move(auth);
  set.Set("AITokens.List", [admin](http::ResponseWriter& w, http::Request& r) { admin->List(w, r); });
  set.Set("AITokens.Create", [admin](http::ResponseWriter& w, http::Request& r) { admin->Create(w, r); });
  set.Set("AITokens.Update", [admin](http::ResponseWriter& w, http::Request& r) { admin->Update(w, r); });
  set.Set("AITokens.Delete", [admin](http::ResponseWriter& w, http::Request& r) { admin->Delete(w, r); });
  set.Set("SelfTokens.List", [self](http::ResponseWriter& w, http::Request& r) { self->List(w, r); });
  set.Set("SelfTokens.Create", [self](http::ResponseWriter& w, http::Request& r) { self->Create(w, r); });
  set.Set("SelfTokens.Update", [self](http::ResponseWriter& w, http::Request& r) { self->Update(w, r); });
  set.Set("SelfTokens.Delete", [self](http::ResponseWriter& w, http::Request& r) { self->Delete(w, r); });
}

}  // namespace tavmo::handlers::tokens
