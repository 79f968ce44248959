// GET /api/auth/me, PATCH /api/auth/profile, POST /api/auth/password.
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/user.h"
#include "base/strings.h"
#include "httpapi/handlers/accountrules/accountrules.h"
#include "httpapi/handlers/authapi/auth_common.h"
#include "httpapi/handlers/kit/surface_prefs.h"
#include "catalogue/identity/identity.h"
#include "lib/crypto/bcrypt.h"
#include "lib/json/text.h"
#include "catalogue/model/json.h"
#include "access/perm/catalogue.h"
#include "catalogue/db/store.h"

namespace tavmo::handlers::authapi {

namespace {

// An avatar or logo: a small data address of an image, or a link.
std::optional<std::string> validateImageRef(std::string_view field, std::string_view v, size_t data_limit) {
  if (v.empty()) return std::nullopt;
  if (v.starts_with("data:")) {
    if (!v.starts_with("data:image/")) return fmt::format("{} must be an image data URI", field);
    if (v.size() > data_limit) return fmt::format("{} data URI exceeds {} KB", field, data_limit / 1024);
    return std::nullopt;
  }
  if (!v.starts_with("http://") && !v.starts_with("https://") && !v.starts_with("/"))
    return fmt::format("{} must be an http(s) URL, a path or an image data URI", field);
  if (v.size() > 2048) return fmt::format("{} is longer than 2048 characters", field);
  return std::nullopt;
}

nlohmann::ordered_json keysOf(const perm::Set& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& k : s.Strings()) out.push_back(std::move(k));
  return out;
}

nlohmann::ordered_json settingsJSON(const model::PermRuleSettings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (s.ShareLinkMaxDays) j["share_link_max_days"] = *s.ShareLinkMaxDays;
  if (s.ShareLinkPasswordRequired) j["share_link_password_required"] = true;
  if (!s.BlockedExtensions.empty()) j["blocked_extensions"] = s.BlockedExtensions;
  if (s.MaxUploadBytes) j["max_upload_bytes"] = *s.MaxUploadBytes;
  if (s.Require2FA) j["require_2fa"] = true;
  if (!s.Apps.empty()) j["apps"] = s.Apps;
  return j;
}

bool twoFactorRequired(const model::User& u, const perm::Result& p) {
  return p.Settings.Require2FA && !u.TOTPEnabled && u.OIDCSubject.empty() && u.Role != "admin";
}

}  // namespace

const model::User* signedIn(http::ResponseWriter& w, const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr) writeError(w, 401, "unauthenticated");
  return u;
}

namespace {

// GET /api/auth/me's answer as a tree.
nlohmann::ordered_json meTree(const model::User& u, const perm::Result* p, const std::string& realm,
                              bool first_run_password) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  model::to_json(body["user"], u);
  if (p != nullptr) {
    body["permissions"] = keysOf(p->Allowed);
    body["permissions_in_folders"] = keysOf(p->AllowedInFolders());
    body["permissions_by_folder"] = keysOf(p->VariesByFolder());
    body["permission_settings"] = settingsJSON(p->Settings);
    body["two_factor_required"] = twoFactorRequired(u, *p);
  }
  if (!realm.empty()) body["realm"] = realm;
  if (first_run_password) body["first_run_password"] = true;
  return body;
}

// The catalogue's keys, each already written as a JSON string (the
// catalogue is fixed for the life of the process).
const std::vector<std::string>& meQuotedKeys() {
  static const std::vector<std::string> quoted = [] {
    std::vector<std::string> keys;
    for (const auto& row : perm::catalogueRows()) {
      std::string q;
      // Catalogue keys are plain ASCII.
      (void)json::AppendString(q, row.Key);
      keys.push_back(std::move(q));
    }
    return keys;
  }();
  return quoted;
}

void meAppendKeys(std::string& out, const perm::Set& s) {
  out += '[';
  const auto& keys = meQuotedKeys();
  bool first = true;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!s.HasBit(static_cast<int>(i))) continue;
    if (!first) out += ',';
    first = false;
    out += keys[i];
  }
  out += ']';
}

// The same answer written straight as text, byte for byte the tree's
// dump; false when an account field is not valid UTF-8.
bool meAppend(std::string& out, const model::User& u, const perm::Result* p, const std::string& realm,
              bool first_run_password) {
  out += "{\"user\":";
  if (!model::AppendJSON(out, u)) return false;
  if (p != nullptr) {
    out += ",\"permissions\":";
    meAppendKeys(out, p->Allowed);
    out += ",\"permissions_in_folders\":";
    meAppendKeys(out, p->AllowedInFolders());
    out += ",\"permissions_by_folder\":";
    meAppendKeys(out, p->VariesByFolder());
    const model::PermRuleSettings& st = p->Settings;
    out += ",\"permission_settings\":{";
    // Keys are ASCII: only values can fail.
    auto member = [&out](std::string_view key, const auto& v) {
      json::AppendKey(out, key);
      return json::AppendValue(out, v);
    };
    if (st.ShareLinkMaxDays) member("share_link_max_days", *st.ShareLinkMaxDays);
    if (st.ShareLinkPasswordRequired) member("share_link_password_required", true);
    if (!st.BlockedExtensions.empty() && !member("blocked_extensions", st.BlockedExtensions)) return false;
    if (st.MaxUploadBytes) member("max_upload_bytes", *st.MaxUploadBytes);
    if (st.Require2FA) member("require_2fa", true);
    if (!st.Apps.empty() && !member("apps", st.Apps)) return false;
    out += "},\"two_factor_required\":";
    json::AppendValue(out, twoFactorRequired(u, *p));
  }
  if (!realm.empty() && !(json::AppendKey(out, "realm") && json::AppendString(out, realm))) return false;
  if (first_run_password) out += ",\"first_run_password\":true";
  out += '}';
  return true;
}

}  // namespace

void AuthSelf::Me(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = signedIn(w, r);
  if (u == nullptr) return;
  std::shared_ptr<const perm::Result> perms;
  if (ACL) {
    if (auto res = ACL(r.Context(), *u); res && *res) perms = std::move(*res);
  }
  std::string realm = callerRealm(r, Store.get());
  // Only the first administrator can hold the generated password.
  bool firstRun = u->Role == "admin" && FirstRun && FirstRun->InUse(r.Context(), *Store, *u);
  std::string text;
  text.reserve(1024);
  // Not valid UTF-8: the tree's dump fails on it as it always has.
  if (!meAppend(text, *u, perms.get(), realm, firstRun)) text = meTree(*u, perms.get(), realm, firstRun).dump();
  text += '\n';
  writeJSONText(w, 200, text);
}

void AuthSelf::UpdateProfile(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = signedIn(w, r);
  if (u == nullptr) return;
  nlohmann::json doc;
  if (!readFormOrRefuse(w, r, doc)) return;
  bool ok = doc.is_object();
  auto email = optionalString(doc, "email", ok);
  auto username = optionalString(doc, "username", ok);
  auto display = optionalString(doc, "display_name", ok);
  auto locale = optionalString(doc, "locale", ok);
  auto tz = optionalString(doc, "timezone", ok);
  auto avatar = optionalString(doc, "avatar_url", ok);
  if (!ok) {
    writeError(w, 400, "bad json");
    return;
  }
  const base::Context& ctx = r.Context();
  db::Store& store = *Store;

  std::optional<std::string> newEmail;
  if (email) {
    std::string e = identity::Normalize(*email);
    if (!e.empty() || !u->Email.empty()) {
      if (auto p = accountrules::EmailProblem(ctx, store, e, u->ID)) return p->Write(w, r);
      if (e != u->Email) newEmail = e;
    }
  }
  std::optional<std::string> newName;
  if (username) {
    std::string n = identity::Normalize(*username);
    if (n != u->Username) {
      if (auto p = accountrules::UsernameProblem(ctx, store, n, u->ID)) return p->Write(w, r);
      newName = n;
    }
  }
  if (newEmail) {
    if (auto st = store.UpdateUserEmail(ctx, u->ID, *newEmail); !st) {
      if (accountrules::IsUniqueViolation(st.error())) return accountrules::EmailTaken(*newEmail).Write(w, r);
      return writeError(w, 500, st.error().message());
    }
  }
  if (newName) {
    if (auto st = store.SetUserUsername(ctx, u->ID, *newName); !st) {
      if (accountrules::IsUniqueViolation(st.error())) return accountrules::UsernameTaken(*newName).Write(w, r);
      return writeError(w, 500, st.error().message());
    }
  }
  if (display) (void)store.UpdateUserDisplayName(ctx, u->ID, base::TrimSpace(*display));
  if (avatar) {
    std::string a(base::TrimSpace(*avatar));
    if (auto bad = validateImageRef("avatar_url", a, 49152)) return writeError(w, 400, *bad);
    if (auto st = store.UpdateUserAvatar(ctx, u->ID, a); !st) return writeError(w, 500, st.error().message());
  }
  if (locale || tz) {
    (void)store.UpdateUserLocale(ctx, u->ID, locale ? *locale : u->Locale, tz ? *tz : u->Timezone);
    if (locale) kit::SyncSurfaceLocales(ctx, &store, u->ID, *locale);
  }
  auto fresh = store.GetUser(ctx, u->ID);
  if (!fresh) return writeJSON(w, 200, nlohmann::ordered_json(nullptr));
  nlohmann::ordered_json out;
  model::to_json(out, *fresh);
  writeJSON(w, 200, out);
}

void AuthSelf::ChangePassword(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = signedIn(w, r);
  if (u == nullptr) return;
  nlohmann::json doc;
  if (!readFormOrRefuse(w, r, doc)) return;
  std::string oldPw, current, newPw;
  if (!doc.is_object() ||
      !stringFields(doc, {{"old_password", &oldPw}, {"current_password", &current}, {"new_password", &newPw}})) {
    return writeError(w, 400, "bad json");
  }
  if (auto p = accountrules::PasswordProblem(newPw)) return p->Write(w, r);
  if (oldPw.empty()) oldPw = current;
  auto fresh = Store->GetUser(r.Context(), u->ID);
  if (!fresh) return writeError(w, 500, fresh.error().message());
  if (fresh->PasswordHash.empty() || !crypto::BcryptVerify(fresh->PasswordHash, oldPw)) {
    if (fresh->PasswordHash.empty()) crypto::BcryptVerifyDummy(oldPw);
    return writeError(w, 401, "old password incorrect");
  }
  auto hash = auth::local::HashPassword(newPw);
  if (!hash) return writeError(w, 500, hash.error().message());
  if (auto st = Store->UpdateUserPassword(r.Context(), u->ID, *hash); !st) {
    return writeError(w, 500, st.error().message());
  }
  // Every other session ends; a change made with an API token ends them all.
  std::string token = sessionToken(r);
  (void)Store->DeleteSessionsForUser(r.Context(), u->ID, token.empty() ? "" : auth::local::SessionKey(token));
  if (PasswordChanged) PasswordChanged(u->ID);
  writeJSON(w, 200, {{"ok", true}});
}

}  // namespace tavmo::handlers::authapi
