// What the user administration handlers share inside their package: the
// request bodies, the account answer and a few answer helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "catalogue/model/accounts.h"
#include "httpapi/handlers/users/users.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::users {

// The body of POST /api/admin/users.
struct createBody {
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
struct changeBody {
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

// The body as T (a JSON object of at most 64 KiB whose members have their
// types); nullopt after answering 400 {"error": "bad json"}. A change body
// naming a member it does not read answers kit::WriteUnreadField.
std::optional<createBody> readCreateBody(http::ResponseWriter& w, http::Request& r);
std::optional<changeBody> readChangeBody(http::ResponseWriter& w, http::Request& r);

// 409 {"error": "directory_email", "directory", "label", "message"}: the
// address belongs to the people of a directory, whose sign-in would meet
// this account.
void writeDirectoryClaim(http::ResponseWriter& w, const http::Request& r, const DirectoryClaim& claim,
                         std::string_view email);

// kit::SessionMessage.
std::string sessionMessage(std::string_view lead);
// "user", "admin" and "viewer".
bool builtinRole(std::string_view role);
// The account answer: the account's record without its secrets.
nlohmann::ordered_json accountJSON(const model::User& u);
// 500 {"error": the store error's text}.
// A failed load of an account: 404 with not_found when the store has no
// such row, else 500 with the store's text (a broken store is not a
// missing account).
void writeLoadError(http::ResponseWriter& w, const base::Error& err, std::string_view not_found);

void writeStoreError(http::ResponseWriter& w, const base::Error& err);
// The refusal of a password bcrypt cannot take (over 72 bytes, or with a
// NUL byte) as 400, any other hashing failure as 500.
void writeHashError(http::ResponseWriter& w, const base::Error& err);

}  // namespace tavmo::handlers::users
