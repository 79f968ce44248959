// Recovery sign-in: the bootstrap administrator keeps a password sign-in
// when password sign-in is off for everybody else.
#include <charconv>

#include "catalogue/db/not_found.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/realm.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/identity/identity.h"
#include "lib/crypto/hash.h"

namespace tavmo::auth::local {
RecoveryLogin::RecoveryLogin(std::shared_ptr<db::Store> store) : store_(store), local_(New(store)) {}

std::shared_ptr<RecoveryLogin> NewRecoveryLogin(std::shared_ptr<db::Store> store) {
  return std::make_shared<RecoveryLogin>(std::move(store));
}

base::Result<int64_t> BootstrapAdminID(const base::Context& ctx, db::SettingsStore& store) {
  auto v = store.GetSetting(ctx, kBootstrapAdminSetting);
  if (!v) {
    if (db::IsNotFound(v.error())) return 0;
    return base::Fail(v.error());
  }
  std::string_view t = base::TrimSpace(*v);
  if (t.empty()) return 0;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id, 10);
  if (ec == std::errc() && end == t.data() + t.size() && id > 0) return id;
  return base::Fail(base::Errorf("setting {} holds {}, not a user id", kBootstrapAdminSetting, base::Quote(*v)));
}

base::Status RecordBootstrapAdmin(const base::Context& ctx, db::SettingsStore& store, int64_t user_id) {
  return store.UpsertSetting(ctx, kBootstrapAdminSetting, std::to_string(user_id));
}

namespace {

std::string firstRunMark(const model::User& u) {
  return std::to_string(u.ID) + ":" + crypto::Sha256Hex(u.PasswordHash);
}

}  // namespace

base::Status RecordFirstRunPassword(const base::Context& ctx, db::SettingsStore& store, const model::User& u) {
  return store.UpsertSetting(ctx, kFirstRunPasswordSetting, firstRunMark(u));
}

bool FirstRunMark::InUse(const base::Context& ctx, db::SettingsStore& store, const model::User& u) {
  if (u.PasswordHash.empty()) return false;
  std::lock_guard lk(mu_);
  if (!read_) {
    auto v = store.GetSetting(ctx, kFirstRunPasswordSetting);
    if (!v && !db::IsNotFound(v.error())) return false;  // asked again next time
    mark_ = v ? *v : std::string();
    read_ = true;
  }
  if (mark_.empty() || !mark_.starts_with(std::to_string(u.ID) + ":")) return false;
  if (mark_ == firstRunMark(u)) return true;
  // Changed since: the mark has done its work.
  if (store.DeleteSettingsWithPrefix(ctx, kFirstRunPasswordSetting)) mark_.clear();
  return false;
}

base::Result<std::optional<model::User>> EnsureBootstrapAdmin(const base::Context& ctx, db::Store& store) {
  int64_t id = TRY(BootstrapAdminID(ctx, store));
  if (id > 0) {
    auto u = store.GetUser(ctx, id);
    if (!u) {
      if (db::IsNotFound(u.error())) return std::optional<model::User>();
      return base::Fail(u.error());
    }
    return std::optional<model::User>(std::move(*u));
  }
  auto users = TRY(store.ListUsers(ctx));
  const model::User* best = nullptr;
  for (const auto& u : users) {
    if (u.Role != "admin" || u.PasswordHash.empty()) continue;
    if (best == nullptr || u.ID < best->ID) best = &u;
  }
  if (best == nullptr) return std::optional<model::User>();
  TRY(RecordBootstrapAdmin(ctx, store, best->ID));
  return std::optional<model::User>(*best);
}

base::Result<LoginResult> RecoveryLogin::Login(const base::Context& ctx, std::string_view login,
                                               std::string_view password) {
  auto id = BootstrapAdminID(ctx, *store_);
  if (!id) return base::Fail(base::Wrap(id.error(), "recovery: read bootstrap administrator"));
  if (*id == 0) {
    base::DefaultLogger().Warn("auth: recovery sign-in refused",
                               {{"reason", "no bootstrap administrator is recorded"}, {"identifier", login}});
    return base::Fail(ErrUnauthorized);
  }
  identity::ClaimerOf<db::UsersStore> lookup(*store_);
  auto user = ResolveAccount(ctx, lookup, login);
  if (!user) {
    if (base::Is(user.error(), identity::kErrNoSuchAccount)) return base::Fail(ErrUnauthorized);
    return base::Fail(base::Wrap(user.error(), "recovery: user lookup"));
  }
  // Only the recorded account, and only while it is still an administrator.
  if (user->ID != *id || user->Role != "admin") {
    base::DefaultLogger().Debug("auth: recovery sign-in refused",
                                {{"reason", user->ID != *id ? "only the bootstrap administrator may use it"
                                                            : "the bootstrap administrator is no longer an administrator"},
                                 {"identifier", login}});
    return base::Fail(ErrUnauthorized);
  }
  auto r = TRY(local_->Login(ctx, login, password));
  base::DefaultLogger().Warn("auth: recovery sign-in as the bootstrap administrator",
                             {{"user_id", r.User.ID},
                              {"identifier", login},
                              {"note", "password sign-in is off on this server; this account alone may still use it"}});
  return r;
}

base::Status RecoveryLogin::Logout(const base::Context& ctx, std::string_view token) {
  return RevokeSession(ctx, *store_, token);
}

}  // namespace tavmo::auth::local
