#include "signin/captcha/settings.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"

namespace tavmo::captcha {

namespace {

base::Logger captchaLog() { return base::DefaultLogger(); }

constexpr std::string_view kSecretAD = "settings.captcha.secret";

const std::string kProvider = "captcha.provider";
const std::string kSiteKey = "captcha.site_key";
const std::string kSecret = "captcha.secret";
const std::string kForms = "captcha.forms";
const std::string kFallback = "captcha.fallback";
const std::string kTimeout = "captcha.verify_timeout_ms";

base::Error invalid(std::string field, std::optional<int64_t> min = {}, std::optional<int64_t> max = {}) {
  return base::Error("captcha: bad value for " + field)
      .WithSentinel(kErrInvalid)
      .WithPayload(Invalid{std::move(field), min, max});
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::optional<std::vector<std::string>> parseFormsRow(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool keyShapeOK(std::string_view v) {
  std::string_view t = base::TrimSpace(v);
  return t.size() <= 512 && t.find_first_of("\r\n\t ") == std::string_view::npos;
}

std::optional<int64_t> positiveInt(std::string_view t) {
  if (t.empty() || t.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

const std::vector<std::string>& Providers() {
  static const std::vector<std::string> p{"none", "turnstile", "recaptcha"};
  return p;
}

const std::vector<std::string>& Forms() {
  static const std::vector<std::string> f{"login", "demo_login", "share_password", "file_request"};
  return f;
}

std::vector<std::string> knownForms(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& f : Forms()) {
    for (const auto& e : list) {
      if (base::EqualFold(base::TrimSpace(e), f)) {
        out.push_back(f);
        break;
      }
    }
  }
  return out;
}

bool Config::FormEnabled(std::string_view form) const { return Enabled() && contains(Forms, form); }

std::string Config::Misconfiguration() const {
  if (!Enabled()) return "";
  if (SiteKey.empty()) return "site_key_missing";
  if (SecretUnreadable) return "secret_unreadable";
  if (Secret.empty()) return "secret_missing";
  return "";
}

base::Status Patch::Validate() const {
  if (Provider) {
    std::string v = base::ToLower(base::TrimSpace(*Provider));
    if (!v.empty() && !contains(Providers(), v)) return base::Fail(invalid("provider"));
  }
  if (Fallback) {
    std::string v = base::ToLower(base::TrimSpace(*Fallback));
    if (!v.empty() && v != "local" && v != "off") return base::Fail(invalid("fallback"));
  }
  if (Forms) {
    for (const auto& f : *Forms)
      if (!contains(captcha::Forms(), base::TrimSpace(f))) return base::Fail(invalid("forms"));
  }
  if (VerifyTimeoutMS && *VerifyTimeoutMS != 0 && (*VerifyTimeoutMS < 1000 || *VerifyTimeoutMS > 15000))
    return base::Fail(invalid("verify_timeout_ms", 1000, 15000));
  if (SiteKey && !keyShapeOK(*SiteKey)) return base::Fail(invalid("site_key"));
  if (Secret && !keyShapeOK(*Secret)) return base::Fail(invalid("secret"));
  return base::Ok();
}

base::Result<Patch> ParsePatch(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(base::Error("captcha: the change is not a JSON object"));
  Patch p;
  auto text = [&](const char* key, std::optional<std::string>& out) -> bool {
    if (!j.contains(key) || j[key].is_null()) return true;
    if (!j[key].is_string()) return false;
    out = j[key].get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) -> bool {
    if (!j.contains(key) || j[key].is_null()) return true;
    if (!j[key].is_boolean()) return false;
    out = j[key].get<bool>();
    return true;
  };
  bool ok = text("provider", p.Provider) && text("site_key", p.SiteKey) && text("secret", p.Secret) &&
            text("fallback", p.Fallback) && flag("clear_secret", p.ClearSecret) && flag("clear_forms", p.ClearForms);
  if (ok && j.contains("forms") && !j["forms"].is_null()) {
    if (!j["forms"].is_array()) {
      ok = false;
    } else {
      std::vector<std::string> forms;
      for (const auto& e : j["forms"]) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        forms.push_back(e.get<std::string>());
      }
      p.Forms = std::move(forms);
    }
  }
  if (ok && j.contains("verify_timeout_ms") && !j["verify_timeout_ms"].is_null()) {
    if (!j["verify_timeout_ms"].is_number_integer())
      ok = false;
    else
      p.VerifyTimeoutMS = j["verify_timeout_ms"].get<int64_t>();
  }
  if (!ok) return base::Fail(base::Error("captcha: a field of the change has the wrong type"));
  return p;
}

std::string Settings::env(const std::string& name) const {
  if (Env) return std::string(base::TrimSpace(Env(name)));
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(base::TrimSpace(v));
}

base::Result<std::string> Settings::row(const base::Context& ctx, const std::string& key) {
  if (!Store) return std::string();
  auto v = Store->GetSetting(ctx, key);
  if (!v) {
    if (db::IsNotFound(v.error())) return std::string();
    return base::Fail(v.error());
  }
  return std::string(base::TrimSpace(*v));
}

std::pair<Config, std::optional<base::Error>> Settings::resolve(const base::Context& ctx) {
  Config c;
  std::optional<base::Error> first;
  auto read = [&](const std::string& key) {
    auto v = row(ctx, key);
    if (!v) {
      if (!first) first = v.error();
      return std::string();
    }
    return *v;
  };
  // Row, else environment, else default; records the source.
  auto pick = [&](const std::string& field, const std::string& key, const std::string& var) {
    std::string v = read(key);
    if (!v.empty()) {
      c.Sources[field] = "db";
      return v;
    }
    v = env(var);
    c.Sources[field] = v.empty() ? "default" : "env";
    return v;
  };

  std::string provider = base::ToLower(pick("provider", kProvider, "CAPTCHA_PROVIDER"));
  if (contains(Providers(), provider)) {
    c.Provider = provider;
  } else {
    if (!provider.empty())
      captchaLog().Warn("captcha: unknown provider; the bot check is off", {{"provider", provider}});
    c.Provider = "none";
  }
  c.SiteKey = pick("site_key", kSiteKey, "CAPTCHA_SITE_KEY");

  std::string sealed = read(kSecret);
  if (!sealed.empty()) {
    c.Sources["secret"] = "db";
    base::Result<std::string> opened = [&]() -> base::Result<std::string> {
      if (!sealed.starts_with("enc:v1:")) return base::Fail(base::Error("the row is not sealed"));
      if (!Box || !Box->Enabled()) return base::Fail(base::Error(secretbox::kErrNoKey));
      auto s = TRY(Box->OpenFor(sealed, kSecretAD));
      std::string plain(s.view());
      if (base::TrimSpace(plain).empty()) return base::Fail(base::Error("the stored secret is empty"));
      return plain;
    }();
    if (opened) {
      c.Secret = *opened;
    } else {
      captchaLog().Error("captcha: the stored secret does not open (did TAVMO_SECRET_KEY change?)",
                         {{"err", opened.error()}});
      c.SecretUnreadable = true;
    }
  } else {
    c.Secret = env("CAPTCHA_SECRET");
    c.Sources["secret"] = c.Secret.empty() ? "default" : "env";
  }

  c.Forms = Forms();
  c.Sources["forms"] = "default";
  if (std::string formsRow = read(kForms); !formsRow.empty()) {
    if (auto list = parseFormsRow(formsRow)) {
      c.Forms = knownForms(*list);
      c.Sources["forms"] = "db";
    } else {
      captchaLog().Warn("captcha: the forms row does not parse; every form is protected");
    }
  } else if (std::string e = env("CAPTCHA_FORMS"); !e.empty()) {
    c.Forms = knownForms(base::Split(e, ","));
    c.Sources["forms"] = "env";
  }

  c.Fallback = base::ToLower(pick("fallback", kFallback, "CAPTCHA_FALLBACK")) == "off" ? "off" : "local";

  std::string timeout = pick("verify_timeout_ms", kTimeout, "CAPTCHA_VERIFY_TIMEOUT_MS");
  if (auto ms = positiveInt(timeout); ms && *ms > 0) c.VerifyTimeout = std::chrono::milliseconds(std::clamp<int64_t>(*ms, 1000, 15000));
  return {std::move(c), first};
}

Config Settings::Load(const base::Context& ctx) {
  if (TTL < base::Duration::zero()) return resolve(ctx).first;
  base::Duration ttl = TTL == base::Duration::zero() ? base::seconds(5) : TTL;
  {
    std::lock_guard lock(mu_);
    if (cached_ && std::chrono::steady_clock::now() - at_ < ttl) return *cached_;
  }
  auto [cfg, err] = resolve(ctx);
  std::lock_guard lock(mu_);
  if (err) {
    captchaLog().Error("captcha: the settings could not be read; the last read stays in force", {{"err", *err}});
    if (cached_) return *cached_;
    return cfg;
  }
  cached_ = cfg;
  at_ = std::chrono::steady_clock::now();
  return cfg;
}

void Settings::Invalidate() {
  std::lock_guard lock(mu_);
  cached_.reset();
}

captcha::Stored Settings::GetStored(const base::Context& ctx) {
  auto get = [&](const std::string& key) { return row(ctx, key).value_or(""); };
  captcha::Stored s;
  s.Provider = get(kProvider);
  s.SiteKey = get(kSiteKey);
  s.HasSecret = !get(kSecret).empty();
  if (auto list = parseFormsRow(get(kForms))) s.Forms = knownForms(*list);
  s.Fallback = get(kFallback);
  s.VerifyTimeoutMS = positiveInt(get(kTimeout)).value_or(0);
  return s;
}

std::pair<std::vector<std::string>, base::Status> Settings::Apply(const base::Context& ctx, const Patch& p) {
  std::vector<std::string> changed;
  if (auto st = p.Validate(); !st) return {changed, st};
  if (!Store) return {changed, base::Fail(base::Error("captcha: no settings store"))};
  captcha::Stored old = GetStored(ctx);
  auto save = [&](const std::string& field, const std::string& key, const std::string& value) -> base::Status {
    if (auto st = Store->UpsertSetting(ctx, key, value); !st)
      return base::Fail(base::Wrap(st.error(), fmt::format("captcha: save {}", field)));
    changed.push_back(field);
    return base::Ok();
  };
  struct textField {
    const char* name;
    const std::string& key;
    const std::optional<std::string>& value;
    bool lower;
    const std::string& stored;
  } texts[] = {{"provider", kProvider, p.Provider, true, old.Provider},
               {"site_key", kSiteKey, p.SiteKey, false, old.SiteKey},
               {"fallback", kFallback, p.Fallback, true, old.Fallback}};
  for (const auto& f : texts) {
    if (!f.value) continue;
    std::string v(base::TrimSpace(*f.value));
    if (f.lower) v = base::ToLower(v);
    if (v == f.stored) continue;
    if (auto st = save(f.name, f.key, v); !st) return {changed, st};
  }
  if (p.VerifyTimeoutMS) {
    std::string v = *p.VerifyTimeoutMS > 0 ? std::to_string(*p.VerifyTimeoutMS) : "";
    std::string was = old.VerifyTimeoutMS > 0 ? std::to_string(old.VerifyTimeoutMS) : "";
    if (v != was) {
      if (auto st = Store->UpsertSetting(ctx, kTimeout, v); !st) return {changed, st};
      changed.push_back("verify_timeout_ms");
    }
  }
  std::string formsRow = row(ctx, kForms).value_or("");
  if (p.ClearForms) {
    if (!formsRow.empty()) {
      if (auto st = Store->UpsertSetting(ctx, kForms, ""); !st) return {changed, st};
      changed.push_back("forms");
    }
  } else if (p.Forms) {
    std::string text = nlohmann::json(knownForms(*p.Forms)).dump();
    if (text != formsRow) {
      if (auto st = Store->UpsertSetting(ctx, kForms, text); !st) return {changed, st};
      changed.push_back("forms");
    }
  }
  if (p.Secret && !base::TrimSpace(*p.Secret).empty()) {
    if (!Box || !Box->Enabled()) return {changed, base::Fail(base::Error(kErrNoSecretKey))};
    auto sealed = Box->SealFor(base::TrimSpace(*p.Secret), kSecretAD);
    if (!sealed) return {changed, base::Fail(sealed.error())};
    if (auto st = Store->UpsertSetting(ctx, kSecret, *sealed); !st) return {changed, st};
    changed.push_back("secret");
  } else if (p.ClearSecret && old.HasSecret) {
    if (auto st = Store->UpsertSetting(ctx, kSecret, ""); !st) return {changed, st};
    changed.push_back("secret");
  }
  Invalidate();
  return {changed, base::Ok()};
}

}  // namespace tavmo::captcha
