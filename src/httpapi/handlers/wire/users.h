// The records the user administration handlers (httpapi/handlers/users)
// read and answer, and their JSON forms: the bodies of POST and PUT
// /api/admin/users[/{id}] are decoded, every answer encoded, in users.cpp,
// so the family's own units never parse the JSON library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/accounts.h"
#include "httpapi/handlers/kit/mail.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::wire {

// The body of POST /api/admin/users.
struct AccountCreateBody {
  std::string email;
  std::string password;  // ignored with send_invite
  std::string display_name;
  std::string role;  // "user" when empty
  std::string locale;
  std::string timezone;
  std::optional<int64_t> provider_id;
  std::string username;  // derived from the address when blank
  bool send_invite = false;
  bool allow_directory_email = false;
};

// The body of PATCH /api/admin/users/{id}: a member present (even empty)
// is a change; an absent or null one leaves that property alone.
struct AccountChangeBody {
  std::optional<std::string> password;
  std::optional<std::string> display_name;
  std::optional<std::string> role;
  std::optional<std::string> locale;
  std::optional<std::string> timezone;
  std::optional<int64_t> provider_id;
  std::optional<bool> enabled;
  std::optional<bool> sso_unlink;
  std::optional<std::string> email;
  std::optional<int64_t> quota_bytes;
};

// The body (a JSON object of at most 64 KiB whose members have their
// types); nullopt after answering 400 {"error": "bad json"} (413 past the
// cap). A change body naming a member it does not read answers
// kit::WriteUnreadField.
std::optional<AccountCreateBody> ReadAccountCreateBody(http::ResponseWriter& w, http::Request& r);
std::optional<AccountChangeBody> ReadAccountChangeBody(http::ResponseWriter& w, http::Request& r);

// The account answer: the account's record without its secrets.
void WriteAccount(http::ResponseWriter& w, const model::User& u);
// [the accounts' records].
void WriteAccountList(http::ResponseWriter& w, const std::vector<const model::User*>& accounts);
// What an invitation did: mailed, or the password to hand on (the answer
// carries it only when no mail did).
struct AccountInvite {
  bool emailed = false;
  std::string tempPassword;
};
// The new account's record, then "invite": {"emailed"[, "temp_password"]}
// when it was invited.
void WriteAccountCreated(http::ResponseWriter& w, const model::User& u, const std::optional<AccountInvite>& invite);
// {"ok": true}.
void WriteOK(http::ResponseWriter& w);
// {"ok": true, "new_password", "warning"}: a password shown once.
void WriteNewPassword(http::ResponseWriter& w, std::string_view password);
// {"username", "name"}: what a new account of an address would be called.
void WriteNameSuggestion(http::ResponseWriter& w, std::string_view username, std::string_view name);
// 400 {"error": "quota_bytes must be >= 0", "field": "quota_bytes"}.
void WriteNegativeQuota(http::ResponseWriter& w);
// 409 {"error": "directory_email", "directory", "label", "message"}: the
// address belongs to the people of the directory named name (shown as
// label), whose sign-in would meet this account.
void WriteDirectoryClaim(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                         std::string_view label, std::string_view email);

// The invitation mail of a new account ("mail.account": its address, the
// password and the link to sign in at).
base::Result<kit::DrawnMail> DrawAccountMail(kit::MailDrawer& drawer, const base::Context& ctx, std::string_view lang,
                                             int64_t tenant, const model::User& account, std::string_view password,
                                             std::string_view link);

// Audit details of a yes or no and of a number.
void AuditFlag(const base::Context& ctx, std::string_view key, bool v);
void AuditCount(const base::Context& ctx, std::string_view key, int64_t n);

}  // namespace tavmo::handlers::wire
