// The captcha verifier of the router and the registration of its endpoints.
#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/authapi/captcha_handlers.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "lib/http/client.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::handlers::authapi {

namespace {

// Separates the local challenge key from other keys of the same secret;
// changing it invalidates every challenge in flight.
constexpr std::string_view kCaptchaKeyLabel = "tavmo-captcha1";
static_assert(kCaptchaKeyLabel.size() == 14);

std::string captchaEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(base::TrimSpace(v));
}

}  // namespace

std::string captchaLocalKey(std::string_view secret_key) {
  std::string_view k = base::TrimSpace(secret_key);
  if (!k.empty()) return crypto::Sha256(std::string(kCaptchaKeyLabel) + std::string(k));
  base::DefaultLogger().Debug("captcha: no TAVMO_SECRET_KEY; the local fallback's key is this process's own");
  auto r = crypto::RandomBytes(32);
  if (r) return *r;
  base::DefaultLogger().Error("captcha: no random key for the local fallback; its challenges are refused",
                              {{"err", r.error()}});
  return "";
}

std::shared_ptr<captcha::Verifier> newCaptchaVerifier(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                                      CaptchaAlarmSinks sinks) {
  auto v = std::make_shared<captcha::Verifier>();
  auto settings = std::make_shared<captcha::Settings>();
  if (store) settings->Store = std::make_shared<dbsetting::StoreOf<db::SettingsStore>>(store);
  if (auto box = secretbox::Box::New(cfg.SecretKey); box && box->Enabled()) settings->Box = *box;
  v->Settings = settings;
  v->Marks = captcha::CatalogueMarks(store);
  v->Client = std::make_shared<http::Client>();
  v->Local.Key = captchaLocalKey(cfg.SecretKey);
  v->Siteverify = {{"turnstile", captchaEnv("CAPTCHA_TURNSTILE_SITEVERIFY")},
                   {"recaptcha", captchaEnv("CAPTCHA_RECAPTCHA_SITEVERIFY")}};
  if (sinks.CountFallback) v->Alarms.Counted = sinks.CountFallback;
  if (sinks.Fallback) {
    v->Alarms.Fallback = [f = sinks.Fallback](int64_t count, base::Duration window, const std::string& cause,
                                              const std::string& form) {
      f(count, std::chrono::duration_cast<std::chrono::minutes>(window).count(), cause, form);
    };
  }
  if (sinks.Misconfigured) v->Alarms.Misconfigured = sinks.Misconfigured;
  return v;
}

std::string captchaFrameSource(captcha::Verifier* v, const http::Request& r) {
  if (v == nullptr) return "";
  captcha::Config cfg = v->Config(r.Context());
  if (cfg.Provider == "recaptcha") return "https://www.google.com";
  if (cfg.Provider == "turnstile") return "https://challenges.cloudflare.com";
  return "";
}

void RegisterCaptcha(routes::HandlerSet& set, std::shared_ptr<CaptchaEndpoints> c, std::shared_ptr<CaptchaAdmin> admin) {
  using Op = void (CaptchaEndpoints::*)(http::ResponseWriter&, http::Request&);
  using AdminOp = void (CaptchaAdmin::*)(http::ResponseWriter&, http::Request&) const;
  if (c) {
    for (auto [action, op] : {std::pair<const char*, Op>{"Captcha.Config", &CaptchaEndpoints::Config},
                              {"Captcha.LocalChallenge", &CaptchaEndpoints::LocalChallenge},
                              {"Captcha.DropPass", &CaptchaEndpoints::DropPass}}) {
      set.Set(action, [c, op](http::ResponseWriter& w, http::Request& r) { ((*c).*op)(w, r); });
    }
  }
  if (admin) {
    for (auto [action, op] : {std::pair<const char*, AdminOp>{"CaptchaAdmin.Get", &CaptchaAdmin::Get},
                              {"CaptchaAdmin.Patch", &CaptchaAdmin::Patch},
                              {"CaptchaAdmin.Test", &CaptchaAdmin::Test}}) {
      set.Set(action, [admin, op](http::ResponseWriter& w, http::Request& r) { ((*admin).*op)(w, r); });
    }
  }
}

CaptchaWiring WireCaptcha(const config::Config& cfg, std::shared_ptr<db::Store> store, routes::HandlerSet& set,
                          CaptchaAlarmSinks sinks) {
  auto v = newCaptchaVerifier(cfg, std::move(store), std::move(sinks));
  CaptchaWiring out;
  out.Endpoints = std::make_shared<CaptchaEndpoints>(v);
  auto admin = std::make_shared<CaptchaAdmin>();
  admin->V = v;
  RegisterCaptcha(set, out.Endpoints, admin);
  out.FrameSources = [v](const http::Request& r) {
    std::string origin = captchaFrameSource(v.get(), r);
    return origin.empty() ? std::vector<std::string>{} : std::vector<std::string>{origin};
  };
  return out;
}

}  // namespace tavmo::handlers::authapi
