// POST /api/admin/users: a new account, optionally invited by mail.
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/identity/identity.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/accountrules/accountrules.h"
#include "httpapi/handlers/kit/account_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/users/users.h"
#include "httpapi/handlers/users/users_common.h"
#include "httpapi/handlers/wire/users.h"
#include "signin/audit/audit.h"
#include "signin/auth/drivers/local/local.h"

namespace tavmo::handlers::users {

namespace {

// The tenant a new account is homed in (0: where the store puts it), or
// nullopt after the refusal.
std::optional<int64_t> homeTenant(http::ResponseWriter& w, const http::Request& r, db::Store& store,
                                  const std::optional<int64_t>& asked) {
  int64_t tenant = asked.value_or(0);
  if (auto scope = kit::ConfinedScope(r.Context())) {
    if (asked && *asked != scope->ProviderID) {
      kit::WriteErrorText(w, 403, "cannot assign a user to another tenant");
      return std::nullopt;
    }
    tenant = scope->ProviderID;
  }
  if (tenant != 0 && !store.GetProvider(r.Context(), tenant)) {
    kit::WriteErrorText(w, 400, "unknown provider_id");
    return std::nullopt;
  }
  return tenant;
}

}  // namespace

void Users::Create(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto body = readCreateBody(w, r);
  if (!body) return;

  std::string email = base::ToLower(base::TrimSpace(body->email));
  if (auto p = accountrules::EmailProblem(ctx, *Store, email, std::nullopt)) return p->Write(w, r);
  std::string username;
  if (!base::TrimSpace(body->username).empty()) {
    username = identity::Normalize(body->username);
    if (auto p = accountrules::UsernameProblem(ctx, *Store, username, std::nullopt)) return p->Write(w, r);
  }
  std::string role = body->role.empty() ? "user" : body->role;
  if (!builtinRole(role)) return kit::WriteErrorText(w, 400, "invalid role: " + body->role);
  if (role == "admin" && !kit::SessionOnly(w, r, sessionMessage("Creating an administrator"))) return;
  if (kit::RefuseAdminTarget(w, r, nullptr, role)) return;
  if (kit::RefuseGain(w, r, ACL.get(), nullptr, [role](perm::Input& in) { in.Role = role; })) return;
  std::string locale = body->locale.empty() ? "en" : body->locale;
  std::string timezone(base::TrimSpace(body->timezone));

  auto tenant = homeTenant(w, r, *Store, body->provider_id);
  if (!tenant) return;
  if (!body->allow_directory_email && DirectoryFor) {
    if (DirectoryClaim claim = DirectoryFor(email, *tenant); claim.Found) return writeDirectoryClaim(w, r, claim, email);
  }

  std::string password = body->send_invite ? std::string() : body->password;
  if (!body->send_invite && !password.empty()) {
    if (auto p = accountrules::PasswordProblem(password)) return p->Write(w, r);
  }
  if (body->send_invite) {
    auto made = kit::GenerateRandomPassword(16);
    if (!made) return kit::WriteErrorText(w, 500, made.error().message());
    password = std::move(*made);
  }
  std::string hash;
  if (!password.empty()) {
    auto h = auth::local::HashPassword(password);
    if (!h) return writeHashError(w, h.error());
    hash = std::move(*h);
  }

  auto created = Store->CreateUser(ctx, email, hash, role, locale, timezone);
  if (!created) {
    if (accountrules::IsUniqueViolation(created.error())) return accountrules::EmailTaken(email).Write(w, r);
    return writeStoreError(w, created.error());
  }
  model::User account = std::move(*created);
  if (*tenant != 0) {
    if (auto st = Store->SetUserProvider(ctx, account.ID, *tenant, ""); !st) {
      if (auto undone = Store->DeleteUser(ctx, account.ID); !undone) {
        return kit::WriteErrorText(w, 500,
                              "could not home the user in its tenant (" + st.error().message() +
                                  ") and could not remove the half-created account (" + undone.error().message() +
                                  "); user id " + std::to_string(account.ID) +
                                  " is in the supertenant and must be fixed by hand");
      }
      return writeStoreError(w, st.error());
    }
    account.ProviderID = *tenant;
  }
  if (std::string name(base::TrimSpace(body->display_name)); !name.empty()) {
    if (Store->UpdateUserDisplayName(ctx, account.ID, name)) account.DisplayName = name;
  }
  if (!username.empty() && username != account.Username) {
    if (Store->SetUserUsername(ctx, account.ID, username)) account.Username = username;
  }
  audit::SetAuditTarget(ctx, std::to_string(account.ID), account.Email);

  std::optional<wire::AccountInvite> invited;
  if (body->send_invite) {
    bool emailed = invite(r, account, password);
    // The password goes into this answer only when no mail carries it.
    invited = wire::AccountInvite{emailed, emailed ? std::string() : std::string(password)};
    wire::AuditFlag(ctx, "invited", true);
    wire::AuditFlag(ctx, "emailed", emailed);
  }
  wire::WriteAccountCreated(w, account, invited);
}

bool Users::invite(const http::Request& r, const model::User& account, std::string_view password) const {
  if (!Mail) return false;
  const base::Context& ctx = r.Context();
  std::string lang = srvtext::Pick({account.Locale});
  std::string link = (Tenants ? Tenants->FromRequest(r) : std::string()) + "/admin/";
  auto drawer = Drawer ? Drawer : kit::NewBuiltinMail();
  auto mail = wire::DrawAccountMail(*drawer, ctx, lang, account.ProviderID.value_or(0), account, password, link);
  base::Status sent = base::Ok();
  if (mail) {
    sent = Mail->Send(ctx, account.Email, mail->Subject, mail->Text, mail->HTML);
  } else {
    sent = base::Fail(mail.error());
  }
  if (!sent) {
    base::DefaultLogger().Warn("users: the invitation mail was not sent",
                               {{"user_id", account.ID}, {"err", sent.error()}});
  }
  return static_cast<bool>(sent);
}

}  // namespace tavmo::handlers::users
