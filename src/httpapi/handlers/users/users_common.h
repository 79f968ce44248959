// What the user administration handlers share inside their package: the
// request bodies and a few answer helpers (the bodies and the answers are
// read and written by their records in httpapi/handlers/wire/users.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalogue/model/accounts.h"
#include "httpapi/handlers/users/users.h"
#include "httpapi/handlers/wire/users.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::users {

// The bodies of POST and PATCH /api/admin/users[/{id}].
using createBody = wire::AccountCreateBody;
using changeBody = wire::AccountChangeBody;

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
