#include "httpapi/handlers/kit/tenant_gates.h"


#include <nlohmann/json.hpp>

#include "access/perm/catalogue.h"
#include "files/callerfs/reach.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "signin/auth/auth.h"
#include "signin/auth/scope.h"
#include "signin/auth/token.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/answers.h"

namespace tavmo::handlers::kit {

namespace {

bool gatesIsAdministrationKey(std::string_view key) {
  auto [def, found] = perm::Lookup(key);
  return found && def.Group == "admin";
}

}  // namespace

std::optional<tenant::Scope> ConfinedScope(const base::Context& ctx) {
  auto scope = tenant::FromContext(ctx);
  if (!scope || scope->IsSupertenant) return std::nullopt;
  if (scope->ProviderID == 0 && scope->Slug.empty()) return std::nullopt;
  return scope;
}

bool callerMayConfigureInstance(const http::Request& r) {
  return auth::CallerMayAdminister(r.Context()) && !ConfinedScope(r.Context());
}

bool OwnsStorageQuiet(const http::Request& r, int64_t storage_id) { return callerfs::InTenant(r.Context(), storage_id); }

bool OwnsStorage(http::ResponseWriter& w, const http::Request& r, int64_t storage_id, std::string_view what) {
  return OwnsStorageQuiet(r, storage_id) || notFound(w, what);
}

bool OwnsNode(http::ResponseWriter& w, const http::Request& r, db::NodesStore* store, int64_t node_id,
              std::string_view what) {
  // A scope that reaches every storage reads nothing.
  if (auto scope = tenant::FromContext(r.Context()); !scope || scope->IsSupertenant) return true;
  if (store == nullptr) return notFound(w, what);
  auto node = store->GetNode(r.Context(), node_id);
  if (!node) return notFound(w, what);
  return OwnsStorage(w, r, node->StorageID, what);
}

bool UserInTenant(const base::Context& ctx, const model::User* account) {
  auto scope = ConfinedScope(ctx);
  if (!scope) return true;
  return account != nullptr && account->ProviderID && *account->ProviderID == scope->ProviderID;
}

bool OwnsUser(http::ResponseWriter& w, const http::Request& r, db::UsersStore* store, int64_t account_id,
              std::string_view what) {
  if (!ConfinedScope(r.Context())) return true;
  if (store == nullptr) return notFound(w, what);
  auto account = store->GetUser(r.Context(), account_id);
  if (!account || !UserInTenant(r.Context(), &*account)) return notFound(w, what);
  return true;
}

bool SessionOnly(http::ResponseWriter& w, const http::Request& r, std::string_view message) {
  return SessionOnly(w, r, message, nlohmann::ordered_json::object());
}

bool SessionOnly(http::ResponseWriter& w, const http::Request& r, std::string_view message,
                 const nlohmann::ordered_json& extra) {
  if (auth::TokenFrom(r.Context()) == nullptr) return true;
  nlohmann::ordered_json out{{"error", "session_required"}, {"message", std::string(message)}};
  for (const auto& [k, v] : extra.items()) out[k] = v;
  WriteJSON(w, 403, out);
  return false;
}

std::string SessionMessage(std::string_view lead) {
  return std::string(lead) +
         " needs an administrator signed in to the admin panel; an API key cannot do it. "
         "An API key may still create and manage accounts that are not administrators.";
}

bool allowsAdministration(const std::vector<std::string>& keys, const std::map<std::string, std::string>& effects) {
  for (const auto& k : keys)
    if (gatesIsAdministrationKey(k)) return true;
  for (const auto& [k, effect] : effects)
    if (effect == "allow" && gatesIsAdministrationKey(k)) return true;
  return false;
}

bool RequireSupertenant(http::ResponseWriter& w, const http::Request& r, std::string_view detail) {
  if (!ConfinedScope(r.Context())) return true;
  WriteError(w, r, 403, "supertenant_only", {}, {"detail", std::string(detail)});
  return false;
}

TicketCaller TicketMinter(const base::Context& ctx, db::Store* store, bool multi_tenant, int64_t account_id,
                          int64_t token_id) {
  TicketCaller out;
  if (store == nullptr || account_id <= 0) {
    out.failure = "account";
    return out;
  }
  auto account = store->GetUser(ctx, account_id);
  if (!account || !auth::LoginBlockReason(ctx, store, multi_tenant, &*account).empty()) {
    out.failure = "account";
    return out;
  }
  if (token_id != 0) {
    auto token = store->GetAPITokenByID(ctx, token_id);
    bool usable = token && token->UserID == account->ID && (!token->ExpiresAt || *token->ExpiresAt > base::Now());
    if (!usable) {
      out.failure = "token";
      return out;
    }
    out.token = std::make_shared<const model::APIToken>(std::move(*token));
  }
  out.account = std::move(*account);
  return out;
}

base::Context AsTicketMinter(const base::Context& ctx, db::Store* store, bool multi_tenant,
                             const model::User& account, std::shared_ptr<const model::APIToken> token) {
  base::Context out = auth::WithUser(ctx, account);
  if (token) out = auth::WithToken(out, std::move(token));
  if (multi_tenant && store != nullptr) {
    out = tenant::WithScope(out, auth::ScopeForUser(out, *store, &account));
  }
  return out;
}

}  // namespace tavmo::handlers::kit
