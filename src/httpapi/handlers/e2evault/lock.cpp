// The vault's write lock: taking, renewing, releasing and breaking it.
#include <nlohmann/json.hpp>

#include "httpapi/handlers/e2evault/e2evault.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/notices.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::e2evault {

namespace {

// The holder's name: the display name, else the username, else the e-mail
// address.
std::string holderName(const model::User* u) {
  if (u == nullptr) return {};
  if (!u->DisplayName.empty()) return u->DisplayName;
  if (!u->Username.empty()) return u->Username;
  return u->Email;
}

}  // namespace

std::optional<E2EVault::lockBody> E2EVault::lockReq(http::ResponseWriter& w, http::Request& r) const {
  auto [body, ok] = confinedBody(w, r, kBodyMax);
  if (!ok) return std::nullopt;
  auto doc = nlohmann::json::parse(body, nullptr, false);
  auto text = [&](const char* k, std::string& out) {
    auto it = doc.find(k);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  lockBody b;
  bool good = doc.is_object() && text("path", b.path) && text("client", b.client) && text("label", b.label) &&
              text("reason", b.reason);
  if (good) {
    auto it = doc.find("active");
    if (it != doc.end() && !it->is_null()) {
      if (!it->is_boolean()) good = false;
      else b.active = it->get<bool>();
    }
  }
  if (!good) {
    vaultRefuse(w, r, 400, "VAULT_BAD_REQUEST", "server.e2e.vault.bad_request", {}, {{"detail", "bad json"}});
    return std::nullopt;
  }
  return b;
}

void E2EVault::Lock(http::ResponseWriter& w, http::Request& r) const {
  if (!on(w, r)) return;
  auto b = lockReq(w, r);
  if (!b) return;
  if (!vaultlock::KnownClient(b->client))
    return vaultRefuse(w, r, 400, "VAULT_BAD_REQUEST", "server.e2e.vault.bad_request", {},
                       {{"detail", "client is web, desktop, cli or mount"}});
  auto v = open(w, r, b->path, kVaultWriteVerbs);
  if (!v) return;
  if (v->st.ReadOnly) return kit::WriteError(w, r, 403, "read_only");
  const base::Context& ctx = r.Context();
  auto gens = vaultIndexes(ctx, *v->drv, v->rel, false, now());
  if (!gens) return kit::WriteErrorText(w, kit::MapDriverErr(&gens.error()), "list: " + gens.error().message());
  const model::User* me = auth::UserFrom(ctx);
  std::string name = holderName(me);
  std::string label = cutLabel(b->label);
  auto taken = Locks->Take(ctx, v->key.Tenant, v->key.Vault, v->st.ID, v->rel, me->ID, name, b->client, label);
  if (!taken) return lockAnswer(w, r, taken.error());
  audit(ctx, &r, me->ID, "vault.lock", v->key.Vault,
        {{"storage", v->st.Name}, {"folder", v->rel}, {"client", b->client}, {"label", label}});
  realtime::VaultEvent ev;
  ev.Type = "vault.lock";
  ev.Held = true;
  ev.Holder = realtime::VaultHolder{name, b->client, label};
  kit::EmitVault(v->st.ID, v->rel, ev);
  kit::WriteJSON(w, 200,
                 nlohmann::ordered_json{{"token", taken->Token},
                                        {"generation", gens->empty() ? uint64_t{0} : gens->back().gen},
                                        {"lease_seconds", taken->LeaseSeconds},
                                        {"idle_seconds", taken->IdleSeconds},
                                        {"expires_at", vaultTime(taken->ExpiresAt)}});
}

void E2EVault::Renew(http::ResponseWriter& w, http::Request& r) const {
  if (!on(w, r)) return;
  auto b = lockReq(w, r);
  if (!b) return;
  auto v = open(w, r, b->path, kVaultWriteVerbs);
  if (!v) return;
  auto renewed =
      Locks->Renew(r.Context(), v->key.Tenant, v->key.Vault, r.header.Get(std::string(kLockHeader)), b->active);
  if (!renewed) return lockAnswer(w, r, renewed.error());
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"expires_at", vaultTime(renewed->ExpiresAt)},
                                                {"idle_until", vaultTime(renewed->IdleUntil)}});
}

void E2EVault::Release(http::ResponseWriter& w, http::Request& r) const {
  if (!on(w, r)) return;
  auto b = lockReq(w, r);
  if (!b) return;
  auto v = open(w, r, b->path, {});
  if (!v) return;
  auto released =
      Locks->Release(r.Context(), v->key.Tenant, v->key.Vault, r.header.Get(std::string(kLockHeader)), b->reason);
  if (!released) return lockAnswer(w, r, released.error());
  w.WriteHeader(204);
}

void E2EVault::Break(http::ResponseWriter& w, http::Request& r) const {
  if (!on(w, r)) return;
  auto b = lockReq(w, r);
  if (!b) return;
  auto v = open(w, r, b->path, {});
  if (!v) return;
  const base::Context& ctx = r.Context();
  const model::User* me = auth::UserFrom(ctx);
  if (me == nullptr || !(me->IsAdmin() || ownsFolder(ctx, *v, me)))
    return vaultRefuse(w, r, 403, "permission_denied", "server.e2e.vault.break_denied", {}, {});
  std::string client = vaultlock::KnownClient(b->client) ? b->client : std::string();
  auto ended = Locks->Break(ctx, v->key.Tenant, v->key.Vault, me->ID, holderName(me), client, cutLabel(b->label));
  if (!ended) return lockAnswer(w, r, ended.error());
  if (*ended) {
    const auto& e = **ended;
    audit(ctx, &r, me->ID, "vault.lock_break", v->key.Vault,
          {{"storage", v->st.Name},
           {"folder", v->rel},
           {"holder", e.Holder.Name},
           {"holder_user_id", e.Holder.UserID},
           {"holder_client", e.Holder.Client}});
  }
  w.WriteHeader(204);
}

}  // namespace tavmo::handlers::e2evault
