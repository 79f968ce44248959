// PATCH and DELETE /api/admin/users/{id}, and POST
// /api/admin/users/{id}/reset-password.
#include <algorithm>
#include <string>
#include <vector>

#include "access/group/group.h"
#include "access/perm/loader.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/accountrules/accountrules.h"
#include "httpapi/handlers/kit/account_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/surface_prefs.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/users/users.h"
#include "httpapi/handlers/users/users_common.h"
#include "httpapi/handlers/wire/users.h"
#include "signin/audit/audit.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::users {

namespace {

// Whether id is the last administrator; a failed count says no (a change
// is never blocked by it).
bool lastAdminOrUnknown(const base::Context& ctx, db::Store& store, int64_t id) {
  auto last = kit::IsLastAdmin(ctx, store, id);
  return last && *last;
}

// The first session-only act of a change that applies, as its lead phrase;
// "" when none does.
std::string_view sessionAct(const model::User& account, const changeBody& c) {
  bool admin = account.Role == "admin";
  bool roleChanges = c.role && *c.role != account.Role;
  if (roleChanges && *c.role == "admin") return "Promoting an account to administrator";
  if (roleChanges && admin) return "Changing an administrator's role";
  if (c.password && admin) return "Setting an administrator's password";
  if (c.sso_unlink.value_or(false) && admin) return "Removing an administrator's SSO bind";
  if (c.enabled && *c.enabled != account.Enabled && admin) return "Switching an administrator's account on or off";
  return "";
}

// The session of the request to keep when an account's sessions end: the
// caller's own browser session when the caller is that account.
std::string keptSession(const http::Request& r, int64_t account_id) {
  const model::User* caller = auth::UserFrom(r.Context());
  if (caller == nullptr || caller->ID != account_id || auth::TokenFrom(r.Context()) != nullptr) return "";
  std::string token = auth::local::ExtractToken(r);
  return token.empty() ? "" : auth::local::SessionKey(token);
}

// Stores a new password of the account and ends its sessions (but kept)
// and its open protocol sessions; false after answering a failure.
bool storePassword(http::ResponseWriter& w, const base::Context& ctx, db::Store& store, const SignOutFunc& sign_out,
                   int64_t account_id, std::string_view password, std::string_view kept) {
  auto hash = auth::local::HashPassword(password);
  if (!hash) {
    writeHashError(w, hash.error());
    return false;
  }
  if (auto st = store.UpdateUserPassword(ctx, account_id, *hash); !st) {
    writeStoreError(w, st.error());
    return false;
  }
  (void)store.DeleteSessionsForUser(ctx, account_id, kept);
  if (sign_out) sign_out(account_id);
  return true;
}

}  // namespace

void Users::Update(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  if (!kit::PathInt(r, "id")) return kit::WriteErrorText(w, 400, "bad id");
  auto body = readChangeBody(w, r);
  if (!body) return;
  auto found = target(w, r);
  if (!found) return;
  const model::User& account = *found;
  const changeBody& c = *body;

  if (kit::RefuseAdminTarget(w, r, &account, c.role.value_or(""))) return;
  if (kit::RefuseTakeover(w, r, ACL.get(), &account)) return;
  if (std::string_view act = sessionAct(account, c); !act.empty() && !kit::SessionOnly(w, r, sessionMessage(act))) return;
  bool roleChanges = c.role && *c.role != account.Role;
  if (c.role) {
    if (!builtinRole(*c.role)) return kit::WriteErrorText(w, 400, "invalid role: " + *c.role);
    if (*c.role != "admin") {
      if (lastAdminOrUnknown(ctx, *Store, account.ID)) return kit::WriteErrorText(w, 409, "cannot demote the last admin");
      if (account.AdminByGroup && roleChanges) {
        return kit::WriteErrorText(w, 409,
                              "this person is an administrator through a group; take them out of the group (or its "
                              "LDAP / SSO group) instead");
      }
    }
  }
  bool moves = c.provider_id && (!account.ProviderID || *account.ProviderID != *c.provider_id);
  if (roleChanges && !moves) {
    std::string role = *c.role;
    if (kit::RefuseGain(w, r, ACL.get(), &account, [role](perm::Input& in) {
          in.Role = role;
          in.CustomRoleID = 0;
        })) {
      return;
    }
  }
  if (c.password) {
    if (auto p = accountrules::PasswordProblem(*c.password)) return p->Write(w, r);
  }
  std::optional<std::string> email;
  if (c.email) {
    email = base::ToLower(base::TrimSpace(*c.email));
    if (*email == account.Email) {
      email.reset();
    } else if (auto p = accountrules::EmailProblem(ctx, *Store, *email, account.ID)) {
      return p->Write(w, r);
    } else if (DirectoryFor) {
      DirectoryClaim claim = DirectoryFor(*email, account.ProviderID.value_or(0));
      if (claim.Found) return writeDirectoryClaim(w, r, claim, *email);
    }
  }
  if (c.quota_bytes && *c.quota_bytes < 0) {
    return wire::WriteNegativeQuota(w);
  }
  if (c.enabled && !*c.enabled && lastAdminOrUnknown(ctx, *Store, account.ID)) {
    return kit::WriteErrorText(w, 409, "cannot disable the last admin");
  }
  if (c.provider_id) {
    if (kit::ConfinedScope(ctx)) return kit::WriteErrorText(w, 403, "only the supertenant may move a user between tenants");
    int64_t tenant = *c.provider_id;
    if (!Store->GetProvider(ctx, tenant)) return kit::WriteErrorText(w, 400, "unknown provider_id");
    if (moves) {
      // What the account would hold in its new tenant: only the groups of
      // no tenant or of that one stay, and they decide what a group lends.
      std::optional<std::string> ownLevel;
      if (account.AdminByGroup) {
        auto saved = Store->GetUserGroupLevel(ctx, account.ID);
        if (!saved) return writeStoreError(w, saved.error());
        ownLevel = *saved;
      }
      std::optional<std::string> newRole = roleChanges ? c.role : std::nullopt;
      auto preview = [&](perm::Input& in) {
        in.ProviderID = tenant;
        std::erase_if(in.Groups, [&](const model::Group& g) { return g.ProviderID && *g.ProviderID != tenant; });
        bool groupAdmin = std::any_of(in.Groups.begin(), in.Groups.end(), [](const model::Group& g) { return g.GivesAdmin; });
        if (groupAdmin) {
          in.Role = "admin";
        } else if (account.AdminByGroup) {
          in.Role = ownLevel && !ownLevel->empty() ? *ownLevel : "user";
        }
        if (newRole) {
          in.Role = *newRole;
          in.CustomRoleID = 0;
        }
      };
      if (kit::RefuseGain(w, r, ACL.get(), &account, preview)) return;
    }
    if (auto st = Store->SetUserProvider(ctx, account.ID, tenant, ""); !st) return writeStoreError(w, st.error());
    if (auto st = group::SyncLevels(ctx, *Store, {account.ID}); !st) return writeStoreError(w, st.error());
    perm::InvalidateFor(ctx, {account.ID});
  }
  if (c.sso_unlink.value_or(false)) {
    auto removed = Store->ClearUserOIDCIdentity(ctx, account.ID);
    if (!removed) return writeStoreError(w, removed.error());
    wire::AuditFlag(ctx, "sso_unlinked", *removed);
  }
  if (c.password && !storePassword(w, ctx, *Store, SignOut, account.ID, *c.password, keptSession(r, account.ID))) {
    return;
  }
  if (email) {
    if (auto st = Store->UpdateUserEmail(ctx, account.ID, *email); !st) {
      if (accountrules::IsUniqueViolation(st.error())) return accountrules::EmailTaken(*email).Write(w, r);
      return writeStoreError(w, st.error());
    }
  }
  if (c.quota_bytes) {
    if (auto st = Store->SetUserQuota(ctx, account.ID, *c.quota_bytes); !st) return writeStoreError(w, st.error());
  }
  if (c.display_name) {
    if (auto st = Store->UpdateUserDisplayName(ctx, account.ID, base::TrimSpace(*c.display_name)); !st) {
      return writeStoreError(w, st.error());
    }
  }
  if (c.role) {
    if (auto st = Store->UpdateUserRole(ctx, account.ID, *c.role); !st) return writeStoreError(w, st.error());
    if (roleChanges) {
      if (auto st = Store->SetUserCustomRole(ctx, account.ID, 0); !st) return writeStoreError(w, st.error());
      perm::InvalidateFor(ctx, {account.ID});
      if (auto st = Store->DeleteUserGroupLevel(ctx, account.ID); !st) return writeStoreError(w, st.error());
    }
    if (auto st = group::SyncLevels(ctx, *Store, {account.ID}); !st) return writeStoreError(w, st.error());
    perm::InvalidateFor(ctx, {account.ID});
  }
  if (c.enabled) {
    if (auto st = Store->SetUserEnabled(ctx, account.ID, *c.enabled); !st) return writeStoreError(w, st.error());
  }
  if (c.locale || c.timezone) {
    auto fresh = Store->GetUser(ctx, account.ID);
    if (!fresh) return writeLoadError(w, fresh.error(), "not found");
    std::string locale = c.locale ? *c.locale : fresh->Locale;
    std::string timezone = c.timezone ? *c.timezone : fresh->Timezone;
    if (auto st = Store->UpdateUserLocale(ctx, account.ID, locale, timezone); !st) return writeStoreError(w, st.error());
    if (c.locale) kit::SyncSurfaceLocales(ctx, Store.get(), account.ID, *c.locale);
  }
  wire::WriteOK(w);
}

void Users::Delete(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto found = target(w, r);
  if (!found) return;
  const model::User& account = *found;
  if (kit::RefuseAdminTarget(w, r, &account, "")) return;
  if (kit::RefuseTakeover(w, r, ACL.get(), &account)) return;
  if (account.Role == "admin") {
    if (!kit::SessionOnly(w, r, sessionMessage("Deleting an administrator"))) return;
    auto last = kit::IsLastAdmin(ctx, *Store, account.ID);
    if (!last) return writeStoreError(w, last.error());
    if (*last) return kit::WriteErrorText(w, 409, "cannot delete the last admin");
  }
  auto closed = Store->DeleteUserWithLinks(ctx, account.ID);
  if (!closed) return writeStoreError(w, closed.error());
  if (SignOut) SignOut(account.ID);
  audit::SetAuditTarget(ctx, "", account.Email);
  wire::AuditCount(ctx, "links_closed", *closed);
  wire::WriteOK(w);
}

void UsersAdmin::ResetPassword(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  if (!kit::OwnsUser(w, r, Store.get(), *id, "user")) return;
  auto account = Store->GetUser(ctx, *id);
  if (!account) return writeLoadError(w, account.error(), "user not found");
  if (account->Role == "admin" && !kit::SessionOnly(w, r, sessionMessage("Resetting an administrator's password"))) return;
  if (kit::RefuseAdminTarget(w, r, &*account, "")) return;
  if (kit::RefuseTakeover(w, r, ACL.get(), &*account)) return;
  auto password = kit::GenerateRandomPassword(16);
  if (!password) return kit::WriteErrorText(w, 500, password.error().message());
  // Every session of the account ends, the caller's own too when it reset
  // its own password.
  if (!storePassword(w, ctx, *Store, SignOut, account->ID, *password, "")) return;
  wire::WriteNewPassword(w, *password);
}

}  // namespace tavmo::handlers::users
