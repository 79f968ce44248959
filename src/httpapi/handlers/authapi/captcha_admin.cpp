// GET and PATCH /api/admin/captcha, POST /api/admin/captcha/test.
#include "edge/apierr/apierr.h"

#include <nlohmann/json.hpp>
#include "signin/audit/audit.h"
#include "base/strings.h"
#include "httpapi/handlers/authapi/auth_common.h"
#include "httpapi/handlers/authapi/captcha_handlers.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::authapi {

namespace {

void captchaAdminError(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                       const srvtext::Vars& params = {},
                       const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) {
  writeJSON(w, status, apierr::Map(kit::RequestLang(r), code, params, extra));
}

// The bot check is set up for the whole instance: tenant administrators are refused.
constexpr std::string_view kCaptchaOperatorDetail =
    "the bot check is set up for the whole instance by the platform operator";

}  // namespace

nlohmann::ordered_json CaptchaAdmin::view(const base::Context& ctx) const {
  captcha::Config cfg = V->Config(ctx);
  captcha::Stored st = V->Settings ? V->Settings->GetStored(ctx) : captcha::Stored{};
  nlohmann::ordered_json stored{{"provider", st.Provider},
                                {"site_key", st.SiteKey},
                                {"has_secret", st.HasSecret},
                                {"forms", st.Forms ? nlohmann::ordered_json(*st.Forms) : nullptr},
                                {"fallback", st.Fallback},
                                {"verify_timeout_ms", st.VerifyTimeoutMS}};
  nlohmann::ordered_json effective{
      {"provider", cfg.Provider},
      {"site_key", cfg.SiteKey},
      {"has_secret", !cfg.Secret.empty() || cfg.SecretUnreadable},
      {"forms", nlohmann::ordered_json(cfg.Forms.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json(cfg.Forms))},
      {"fallback", cfg.Fallback},
      {"verify_timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(cfg.VerifyTimeout).count()}};
  nlohmann::ordered_json sources = nlohmann::ordered_json::object();
  for (const char* k : {"provider", "site_key", "secret", "forms", "fallback", "verify_timeout_ms"}) {
    auto it = cfg.Sources.find(k);
    sources[k] = it == cfg.Sources.end() ? "default" : it->second;
  }
  bool keyed = V->Settings && V->Settings->Box && V->Settings->Box->Enabled();
  return {{"stored", stored},
          {"effective", effective},
          {"sources", sources},
          {"misconfigured", cfg.Misconfiguration()},
          {"secret_key_configured", keyed},
          {"fallback_active", V->FallbackActive(ctx)},
          {"fallback_total", V->FallbackTotal()},
          {"all_forms", captcha::Forms()},
          {"providers", captcha::Providers()},
          {"bounds", {{"verify_timeout_ms", {1000, 15000}}}}};
}

void CaptchaAdmin::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kCaptchaOperatorDetail)) return;
  writeJSON(w, 200, view(r.Context()));
}

void CaptchaAdmin::Patch(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kCaptchaOperatorDetail)) return;
  auto body = readCaptchaBody(r, 64 << 10);
  base::Result<captcha::Patch> p = body && !body->is_null() ? captcha::ParsePatch(*body)
                                                             : base::Fail(base::Error("bad json"));
  if (!p) {
    captchaAdminError(w, r, 400, "bad_json");
    return;
  }
  if (kit::RefuseUnchanged(w, *body,
                           {"provider", "site_key", "secret", "fallback", "clear_secret", "clear_forms", "forms",
                            "verify_timeout_ms"})) {
    return;
  }
  if (!V->Settings) {
    captchaAdminError(w, r, 500, "internal_error", {}, {{"detail", "captcha: no settings store"}});
    return;
  }
  auto [changed, st] = V->Settings->Apply(r.Context(), *p);
  if (!changed.empty()) audit::AddAuditDetail(r.Context(), "changed", changed);
  if (!st) {
    const base::Error& err = st.error();
    if (const auto* bad = base::As<captcha::Invalid>(err)) {
      if (bad->Min && bad->Max) {
        captchaAdminError(w, r, 400, "captcha_out_of_bounds",
                          {{"field", bad->Field}, {"min", std::to_string(*bad->Min)}, {"max", std::to_string(*bad->Max)}});
      } else {
        captchaAdminError(w, r, 400, "captcha_bad_value", {{"field", bad->Field}});
      }
    } else if (base::Is(err, captcha::kErrNoSecretKey)) {
      captchaAdminError(w, r, 409, "captcha_no_secret_key");
    } else {
      captchaAdminError(w, r, 500, "internal_error", {}, {{"detail", err.message()}});
    }
    return;
  }
  writeJSON(w, 200, view(r.Context()));
}

void CaptchaAdmin::Test(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kCaptchaOperatorDetail)) return;
  auto body = readCaptchaBody(r, 16 << 10);
  std::optional<std::string> provider, siteKey, secret;
  bool ok = static_cast<bool>(body);
  if (ok && !body->is_null()) {
    if (!body->is_object()) {
      ok = false;
    } else {
      provider = optionalString(*body, "provider", ok);
      siteKey = optionalString(*body, "site_key", ok);
      secret = optionalString(*body, "secret", ok);
    }
  }
  if (!ok) {
    captchaAdminError(w, r, 400, "bad_json");
    return;
  }
  audit::SetAuditAction(r.Context(), "captcha.test", "captcha");
  captcha::Config inForce = V->Config(r.Context());
  captcha::Config draft = inForce;
  if (provider) draft.Provider = base::ToLower(base::TrimSpace(*provider));
  if (siteKey) draft.SiteKey = std::string(base::TrimSpace(*siteKey));
  if (secret && !base::TrimSpace(*secret).empty()) {
    draft.Secret = std::string(base::TrimSpace(*secret));
    draft.SecretUnreadable = false;
  } else if (draft.Provider != inForce.Provider) {
    draft.Secret.clear();
    draft.SecretUnreadable = false;
  }
  std::string lang = kit::RequestLang(r);
  auto text = [&](std::string_view code, const srvtext::Vars& vars = {}) { return apierr::Text(lang, code, vars); };
  if (!draft.Enabled()) {
    writeJSON(w, 200,
              {{"reachable", false},
               {"secret_ok", false},
               {"codes", nlohmann::ordered_json::array()},
               {"ok", false},
               {"message", text("captcha_test_off")}});
    return;
  }
  captcha::Probe probe = V->ProbeWith(r.Context(), draft);
  bool good = probe.SecretOK;
  std::string message;
  if (!probe.Misconfigured.empty()) {
    message = text("captcha_test_misconfigured", {{"detail", probe.Misconfigured}});
  } else if (!probe.Reachable) {
    message = text("captcha_test_unreachable");
  } else if (probe.SecretOK && !draft.SiteKey.empty()) {
    message = text("captcha_test_ok");
  } else if (probe.SecretOK) {
    good = false;
    message = text("captcha_test_no_site_key");
  } else {
    message = text("captcha_test_refused", {{"detail", base::Join(probe.Codes, ", ")}});
  }
  nlohmann::ordered_json answer = probe;
  answer["ok"] = good;
  answer["message"] = message;
  writeJSON(w, 200, answer);
}

}  // namespace tavmo::handlers::authapi
