// GET /api/captcha/config, POST /api/captcha/local/challenge,
// POST /api/public/d/{token}/captcha, and the gates other handlers run.
#include "edge/apierr/apierr.h"

#include <nlohmann/json.hpp>
#include "base/strings.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/authapi/auth_common.h"
#include "httpapi/handlers/authapi/captcha_handlers.h"
#include "lib/crypto/hash.h"

namespace tavmo::handlers::authapi {

namespace {

void captchaEnvelope(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                     const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) {
  w.Header().Set("Cache-Control", "no-store");
  writeJSON(w, status, apierr::Map(kit::RequestLang(r), code, {}, extra));
}

bool captchaRateLimited(http::ResponseWriter& w, const http::Request& r, kit::IPLimiter& limit) {
  if (limit.allow(clientip::Of(r))) return false;
  captchaEnvelope(w, r, 429, "rate_limited");
  return true;
}

captcha::Fields captchaFields(const CaptchaFields& f) {
  return {f.Token, f.Turnstile, f.Recaptcha, f.TurnstileToken, f.Local};
}

}  // namespace

base::Result<nlohmann::json> readCaptchaBody(http::Request& r, int64_t limit) {
  auto body = http::ReadBody(r, limit);
  if (!body) return base::Fail(body.error());
  if (base::TrimSpace(*body).empty()) return nlohmann::json();
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Error("bad json"));
  return j;
}

std::string passScope(std::string_view link_token) {
  return "file_request:" + crypto::Sha256Hex(base::ToLower(base::TrimSpace(link_token)));
}

void writeCaptchaRefusal(http::ResponseWriter& w, const http::Request& r, std::string_view status,
                         std::string_view reason, const std::optional<captcha::Challenge>& challenge) {
  int code = 422;
  std::string_view err;
  std::string word(reason);
  if (status == "fallback") {
    code = 409;
    err = "captcha_fallback";
    word = "fallback";
  } else if (status == "unavailable") {
    code = 503;
    err = "captcha_unavailable";
    word = "unavailable";
  } else if (reason == "expired" || reason == "replayed" || reason == "token_expired") {
    err = "captcha_expired";
  } else if (reason == "missing_pass" || reason == "missing_token") {
    err = "captcha_required";
  } else if (reason == "fallback_inactive") {
    err = "captcha_fallback_inactive";
  } else {
    err = "captcha_failed";
  }
  nlohmann::ordered_json extra{{"captcha", word}};
  if (challenge) extra["challenge"] = *challenge;
  captchaEnvelope(w, r, code, err, extra);
}

bool CaptchaEndpoints::Protected(const base::Context& ctx, std::string_view form) {
  if (!V) return false;
  return V->Config(ctx).FormEnabled(form);
}

bool CaptchaEndpoints::Gate(http::ResponseWriter& w, const http::Request& r, std::string_view form,
                            const CaptchaFields& fields) {
  if (!V) return true;
  auto res = V->Check(r.Context(), form, captchaFields(fields), clientip::Of(r));
  if (res.OK()) return true;
  writeCaptchaRefusal(w, r, res.Status, res.Reason, res.Challenge);
  return false;
}

bool CaptchaEndpoints::GateDropUpload(http::ResponseWriter& w, const http::Request& r, std::string_view link_token) {
  if (!Protected(r.Context(), "file_request")) return true;
  std::string_view pass = base::TrimSpace(r.header.Get("X-Captcha-Pass"));
  if (pass.empty()) {
    writeCaptchaRefusal(w, r, "invalid", "missing_pass", std::nullopt);
    return false;
  }
  if (V->SpendPass(r.Context(), pass, passScope(link_token))) return true;
  writeCaptchaRefusal(w, r, "invalid", "bad_pass", std::nullopt);
  return false;
}

void CaptchaEndpoints::Config(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  if (captchaRateLimited(w, r, configLimit_)) return;
  captcha::PublicConfig pub;
  pub.Fallback = "local";
  if (V) pub = V->Public(r.Context());
  writeJSON(w, 200, nlohmann::ordered_json(pub));
}

void CaptchaEndpoints::LocalChallenge(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  if (captchaRateLimited(w, r, challengeLimit_)) return;
  if (!V) {
    writeJSON(w, 404, {{"captcha", "disabled"}});
    return;
  }
  auto [status, body] = V->ChallengeAnswer(r.Context());
  writeJSON(w, status, body);
}

void CaptchaEndpoints::DropPass(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  if (captchaRateLimited(w, r, passLimit_)) return;
  auto body = readCaptchaBody(r, 16 << 10);
  CaptchaFields f;
  if (!body || !stringFields(*body, {{"captcha_token", &f.Token},
                                     {"cf-turnstile-response", &f.Turnstile},
                                     {"g-recaptcha-response", &f.Recaptcha},
                                     {"turnstile_token", &f.TurnstileToken},
                                     {"captcha_local", &f.Local}})) {
    captchaEnvelope(w, r, 400, "bad_json");
    return;
  }
  if (!Protected(r.Context(), "file_request")) {
    writeJSON(w, 200, {{"pass", ""}});
    return;
  }
  if (!Gate(w, r, "file_request", f)) return;
  auto [pass, expires] = V->IssuePass(passScope(r.PathValue("token")));
  writeJSON(w, 200, {{"pass", pass}, {"expires_at", base::FormatRFC3339(expires)}});
}

}  // namespace tavmo::handlers::authapi
