#include "httpapi/handlers/users/users_common.h"

#include "catalogue/db/not_found.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "lib/crypto/bcrypt.h"
#include "lib/http/request.h"

namespace tavmo::handlers::users {

std::optional<createBody> readCreateBody(http::ResponseWriter& w, http::Request& r) {
  return wire::ReadAccountCreateBody(w, r);
}

std::optional<changeBody> readChangeBody(http::ResponseWriter& w, http::Request& r) {
  return wire::ReadAccountChangeBody(w, r);
}

void writeDirectoryClaim(http::ResponseWriter& w, const http::Request& r, const DirectoryClaim& claim,
                         std::string_view email) {
  wire::WriteDirectoryClaim(w, r, claim.Name, claim.Label, email);
}

std::string sessionMessage(std::string_view lead) { return kit::SessionMessage(lead); }

bool builtinRole(std::string_view role) { return role == "user" || role == "admin" || role == "viewer"; }

void writeStoreError(http::ResponseWriter& w, const base::Error& err) { kit::WriteErrorText(w, 500, err.message()); }

void writeLoadError(http::ResponseWriter& w, const base::Error& err, std::string_view not_found) {
  if (db::IsNotFound(err)) return kit::WriteErrorText(w, 404, std::string(not_found));
  writeStoreError(w, err);
}

void writeHashError(http::ResponseWriter& w, const base::Error& err) {
  bool refused = base::Is(err, crypto::kErrPasswordTooLong) || base::Is(err, crypto::kErrPasswordNUL);
  kit::WriteErrorText(w, refused ? 400 : 500, err.message());
}

}  // namespace tavmo::handlers::users
