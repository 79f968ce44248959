#include "protocols/protocolauth/protocolauth.h"

#include <nlohmann/json.hpp>
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "lib/http/request.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/token_rules.h"
#include "httpapi/handlers/tokens/token_bodies.h"
#include "httpapi/handlers/tokens/tokens.h"

namespace tavmo::handlers::tokens {

namespace {

// The account of a token lies in the caller's tenant (always, unconfined).
bool adminTokenInTenant(const base::Context& ctx, db::Store* store, int64_t user_id) {
  if (!kit::ConfinedScope(ctx)) return true;
  auto user = store->GetUser(ctx, user_id);
  return user && kit::UserInTenant(ctx, &*user);
}

}  // namespace

void AITokens::List(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto all = store->ListAPITokens(ctx);
  if (!all) {
    kit::WriteErrorText(w, 500, all.error().message());
    return;
  }
  std::vector<model::APIToken> kept;
  for (auto& t : *all)
    if (adminTokenInTenant(ctx, store.get(), t.UserID)) kept.push_back(std::move(t));
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"tokens", tokenList(std::move(kept))}});
}

void AITokens::Create(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto body = readTokenCreate(r, true);
  if (!body) {
    kit::WriteBadJSON(w, r);
    return;
  }
  int64_t uid = body->user_id;
  if (uid == 0)
    if (const model::User* me = auth::UserFrom(ctx)) uid = me->ID;
  if (uid == 0) {
    kit::WriteErrorText(w, 400, "user_id required");
    return;
  }
  if (!kit::OwnsUser(w, r, store.get(), uid, "user")) return;
  auto owner = store->GetUser(ctx, uid);
  if (!owner) {
    kit::WriteErrorText(w, 400, "unknown user_id");
    return;
  }
  auto scopes = kit::NormalizeScopes(body->scopes);
  if (!scopes) {
    writeScopeRefusal(w, r, scopes.error());
    return;
  }
  if (std::string why = aboveOwnerRole(owner->Role, *scopes); !why.empty()) {
    kit::WriteErrorText(w, 403, why);
    return;
  }
  std::string text;
  auto t = newTokenRecord(w, *body, uid, *scopes, text);
  if (!t) return;
  auto kind = normalizeTokenKind(body->kind, "app");
  if (!kind) {
    kit::WriteErrorText(w, 400, kind.error().message());
    return;
  }
  t->Kind = *kind;
  answerMinted(w, ctx, *store, *t, text);
}

std::optional<model::APIToken> AITokens::ownsToken(http::ResponseWriter& w, http::Request& r, int64_t id) {
  const base::Context& ctx = r.Context();
  auto t = store->GetAPITokenByID(ctx, id);
  if (!t || !adminTokenInTenant(ctx, store.get(), t->UserID)) {
    kit::WriteErrorText(w, 404, "token not found");
    return std::nullopt;
  }
  return std::move(*t);
}

void AITokens::Update(http::ResponseWriter& w, http::Request& r) {
  auto id = tokenID(r);
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return;
  }
  if (!ownsToken(w, r, *id)) return;
  auto body = readTokenUpdate(r);
  if (!body) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (!body->unread.empty()) return kit::WriteUnreadField(w, body->unread);
  auto changes = checkTokenUpdate(*body, true);
  if (!changes) {
    kit::WriteErrorText(w, 400, changes.error().message());
    return;
  }
  const base::Context& ctx = r.Context();
  if (auto st = store->UpdateAPITokenMeta(ctx, *id, changes->label, changes->usernames, changes->kind); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  if (auto st = setTokenLevels(ctx, store.get(), *id, changes->levels); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void AITokens::Delete(http::ResponseWriter& w, http::Request& r) {
  auto id = tokenID(r);
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return;
  }
  if (!ownsToken(w, r, *id)) return;
  if (auto st = store->DeleteAPIToken(r.Context(), *id); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  if (auth) auth->Kick(protocolauth::CredToken, *id);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace tavmo::handlers::tokens
