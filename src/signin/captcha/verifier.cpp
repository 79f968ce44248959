#include "signin/captcha/verifier.h"

#include <algorithm>

#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"
#include "lib/http/client.h"

namespace tavmo::captcha {

namespace {

base::Logger verifierLog() { return base::DefaultLogger(); }

constexpr std::string_view kTurnstileVerify = "https://challenges.cloudflare.com/turnstile/v0/siteverify";
constexpr std::string_view kRecaptchaVerify = "https://www.google.com/recaptcha/api/siteverify";
constexpr std::string_view kTurnstileScript = "https://challenges.cloudflare.com/turnstile/v0/api.js";
constexpr std::string_view kRecaptchaScript = "https://www.google.com/recaptcha/api.js";
constexpr std::string_view kProbeToken = "kgxpf-qlwvdxs-zqrywfdkzuhz-xnztb";
constexpr std::string_view kFallbackMark = "captcha:fallback:active";
constexpr std::string_view kPassLabel = "pass|";
constexpr int64_t kFallbackSeconds = 120;

bool has(const std::vector<std::string>& codes, std::string_view c) {
  return std::find(codes.begin(), codes.end(), c) != codes.end();
}

std::string reasonFromCodes(const std::vector<std::string>& codes) {
  if (has(codes, "timeout-or-duplicate")) return "token_expired";
  if (has(codes, "missing-input-response")) return "missing_token";
  for (const auto& c : codes)
    if (c.starts_with("http_4")) return "provider_rejected";
  return "invalid_token";
}

Result result(std::string status, std::string reason, std::optional<Challenge> ch = std::nullopt) {
  return Result{std::move(status), std::move(reason), std::move(ch)};
}

bool narrowCharset(std::string_view t) {
  for (char c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int Result::HTTPStatus() const {
  if (OK()) return 200;
  if (Status == "fallback") return 409;
  if (Status == "unavailable") return 503;
  return 422;
}

std::string Fields::Token() const {
  for (const std::string* s : {&CaptchaToken, &CfTurnstileResponse, &GRecaptchaResponse, &TurnstileToken}) {
    std::string_view t = base::TrimSpace(*s);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

void to_json(nlohmann::ordered_json& j, const PublicConfig& c) {
  j = nlohmann::ordered_json{{"provider", c.Provider},
                             {"site_key", c.SiteKey ? nlohmann::ordered_json(*c.SiteKey) : nullptr},
                             {"script", c.Script ? nlohmann::ordered_json(*c.Script) : nullptr},
                             {"fallback", c.Fallback},
                             {"forms", c.Forms},
                             {"misconfigured", c.Misconfigured},
                             {"fallback_active", c.FallbackActive},
                             {"local_field", c.LocalField},
                             {"token_field", c.TokenField}};
}

void to_json(nlohmann::ordered_json& j, const Probe& p) {
  j = nlohmann::ordered_json{{"reachable", p.Reachable}, {"secret_ok", p.SecretOK}, {"codes", p.Codes}};
  if (!p.Misconfigured.empty()) j["misconfigured"] = p.Misconfigured;
  if (!p.Cause.empty()) j["cause"] = p.Cause;
}

bool TokenShapeOK(std::string_view provider, std::string_view token) {
  size_t max = provider == "recaptcha" ? 4096 : 2048;
  return !token.empty() && token.size() <= max && narrowCharset(token);
}

std::shared_ptr<captcha::Marks> Verifier::marks() {
  if (Marks) return Marks;
  std::lock_guard lock(mu_);
  if (!lazyMarks_) lazyMarks_ = std::make_shared<MemoryMarks>();
  return lazyMarks_;
}

const http::Client& Verifier::client() {
  if (Client) return *Client;
  std::lock_guard lock(mu_);
  if (!lazyClient_) lazyClient_ = std::make_shared<http::Client>();
  return *lazyClient_;
}

captcha::Config Verifier::Config(const base::Context& ctx) {
  if (!Settings) {
    captcha::Config c;
    c.Forms = Forms();
    return c;
  }
  return Settings->Load(ctx);
}

bool Verifier::FallbackActive(const base::Context& ctx) {
  auto until = marks()->CaptchaMarkUntil(ctx, kFallbackMark);
  if (!until || !*until) return false;
  return base::UnixSeconds(now()) < **until;
}

Result Verifier::Check(const base::Context& ctx, std::string_view form, const Fields& f, std::string_view ip) {
  captcha::Config cfg = Config(ctx);
  if (!cfg.Enabled() || !cfg.FormEnabled(form)) return result("skipped", "off");
  pruneNowAndThen(ctx);
  if (std::string_view local = base::TrimSpace(f.CaptchaLocal); !local.empty()) return checkLocal(ctx, cfg, local);
  if (std::string mis = cfg.Misconfiguration(); !mis.empty()) return misconfigured(ctx, cfg, mis, form);
  std::string token = f.Token();
  if (token.empty()) return result("invalid", "missing_token");
  return checkToken(ctx, cfg, token, ip, form);
}

Result Verifier::checkLocal(const base::Context& ctx, const captcha::Config& cfg, std::string_view payload) {
  if (cfg.Fallback != "local") return result("invalid", "fallback_off");
  if (!FallbackActive(ctx)) return result("invalid", "fallback_inactive");
  auto m = marks();
  int64_t t = base::UnixSeconds(now());
  auto spend = [&](const std::string& signature, base::Duration left) {
    auto added = m->AddCaptchaMark(ctx, "captcha:local:used:" + signature,
                                   t + std::chrono::duration_cast<std::chrono::seconds>(left).count(), t);
    if (!added) {
      verifierLog().Error("captcha: the once-only mark could not be written", {{"err", added.error()}});
      return false;
    }
    return *added;
  };
  captcha::Local local = Local;
  if (!local.Now) local.Now = [this] { return now(); };
  LocalResult r = local.Verify(payload, spend);
  if (r.OK) return result("passed", "local");
  return result("invalid", r.Reason);
}

Result Verifier::checkToken(const base::Context& ctx, const captcha::Config& cfg, const std::string& token,
                            std::string_view ip, std::string_view form) {
  if (!TokenShapeOK(cfg.Provider, token)) {
    verifierLog().Info("captcha: a token of the wrong shape was refused without asking the provider",
                       {{"length", static_cast<int64_t>(token.size())},
                        {"narrow_charset", narrowCharset(token)},
                        {"form", form}});
    return result("invalid", "bad_token");
  }
  std::string key = "captcha:token:" + crypto::Sha256Hex(token);
  auto m = marks();
  int64_t t = base::UnixSeconds(now());
  if (auto until = m->CaptchaMarkUntil(ctx, key); until && *until && **until > t) return result("invalid", "replayed");
  exchange ex = siteverify(ctx, cfg, token, ip);
  if (!ex.reachable) return outage(ctx, cfg, ex.cause, form);
  if (!ex.misconfiguration.empty()) return misconfigured(ctx, cfg, ex.misconfiguration, form);
  if (!ex.success) return result("invalid", reasonFromCodes(ex.codes));
  auto added = m->AddCaptchaMark(ctx, key, t + 300, t);
  if (!added || *added) return result("passed", "provider");
  return result("invalid", "replayed");
}

std::string Verifier::siteverifyURL(std::string_view provider) const {
  if (auto it = Siteverify.find(std::string(provider)); it != Siteverify.end()) {
    std::string_view v = base::TrimSpace(it->second);
    if (!v.empty()) return std::string(v);
  }
  return std::string(provider == "recaptcha" ? kRecaptchaVerify : kTurnstileVerify);
}

Verifier::exchange Verifier::siteverify(const base::Context& ctx, const captcha::Config& cfg, std::string_view token,
                                        std::string_view ip) {
  std::string body = "secret=" + base::QueryEscape(cfg.Secret) + "&response=" + base::QueryEscape(token);
  if (!ip.empty()) body += "&remoteip=" + base::QueryEscape(ip);
  std::string url = siteverifyURL(cfg.Provider);
  exchange ex;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ex = siteverifyOnce(ctx, url, body, cfg.VerifyTimeout);
    if (ex.reachable || ctx.Done()) break;
  }
  return ex;
}

Verifier::exchange Verifier::siteverifyOnce(const base::Context& ctx, const std::string& url,
                                            const std::string& body, base::Duration timeout) {
  exchange ex;
  if (timeout <= base::Duration::zero()) timeout = base::seconds(4);
  auto [tctx, cancel] = base::WithTimeout(ctx, timeout);
  auto req = http::ClientRequest::WithBody("POST", url, body);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    cancel();
    ex.cause = "request: the site-verify address is not an http(s) address";
    return ex;
  }
  auto resp = client().Do(tctx, std::move(req));
  if (!resp) {
    bool timedOut = base::Is(resp.error(), http::kErrClientTimeout) || tctx.Done();
    cancel();
    ex.cause = timedOut ? "timeout" : "connection";
    return ex;
  }
  ex.status = resp->status();
  auto text = resp->ReadBody(65536);
  cancel();
  nlohmann::json j;
  bool decoded = false;
  if (text) {
    j = nlohmann::json::parse(*text, nullptr, false);
    decoded = j.is_object();
  }
  if (decoded && j.contains("error-codes") && j["error-codes"].is_array()) {
    for (const auto& c : j["error-codes"])
      if (c.is_string()) ex.codes.push_back(c.get<std::string>());
  }
  if (decoded) {
    for (std::string_view mis : {"invalid-input-secret", "missing-input-secret", "sitekey-secret-mismatch",
                                 "invalid-keys"}) {
      if (has(ex.codes, mis)) {
        ex.reachable = true;
        ex.misconfiguration = std::string(mis);
        return ex;
      }
    }
  }
  if (ex.status >= 500) {
    ex.cause = "http_" + std::to_string(ex.status);
    return ex;
  }
  if (ex.status >= 400) {
    verifierLog().Warn("captcha: siteverify answered 4xx (a refusal, not an outage)",
                       {{"status", ex.status}, {"codes", base::Join(ex.codes, ",")}});
    ex.reachable = true;
    ex.codes.push_back("http_" + std::to_string(ex.status));
    return ex;
  }
  if (!decoded || !j.contains("success") || !j["success"].is_boolean()) {
    ex.cause = "bad_response_" + std::to_string(ex.status);
    return ex;
  }
  if (has(ex.codes, "internal-error")) {
    ex.cause = "internal-error";
    return ex;
  }
  ex.reachable = true;
  ex.success = j["success"].get<bool>();
  return ex;
}

Result Verifier::outage(const base::Context& ctx, const captcha::Config& cfg, const std::string& cause,
                        std::string_view form) {
  verifierLog().Warn("captcha: the provider could not be reached", {{"cause", cause}, {"form", form}});
  if (cfg.Fallback == "local") {
    if (auto ch = activate(ctx, "unreachable", cause, form)) return result("fallback", "provider_unreachable", *ch);
  }
  return result("unavailable", cause);
}

Result Verifier::misconfigured(const base::Context& ctx, const captcha::Config& cfg, const std::string& reason,
                               std::string_view form) {
  verifierLog().Error("captcha: the configuration cannot work; the local fallback answers",
                      {{"reason", reason}, {"form", form}});
  tellMisconfigured(reason, form);
  std::string text = "misconfigured:" + reason;
  if (cfg.Fallback == "local") {
    if (auto ch = activate(ctx, "misconfigured", text, form)) return result("fallback", text, *ch);
  }
  return result("unavailable", text);
}

base::Result<Challenge> Verifier::activate(const base::Context& ctx, const std::string& kind,
                                           const std::string& cause, std::string_view form) {
  if (auto st = marks()->PutCaptchaMark(ctx, kFallbackMark, base::UnixSeconds(now()) + kFallbackSeconds); !st) {
    verifierLog().Error("captcha: the outage flag could not be written", {{"err", st.error()}});
    return base::Fail(st.error());
  }
  count(kind, cause, form);
  captcha::Local local = Local;
  if (!local.Now) local.Now = [this] { return now(); };
  return local.Issue();
}

void Verifier::count(const std::string& kind, const std::string& cause, std::string_view form) {
  total_.fetch_add(1);
  if (Alarms.Counted) Alarms.Counted(kind);
  bool due = false;
  int64_t n = 0;
  {
    std::lock_guard lock(mu_);
    int64_t w = base::UnixSeconds(now()) / 600;
    if (w != window_) {
      window_ = w;
      windowN_ = 0;
    }
    n = ++windowN_;
    if (windowN_ > 1 && told_ != w) {
      told_ = w;
      due = true;
    }
  }
  if (due && Alarms.Fallback) Alarms.Fallback(n, std::chrono::minutes(10), cause, std::string(form));
}

void Verifier::tellMisconfigured(const std::string& reason, std::string_view form) {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    base::Time t = now();
    auto it = toldMis_.find(reason);
    if (it == toldMis_.end() || t - it->second >= std::chrono::hours(1)) {
      toldMis_[reason] = t;
      due = true;
    }
  }
  if (due && Alarms.Misconfigured) Alarms.Misconfigured(reason, std::string(form));
}

void Verifier::pruneNowAndThen(const base::Context& ctx) {
  int64_t t = base::UnixSeconds(now());
  int64_t last = lastPrune_.load();
  if (t - last < 600) return;
  if (!lastPrune_.compare_exchange_strong(last, t)) return;
  if (auto n = marks()->PruneCaptchaMarks(base::WithoutCancel(ctx), t); !n)
    verifierLog().Warn("captcha: ended marks could not be pruned", {{"err", n.error()}});
}

// ---- browser configuration, challenge answer, probe, passes -----------------------

PublicConfig Verifier::Public(const base::Context& ctx) {
  captcha::Config cfg = Config(ctx);
  PublicConfig p;
  p.Fallback = cfg.Fallback;
  if (!cfg.Enabled()) return p;
  p.Provider = cfg.Provider;
  if (!cfg.SiteKey.empty()) p.SiteKey = cfg.SiteKey;
  p.Script = std::string(cfg.Provider == "recaptcha" ? kRecaptchaScript : kTurnstileScript);
  p.Forms = cfg.Forms;
  p.Misconfigured = !cfg.Misconfiguration().empty();
  p.FallbackActive = FallbackActive(ctx);
  return p;
}

std::pair<int, nlohmann::ordered_json> Verifier::ChallengeAnswer(const base::Context& ctx) {
  captcha::Config cfg = Config(ctx);
  auto answer = [](int status, std::string_view word) {
    return std::pair<int, nlohmann::ordered_json>{status, {{"captcha", word}}};
  };
  auto fallback = [&](const base::Result<Challenge>& ch) {
    if (!ch) return answer(503, "unavailable");
    nlohmann::ordered_json body{{"captcha", "fallback"}, {"challenge", *ch}};
    return std::pair<int, nlohmann::ordered_json>{200, body};
  };
  if (!cfg.Enabled()) return answer(404, "disabled");
  if (cfg.Fallback != "local") return answer(503, "unavailable");
  if (FallbackActive(ctx)) {
    captcha::Local local = Local;
    if (!local.Now) local.Now = [this] { return now(); };
    return fallback(local.Issue());
  }
  if (std::string mis = cfg.Misconfiguration(); !mis.empty()) {
    tellMisconfigured(mis, "probe");
    return fallback(activate(ctx, "misconfigured", "misconfigured:" + mis, "probe"));
  }
  exchange ex = siteverify(ctx, cfg, kProbeToken, "");
  if (ex.reachable && !ex.misconfiguration.empty()) {
    tellMisconfigured(ex.misconfiguration, "probe");
    return fallback(activate(ctx, "misconfigured", "misconfigured:" + ex.misconfiguration, "probe"));
  }
  if (ex.reachable) return answer(409, "provider");
  return fallback(activate(ctx, "unreachable", "client_probe", "probe"));
}

captcha::Probe Verifier::ProbeWith(const base::Context& ctx, const captcha::Config& draft) {
  captcha::Probe p;
  std::string mis = draft.Misconfiguration();
  if (draft.Enabled() && !mis.empty() && mis != "site_key_missing") {
    p.Misconfigured = mis;
    return p;
  }
  exchange ex = siteverify(ctx, draft, kProbeToken, "");
  p.Reachable = ex.reachable;
  p.Codes = ex.codes;
  p.Misconfigured = ex.misconfiguration;
  p.Cause = ex.cause;
  bool refused4xx = std::any_of(ex.codes.begin(), ex.codes.end(), [](const auto& c) { return c.starts_with("http_4"); });
  p.SecretOK = ex.reachable && ex.misconfiguration.empty() && !refused4xx;
  return p;
}

std::string Verifier::passSignature(std::string_view scope, std::string_view payload) const {
  const std::string& key = PassKey.empty() ? Local.Key : PassKey;
  std::string msg = std::string(kPassLabel) + std::string(scope) + "|" + std::string(payload);
  return base::HexEncode(crypto::HmacSha256(key, msg));
}

std::pair<std::string, base::Time> Verifier::IssuePass(std::string_view scope) {
  base::Time expires = base::FromUnixSeconds(base::UnixSeconds(now()) + 600);
  auto nonce = crypto::RandomBytes(16);
  // Without randomness no pass is issued; uploads then need a new one.
  if (!nonce) return {"", expires};
  std::string payload = base::HexEncode(*nonce) + "." + std::to_string(base::UnixSeconds(expires));
  return {base::Base64RawURLEncode(payload) + "." + passSignature(scope, payload), expires};
}

bool Verifier::SpendPass(const base::Context& ctx, std::string_view pass, std::string_view scope) {
  if (pass.size() > 512) return false;
  std::string_view p = base::TrimSpace(pass);
  auto dot = p.find('.');
  if (dot == std::string_view::npos) return false;
  auto payload = base::Base64RawURLDecode(p.substr(0, dot));
  if (!payload) return false;
  if (!crypto::ConstantTimeEqual(passSignature(scope, *payload), base::ToLower(p.substr(dot + 1)))) return false;
  auto inner = payload->find('.');
  if (inner == std::string::npos) return false;
  std::string_view exp = std::string_view(*payload).substr(inner + 1);
  if (exp.empty() || exp.size() > 19 || exp.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int64_t expires = std::stoll(std::string(exp));
  int64_t t = base::UnixSeconds(now());
  if (t >= expires) return false;
  auto added = marks()->AddCaptchaMark(ctx, "captcha:pass:" + payload->substr(0, inner), expires, t);
  if (!added) {
    verifierLog().Error("captcha: an upload pass could not be spent", {{"err", added.error()}});
    return false;
  }
  return *added;
}

}  // namespace tavmo::captcha
