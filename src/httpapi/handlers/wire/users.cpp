// The JSON forms of the user administration family's records: bodies
// decoded on their field tables, answers written as text by lib/json's
// writer (the account record by the model's field table), byte for byte
// what the JSON tree wrote.
#include "httpapi/handlers/wire/users.h"

#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "catalogue/model/json.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/json_text.h"
#include "httpapi/handlers/kit/lang.h"
#include "lib/http/request.h"
#include "lib/json/fields.h"
#include "lib/json/text_replace.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::wire {

namespace {

constexpr auto kAccountCreateFields = json::Fields(
    json::F("email", &AccountCreateBody::email), json::F("password", &AccountCreateBody::password),
    json::F("display_name", &AccountCreateBody::display_name), json::F("role", &AccountCreateBody::role),
    json::F("locale", &AccountCreateBody::locale), json::F("timezone", &AccountCreateBody::timezone),
    json::F("provider_id", &AccountCreateBody::provider_id), json::F("username", &AccountCreateBody::username),
    json::F("send_invite", &AccountCreateBody::send_invite),
    json::F("allow_directory_email", &AccountCreateBody::allow_directory_email));

constexpr auto kAccountChangeFields = json::Fields(
    json::F("password", &AccountChangeBody::password), json::F("display_name", &AccountChangeBody::display_name),
    json::F("role", &AccountChangeBody::role), json::F("locale", &AccountChangeBody::locale),
    json::F("timezone", &AccountChangeBody::timezone), json::F("provider_id", &AccountChangeBody::provider_id),
    json::F("enabled", &AccountChangeBody::enabled), json::F("sso_unlink", &AccountChangeBody::sso_unlink),
    json::F("email", &AccountChangeBody::email), json::F("quota_bytes", &AccountChangeBody::quota_bytes));

template <class T, class Table>
std::optional<T> accountBodyAs(http::ResponseWriter& w, http::Request& r, const Table& table, bool strict) {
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

// The record as compact JSON text (the model's field table); through the
// tree when a text is not UTF-8, whose faulty bytes the answers replace.
void accountText(std::string& out, const model::User& u) {
  const size_t from = out.size();
  if (model::AppendJSON(out, u)) return;
  out.resize(from);
  nlohmann::ordered_json j;
  model::to_json(j, u);
  out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<AccountCreateBody> ReadAccountCreateBody(http::ResponseWriter& w, http::Request& r) {
  return accountBodyAs<AccountCreateBody>(w, r, kAccountCreateFields, false);
}

std::optional<AccountChangeBody> ReadAccountChangeBody(http::ResponseWriter& w, http::Request& r) {
  return accountBodyAs<AccountChangeBody>(w, r, kAccountChangeFields, true);
}

void WriteAccount(http::ResponseWriter& w, const model::User& u) {
  std::string out;
  accountText(out, u);
  kit::WriteJSONText(w, 200, std::move(out));
}

void WriteAccountList(http::ResponseWriter& w, const std::vector<const model::User*>& accounts) {
  std::string out = "[";
  for (const model::User* u : accounts) {
    if (out.size() > 1) out += ',';
    accountText(out, *u);
  }
  out += ']';
  kit::WriteJSONText(w, 200, std::move(out));
}

void WriteAccountCreated(http::ResponseWriter& w, const model::User& u, const std::optional<AccountInvite>& invite) {
  std::string out;
  accountText(out, u);
  if (invite) {
    out.pop_back();  // the record's closing brace
    out += ",\"invite\":{\"emailed\":";
    out += invite->emailed ? "true" : "false";
    if (!invite->emailed) {
      out += ",\"temp_password\":";
      json::AppendStringReplacing(out, invite->tempPassword);
    }
    out += "}}";
  }
  kit::WriteJSONText(w, 200, std::move(out));
}

void WriteOK(http::ResponseWriter& w) { kit::WriteJSONText(w, 200, R"({"ok":true})"); }

void WriteNewPassword(http::ResponseWriter& w, std::string_view password) {
  std::string out = "{\"ok\":true,\"new_password\":";
  json::AppendStringReplacing(out, password);
  out += ",\"warning\":\"this password is shown ONCE - copy it now\"}";
  kit::WriteJSONText(w, 200, std::move(out));
}

void WriteNameSuggestion(http::ResponseWriter& w, std::string_view username, std::string_view name) {
  std::string out = "{\"username\":";
  json::AppendStringReplacing(out, username);
  out += ",\"name\":";
  json::AppendStringReplacing(out, name);
  out += '}';
  kit::WriteJSONText(w, 200, std::move(out));
}

void WriteNegativeQuota(http::ResponseWriter& w) {
  kit::WriteJSONText(w, 400, R"({"error":"quota_bytes must be >= 0","field":"quota_bytes"})");
}

void WriteDirectoryClaim(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                         std::string_view label, std::string_view email) {
  std::string lang = srvtext::Pick({kit::UserLang(&r)});
  kit::WriteJSON(w, 409,
                 nlohmann::ordered_json{{"error", "directory_email"},
                                        {"directory", std::string(name)},
                                        {"label", std::string(label)},
                                        {"message", srvtext::Text(lang, "server.account.directory_email",
                                                                  {{"email", std::string(email)},
                                                                   {"directory", std::string(label)}})}});
}

base::Result<kit::DrawnMail> DrawAccountMail(kit::MailDrawer& drawer, const base::Context& ctx, std::string_view lang,
                                             int64_t tenant, const model::User& account, std::string_view password,
                                             std::string_view link) {
  nlohmann::json data{{"account", {{"email", account.Email}, {"password", std::string(password)}}},
                      {"link", {{"url", std::string(link)}}}};
  return drawer.Draw(ctx, "mail.account", lang, tenant, data);
}

void AuditFlag(const base::Context& ctx, std::string_view key, bool v) { audit::AddAuditDetail(ctx, key, v); }

void AuditCount(const base::Context& ctx, std::string_view key, int64_t n) { audit::AddAuditDetail(ctx, key, n); }

}  // namespace tavmo::handlers::wire
