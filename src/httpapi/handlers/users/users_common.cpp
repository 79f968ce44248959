#include "httpapi/handlers/users/users_common.h"

#include "catalogue/db/not_found.h"
#include "catalogue/model/json.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "lib/crypto/bcrypt.h"
#include "lib/http/request.h"
#include "lib/json/fields.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/lang.h"

namespace tavmo::handlers::users {

namespace {

constexpr auto kCreateFields = json::Fields(
    json::F("email", &createBody::email), json::F("password", &createBody::password),
    json::F("display_name", &createBody::display_name), json::F("role", &createBody::role),
    json::F("locale", &createBody::locale), json::F("timezone", &createBody::timezone),
    json::F("provider_id", &createBody::provider_id), json::F("username", &createBody::username),
    json::F("send_invite", &createBody::send_invite),
    json::F("allow_directory_email", &createBody::allow_directory_email));

constexpr auto kChangeFields = json::Fields(
    json::F("password", &changeBody::password), json::F("display_name", &changeBody::display_name),
    json::F("role", &changeBody::role), json::F("locale", &changeBody::locale),
    json::F("timezone", &changeBody::timezone), json::F("provider_id", &changeBody::provider_id),
    json::F("enabled", &changeBody::enabled), json::F("sso_unlink", &changeBody::sso_unlink),
    json::F("email", &changeBody::email), json::F("quota_bytes", &changeBody::quota_bytes));

template <class T, class Table>
std::optional<T> readBodyAs(http::ResponseWriter& w, http::Request& r, const Table& table, bool strict) {
  auto text = http::ReadBody(r, 64 << 10);
  if (text) {
    auto doc = json::Parse(*text);
    if (doc && doc->is_object()) {
      if (std::string unread = json::UnreadMember(*doc, table); strict && !unread.empty()) {
        kit::WriteUnreadField(w, unread);
        return std::nullopt;
      }
      T out;
      try {
        json::FromJSON(*doc, out, table);
        return out;
      } catch (const std::exception&) {
        // A member of the wrong type: answered below.
      }
    }
  }
  kit::WriteBadJSON(w, r);
  return std::nullopt;
}

}  // namespace

std::optional<createBody> readCreateBody(http::ResponseWriter& w, http::Request& r) {
  return readBodyAs<createBody>(w, r, kCreateFields, false);
}

std::optional<changeBody> readChangeBody(http::ResponseWriter& w, http::Request& r) {
  return readBodyAs<changeBody>(w, r, kChangeFields, true);
}

void writeDirectoryClaim(http::ResponseWriter& w, const http::Request& r, const DirectoryClaim& claim,
                         std::string_view email) {
  std::string lang = srvtext::Pick({kit::UserLang(&r)});
  kit::WriteJSON(w, 409,
                 nlohmann::ordered_json{{"error", "directory_email"},
                                        {"directory", claim.Name},
                                        {"label", claim.Label},
                                        {"message", srvtext::Text(lang, "server.account.directory_email",
                                                                  {{"email", std::string(email)}, {"directory", claim.Label}})}});
}

std::string sessionMessage(std::string_view lead) { return kit::SessionMessage(lead); }

bool builtinRole(std::string_view role) { return role == "user" || role == "admin" || role == "viewer"; }

nlohmann::ordered_json accountJSON(const model::User& u) {
  nlohmann::ordered_json j;
  model::to_json(j, u);
  return j;
}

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
