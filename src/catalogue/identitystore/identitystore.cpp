#include "catalogue/identitystore/identitystore.h"

#include "base/log.h"
#include "catalogue/identity/identity.h"
#include "catalogue/model/accounts.h"

namespace tavmo::identitystore {

base::Result<model::User> Store::CreateUser(const base::Context& ctx, std::string_view email,
                                            std::string_view password_hash, std::string_view role,
                                            std::string_view locale, std::string_view timezone) {
  model::User u = TRY(inner().CreateUser(ctx, email, password_hash, role, locale, timezone));
  if (u.ID == 0) return u;
  identity::ClaimerOf<db::UsersStore> claimer(*this);
  if (auto name = identity::EnsureUsername(ctx, claimer, &u); !name) {
    base::DefaultLogger().Error("identity: could not claim a username for a new account",
                                {{"email", u.Email}, {"user_id", u.ID}, {"err", name.error()}});
  }
  return u;
}

base::Result<int64_t> Backfill(const base::Context& ctx, db::Store& store) {
  auto users = TRY(store.ListUsers(ctx));
  identity::ClaimerOf<db::UsersStore> claimer(store);
  int64_t named = 0;
  for (auto& u : users) {
    if (!u.Username.empty()) continue;
    auto name = identity::EnsureUsername(ctx, claimer, &u);
    if (!name) {
      base::DefaultLogger().Error("identity: backfill could not name an account",
                                  {{"user_id", u.ID}, {"email", u.Email}, {"err", name.error()}});
      continue;
    }
    base::DefaultLogger().Info("identity: named an existing account", {{"user_id", u.ID}, {"username", *name}});
    ++named;
  }
  return named;
}

}  // namespace tavmo::identitystore
