// The settings table under /api/admin/settings.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/storage/secrets.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/demomask/demomask.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/surface_prefs.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/settingsadmin/settingsadmin.h"

#include "content/usage/usage.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::settingsadmin {

namespace {

constexpr std::string_view kMask = "***";
constexpr std::string_view kTenancyKey = "tenancy.multi_tenant";
constexpr std::string_view kPolicyKey = "e2e.policy";
constexpr std::string_view kSMTPPassword = "smtp.password";

bool isSecretSettingKey(std::string_view key) {
  auto dot = key.rfind('.');
  std::string last = base::ToLower(dot == std::string_view::npos ? key : key.substr(dot + 1));
  return last == "token" || last == "secret" || last == "password" || last == "bind_password" ||
         last == "client_secret" || last == "hook_secret";
}

bool isBrandingSettingKey(std::string_view key) {
  return key.starts_with("branding.") || (key.starts_with("tenant.") && key.find(".branding.") != std::string_view::npos);
}

bool knownPolicy(std::string_view p) { return p == "off" || p == "admins" || p == "approval" || p == "permitted"; }

// The associated text a secret key is sealed with: the captcha's reader
// opens its secret with its own.
std::string_view sealingFor(std::string_view key) {
  if (key == "captcha.secret") return "settings.captcha.secret";
  return "";
}

std::string stringify(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::optional<int64_t> confinedTenant(const base::Context& ctx) {
  auto scope = kit::ConfinedScope(ctx);
  if (!scope) return std::nullopt;
  return scope->ProviderID;
}

// The key a write stores: a tenant's "branding." key is its own.
std::string tenantBrandingKey(const base::Context& ctx, std::string_view key) {
  auto tenant = confinedTenant(ctx);
  if (tenant && key.starts_with("branding.")) return "tenant." + std::to_string(*tenant) + "." + std::string(key);
  return std::string(key);
}

bool isLoginKey(std::string_view key) {
  const auto& fields = loginguard::SettingFields();
  return fields.find(std::string(key)) != fields.end();
}

std::string loginField(std::string_view key) { return loginguard::SettingFields().at(std::string(key)); }

// Refusals that come before any write; false after answering.
bool allowSettingWrite(http::ResponseWriter& w, const base::Context& ctx, std::string_view key) {
  if (confinedTenant(ctx) && !key.starts_with("branding.")) {
    kit::WriteJSON(w, 403,
                   nlohmann::ordered_json{{"error", "supertenant_only"},
                                          {"message", "\"" + std::string(key) +
                                                          "\" is an instance-wide setting; a tenant may only write "
                                                          "its own branding.* keys"}});
    return false;
  }
  if (key == kTenancyKey) {
    kit::WriteJSON(w, 400,
                   nlohmann::ordered_json{
                       {"error", "tenancy_setting"},
                       {"message",
                        "multi-tenant mode is switched with PUT /api/admin/tenancy (the Multi-tenant mode page of the "
                        "admin panel), which asks before it puts tenants in maintenance mode and records the change"}});
    return false;
  }
  // The assistant's rows are written by its own administration, which keeps
  // the sealed API key with the provider and address it was saved for.
  if (key.starts_with("assistant.")) {
    kit::WriteJSON(w, 400,
                   nlohmann::ordered_json{
                       {"error", "assistant_setting"},
                       {"message",
                        "the AI assistant is set up with PATCH /api/admin/assistant (Admin, Settings, AI assistant), "
                        "which keeps its API key with the provider and address it was saved for"}});
    return false;
  }
  return true;
}

bool encrypted(std::string_view tls) {
  std::string v = base::ToLower(base::TrimSpace(tls));
  return v == "tls" || v == "starttls";
}

// Whether the stored SMTP password may stay with the request's entries;
// false after answering SECRET_NEEDED.
bool smtpSecretKept(http::ResponseWriter& w, const http::Request& r, db::Store& store,
                    const std::map<std::string, std::string>& entries) {
  auto host = entries.find("smtp.host");
  auto tls = entries.find("smtp.tls");
  if (host == entries.end() && tls == entries.end()) return true;
  auto password = entries.find(std::string(kSMTPPassword));
  if (password != entries.end() && password->second != kMask) return true;
  const base::Context& ctx = r.Context();
  std::string stored = store.GetSetting(ctx, kSMTPPassword).value_or("");
  if (stored.empty()) return true;
  std::string storedHost = store.GetSetting(ctx, "smtp.host").value_or("");
  std::string storedTLS = store.GetSetting(ctx, "smtp.tls").value_or("");
  nlohmann::json saved{{"host", storedHost}, {"tls", encrypted(storedTLS)}};
  nlohmann::json next{{"host", host != entries.end() ? host->second : storedHost},
                      {"tls", encrypted(tls != entries.end() ? tls->second : storedTLS)}};
  auto st = storage::SecretMoved({std::string(kSMTPPassword)}, next, saved);
  if (st) return true;
  base::Error err = st.error();
  if (const auto* moved = base::As<storage::SecretAddressError>(err); moved && moved->CheckOff) {
    err = storage::SecretAddressError{std::string(kSMTPPassword), true, "smtp.tls"}.AsError();
  }
  if (!kit::RefuseSecretNeeded(w, r, err)) kit::WriteErrorText(w, 400, err.message());
  return false;
}

// The settings as answered; nullopt after answering a failure.
std::optional<nlohmann::json> readSettings(http::ResponseWriter& w, const base::Context& ctx, db::Store& store,
                                           bool demo) {
  auto all = store.ListSettings(ctx);
  if (!all) {
    kit::WriteErrorText(w, 500, all.error().message());
    return std::nullopt;
  }
  nlohmann::json out = nlohmann::json::object();
  if (auto tenant = confinedTenant(ctx)) {
    // A tenant's administrator reads what the tenant's own settings page
    // shows: its branding over the instance's, and no instance-wide key.
    std::string own = "tenant." + std::to_string(*tenant) + ".branding.";
    for (const auto& [k, v] : *all) {
      if (k.starts_with("branding.")) out[k] = isSecretSettingKey(k) && !v.empty() ? std::string(kMask) : v;
    }
    for (const auto& [k, v] : *all) {
      if (k.starts_with(own) && !base::TrimSpace(v).empty()) out["branding." + k.substr(own.size())] = v;
    }
  } else {
    for (const auto& [k, v] : *all) out[k] = isSecretSettingKey(k) && !v.empty() ? std::string(kMask) : v;
  }
  if (demo) demomask::maskSettingsForDemo(out);
  return out;
}

// Caches to drop and login fields written, settled when the request ends
// whatever its outcome.
struct afterWrites {
  afterWrites(const Settings& settings, const base::Context& c) : s(settings), ctx(c) {}
  afterWrites(const afterWrites&) = delete;
  afterWrites& operator=(const afterWrites&) = delete;
  const Settings& s;
  const base::Context& ctx;
  bool allLogin = false;
  bool branding = false;
  bool appearance = false;
  std::map<std::string, std::string> login;  // field -> value written

  ~afterWrites() {
    if (branding && s.InvalidateBranding) s.InvalidateBranding();
    if (appearance && s.InvalidateAppearance) s.InvalidateAppearance();
    if (login.empty()) return;
    nlohmann::json names = nlohmann::json::array();
    for (const auto& [field, _] : login) names.push_back(field);
    if (allLogin) {
      audit::SetAuditAction(ctx, "login_security.update", "login_security");
      for (const auto& [field, value] : login) audit::AddAuditDetail(ctx, field, value);
      audit::AddAuditDetail(ctx, "changed_fields", names);
    } else {
      audit::AddAuditDetail(ctx, "login_security_fields", names);
    }
  }
};

void reloadLogin(const Settings& s) {
  if (s.LoginGuard) s.LoginGuard->Invalidate();
}

// The stored form of a value: sealed for a secret key when a key is set.
base::Result<std::string> storedForm(const secretbox::Box& box, std::string_view key, std::string_view value) {
  if (!isSecretSettingKey(key) || value.empty() || !box.Enabled()) return std::string(value);
  return box.SealFor(value, sealingFor(key));
}

// The checks and the write of one entry shared by Set and Update's write
// pass; false after answering. written is false when nothing was stored
// (a masked secret kept).
bool writeEntry(const Settings& s, http::ResponseWriter& w, const base::Context& ctx, const std::string& key,
                std::string value, afterWrites& after, bool& written) {
  written = false;
  if (isSecretSettingKey(key) && value == kMask) return true;
  std::string target = key;
  if (isBrandingSettingKey(key)) {
    if (!s.CheckBranding) {
      kit::WriteJSON(w, 503, nlohmann::ordered_json{{"error", "branding_unavailable"}});
      return false;
    }
    if (auto st = s.CheckBranding(key, value); !st) {
      kit::WriteErrorText(w, 400, st.error().message());
      return false;
    }
    target = tenantBrandingKey(ctx, key);
    after.branding = true;
  }
  if (key == "ui.default_theme") after.appearance = true;
  if (key == "ui.default_folder_view") {
    auto normal = kit::NormaliseFolderViewDefault(value);
    if (!normal) {
      kit::WriteErrorText(w, 400, normal.error().message());
      return false;
    }
    value = *normal;
  }
  auto stored = storedForm(s.Box, key, value);
  if (!stored) {
    kit::WriteErrorText(w, 500, stored.error().message());
    return false;
  }
  if (auto st = s.Store->UpsertSetting(ctx, target, *stored); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return false;
  }
  written = true;
  if (isLoginKey(key)) {
    reloadLogin(s);
    after.login[loginField(key)] = value;
  }
  return true;
}

// The checks of a key that come before any write, shared by Set and
// Update; false after answering.
bool checkEntry(const Settings& s, http::ResponseWriter& w, const http::Request& r, const std::string& key,
                const std::string& value) {
  if (!allowSettingWrite(w, r.Context(), key)) return false;
  // Branding values are checked before anything is written, so a refused
  // one leaves the others of the request unwritten too.
  if (isBrandingSettingKey(key)) {
    if (!s.CheckBranding) {
      kit::WriteJSON(w, 503, nlohmann::ordered_json{{"error", "branding_unavailable"}});
      return false;
    }
    if (auto st = s.CheckBranding(key, value); !st) {
      kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", st.error().message()},
                                                   {"field", key},
                                                   {"message", st.error().message()}});
      return false;
    }
  }
  if (key == "ui.custom_css") {
    if (!s.CheckCSS) {
      kit::WriteJSON(w, 503, nlohmann::ordered_json{{"error", "branding_unavailable"}});
      return false;
    }
    if (auto st = s.CheckCSS(value); !st) {
      kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", st.error().message()},
                                                   {"field", key},
                                                   {"message", st.error().message()}});
      return false;
    }
  }
  // The usage reports' provider and price list: a value the report would
  // not use is refused before it is stored.
  for (const dbsetting::StringSpec* spec : {&usage::SettingSpecs().Provider, &usage::SettingSpecs().Pricing}) {
    if (key != spec->Key) continue;
    auto canonical = spec->Canonical(value);
    if (!canonical) {
      kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", canonical.error().message()},
                                                   {"field", key},
                                                   {"message", canonical.error().message()}});
      return false;
    }
  }
  if (key == "ui.default_folder_view") {
    if (auto normal = kit::NormaliseFolderViewDefault(value); !normal) {
      kit::WriteErrorText(w, 400, normal.error().message());
      return false;
    }
  }
  if (key == kPolicyKey) {
    if (!kit::SessionOnly(w, r, "changing who may encrypt needs an administrator signed in to the admin panel; an API key cannot do it.")) {
      return false;
    }
    if (!knownPolicy(value)) {
      kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "invalid_policy"},
                                                   {"message", "policy must be one of off, admins, permitted, approval"}});
      return false;
    }
  }
  return true;
}

// Sets the encryption policy; false after answering.
bool setPolicy(const Settings& s, http::ResponseWriter& w, const http::Request& r, const std::string& policy) {
  base::Status st =
      s.SetE2EPolicy ? s.SetE2EPolicy(r, policy) : s.Store->UpsertSetting(r.Context(), kPolicyKey, policy);
  if (!st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return false;
  }
  return true;
}

}  // namespace

void Settings::List(http::ResponseWriter& w, http::Request& r) const {
  auto out = readSettings(w, r.Context(), *Store, DemoMode);
  if (out) kit::WriteJSON(w, 200, *out);
}

void Settings::Set(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  std::string key = r.PathValue("key");
  if (key.empty()) return kit::WriteErrorText(w, 400, "missing key");
  auto doc = kit::ReadJSONObject(r, 1 << 20);
  if (!doc || !doc->contains("value") || !(*doc)["value"].is_string()) {
    return kit::WriteBadJSON(w, r);
  }
  std::string value = (*doc)["value"].get<std::string>();
  if (!checkEntry(*this, w, r, key, value)) return;
  if (!smtpSecretKept(w, r, *Store, {{key, value}})) return;
  if (key == kPolicyKey) {
    if (!setPolicy(*this, w, r, value)) return;
    // The policy service records its own audit entry; without it this
    // request's row records the change.
    if (SetE2EPolicy) audit::SkipAuditRow(ctx);
    return kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
  }
  afterWrites after(*this, ctx);
  after.allLogin = isLoginKey(key);
  bool written = false;
  if (!writeEntry(*this, w, ctx, key, value, after, written)) return;
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void Settings::Update(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto doc = kit::ReadJSONObject(r, 4 << 20);
  if (!doc) return kit::WriteBadJSON(w, r);
  std::map<std::string, std::string> entries;
  for (const auto& [k, v] : doc->items()) {
    if (k.empty() || v.is_null()) continue;
    entries[k] = stringify(v);
  }
  for (const auto& [k, v] : entries) {
    if (!checkEntry(*this, w, r, k, v)) return;
  }
  if (!smtpSecretKept(w, r, *Store, entries)) return;
  bool policy = entries.count(std::string(kPolicyKey)) > 0;
  if (policy && !setPolicy(*this, w, r, entries[std::string(kPolicyKey)])) return;
  {
    afterWrites after(*this, ctx);
    after.allLogin = !entries.empty() && std::all_of(entries.begin(), entries.end(),
                                                     [](const auto& e) { return isLoginKey(e.first); });
    int writes = 0;
    for (const auto& [k, v] : entries) {
      if (k == kPolicyKey) continue;
      bool written = false;
      if (!writeEntry(*this, w, ctx, k, v, after, written)) return;
      if (written) ++writes;
    }
    if (policy && writes == 0 && SetE2EPolicy) audit::SkipAuditRow(ctx);
  }
  auto out = readSettings(w, ctx, *Store, DemoMode);
  if (out) kit::WriteJSON(w, 200, *out);
}

void Settings::SMTPTest(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  if (!kit::RequireSupertenant(w, r, "smtp test")) return;
  if (!Mailer) return kit::WriteErrorText(w, 503, "mailer not configured");
  std::string to;
  if (auto doc = kit::ReadJSONObject(r, 64 << 10); doc && doc->contains("to") && (*doc)["to"].is_string()) {
    to = std::string(base::TrimSpace((*doc)["to"].get<std::string>()));
  }
  auto fail = [&](std::string_view stage, const base::Error& err) {
    kit::WriteJSON(w, 200,
                   nlohmann::ordered_json{{"ok", false},
                                          {"stage", std::string(stage)},
                                          {"reason", mailer::Reason(err)},
                                          {"error", err.message()}});
  };
  if (auto st = Mailer->Verify(ctx); !st) return fail("verify", st.error());
  if (to.empty()) return kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"sent", false}});
  std::string lang = kit::RequestLang(r);
  std::string name = std::string(base::TrimSpace(Store->GetSetting(ctx, "branding.name").value_or("")));
  auto drawer = Templates ? Templates : kit::NewBuiltinMail();
  // The mail names the site; one without a brand name is the product.
  auto mail = drawer->Draw(ctx, "mail.smtp_test", lang, 0,
                           nlohmann::json{{"site", {{"name", name.empty() ? std::string("Tavmo") : name}}}});
  if (!mail) return fail("send", mail.error());
  if (auto st = Mailer->SendMessage(mailer::WithLanguage(ctx, lang), to, mailer::Message{mail->Subject, mail->Text, mail->HTML});
      !st) {
    return fail("send", st.error());
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"sent", true}});
}

}  // namespace tavmo::handlers::settingsadmin
