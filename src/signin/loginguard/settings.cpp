// The sign-in security settings, exemptions and the trusted proxies.
#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/identity/identity.h"
#include "signin/loginguard/loginguard.h"

namespace tavmo::loginguard {

namespace {

base::Logger settingsLog() { return base::DefaultLogger(); }

constexpr std::string_view kSeparators = " ,;\t\r\n";

base::Status proxyListCheck(std::string_view v) {
  auto s = clientip::ParseList(v);
  if (!s) return base::Fail(s.error());
  return base::Ok();
}

base::Status allowlistCheck(std::string_view v) {
  auto s = ParseAllowlist(v);
  if (!s) return base::Fail(s.error());
  return base::Ok();
}

const dbsetting::BoolSpec& enabledSpec() {
  static const dbsetting::BoolSpec s("login.throttle_enabled", "", true);
  return s;
}
dbsetting::IntSpec intSpec(std::string key, int64_t def, int64_t min, int64_t max, std::string unit) {
  dbsetting::IntSpec s;
  s.Key = std::move(key);
  s.Default = def;
  s.Min = min;
  s.Max = max;
  s.Unit = std::move(unit);
  return s;
}
const dbsetting::IntSpec& accountMaxSpec() {
  static const auto s = intSpec("login.account_max_fails", 5, 1, 1000, "attempts");
  return s;
}
const dbsetting::IntSpec& ipMaxSpec() {
  static const auto s = intSpec("login.ip_max_fails", 10, 1, 10000, "attempts");
  return s;
}
const dbsetting::IntSpec& windowSpec() {
  static const auto s = intSpec("login.window_seconds", 600, 10, 86400, "seconds");
  return s;
}
const dbsetting::IntSpec& lockBaseSpec() {
  static const auto s = intSpec("login.lock_base_seconds", 60, 1, 86400, "seconds");
  return s;
}
const dbsetting::IntSpec& lockMaxSpec() {
  static const auto s = intSpec("login.lock_max_seconds", 900, 1, 86400, "seconds");
  return s;
}
const dbsetting::StringSpec& allowlistSpec() {
  static const dbsetting::StringSpec s = [] {
    dbsetting::StringSpec t;
    t.Key = "login.ip_allowlist";
    t.Check = allowlistCheck;
    return t;
  }();
  return s;
}
const dbsetting::StringSpec& proxiesSpec() {
  static const dbsetting::StringSpec s = [] {
    dbsetting::StringSpec t;
    t.Key = "login.trusted_proxies";
    t.Check = proxyListCheck;
    return t;
  }();
  return s;
}

// A table of stored texts read like the catalogue's settings.
class storedTable final : public dbsetting::Getter {
 public:
  explicit storedTable(std::map<std::string, std::string> t) : t_(std::move(t)) {}
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    auto it = t_.find(std::string(key));
    if (it == t_.end()) return base::Fail(db::ErrNotFound);
    return it->second;
  }

 private:
  std::map<std::string, std::string> t_;
};

std::vector<std::string> proxyPieces(std::string_view s) {
  auto parts = base::FieldsAny(base::ToLower(s), kSeparators);
  std::sort(parts.begin(), parts.end());
  return parts;
}

}  // namespace

std::vector<const dbsetting::IntSpec*> NumberSpecs() {
  return {&accountMaxSpec(), &ipMaxSpec(), &windowSpec(), &lockBaseSpec(), &lockMaxSpec()};
}
const dbsetting::StringSpec& AllowlistSpec() { return allowlistSpec(); }
const dbsetting::StringSpec& ProxiesSpec() { return proxiesSpec(); }

const std::vector<std::string>& SettingKeys() {
  static const std::vector<std::string> k = {"login.throttle_enabled",    "login.account_max_fails",
                                             "login.ip_max_fails",        "login.window_seconds",
                                             "login.lock_base_seconds",   "login.lock_max_seconds",
                                             "login.ip_allowlist",        "login.trusted_proxies"};
  return k;
}

const std::map<std::string, std::string>& SettingFields() {
  static const std::map<std::string, std::string> f = {
      {"login.throttle_enabled", "enabled"},
      {"login.account_max_fails", "account_max_fails"},
      {"login.ip_max_fails", "ip_max_fails"},
      {"login.window_seconds", "window_seconds"},
      {"login.lock_base_seconds", "lock_base_seconds"},
      {"login.lock_max_seconds", "lock_max_seconds"},
      {"login.ip_allowlist", "ip_allowlist"},
      {"login.trusted_proxies", "trusted_proxies"},
  };
  return f;
}

base::Result<clientip::SetPtr> ParseAllowlist(std::string_view text) {
  auto pieces = base::FieldsAny(text, kSeparators);
  return clientip::ParseEntries(pieces);
}

Config LoadConfig(const base::Context& ctx, dbsetting::Getter* r) {
  Config c;
  c.Enabled = enabledSpec().Resolve(ctx, r);
  c.AccountMax = accountMaxSpec().Resolve(ctx, r);
  c.IPMax = ipMaxSpec().Resolve(ctx, r);
  c.Window = base::seconds(windowSpec().Resolve(ctx, r));
  c.LockBase = base::seconds(lockBaseSpec().Resolve(ctx, r));
  c.LockMax = base::seconds(lockMaxSpec().Resolve(ctx, r));
  if (c.LockMax < c.LockBase) c.LockMax = c.LockBase;
  auto [allow, err] = allowlistSpec().ResolveStrict(ctx, r);
  if (auto set = ParseAllowlist(allow); set) c.Allow = *set;
  return c;
}

bool SameProxyList(std::string_view a, std::string_view b) { return proxyPieces(a) == proxyPieces(b); }

std::string ProxyConfigSource() {
  const char* env = std::getenv("TAVMO_TRUSTED_PROXIES");
  if (env != nullptr && !base::TrimSpace(env).empty()) return "TAVMO_TRUSTED_PROXIES";
  return "config.yaml trusted_proxies";
}

base::Result<bool> SeedTrustedProxies(const base::Context& ctx, dbsetting::Store* store, std::string_view configured) {
  std::string_view c = base::TrimSpace(configured);
  if (store == nullptr || c.empty()) return false;
  const std::string& key = proxiesSpec().Key;
  auto stored = store->GetSetting(ctx, key);
  if (!stored && !db::IsNotFound(stored.error()))
    return base::Fail(base::Wrap(stored.error(), fmt::format("loginguard: read {}", key)));
  std::string text = stored ? std::string(base::TrimSpace(*stored)) : std::string();
  if (text.empty()) {
    TRY(proxiesSpec().SeedValueFrom(ctx, store, c, ProxyConfigSource()));
    return false;
  }
  if (!SameProxyList(text, c)) {
    dbsetting::WarnStoredWins(key, ProxyConfigSource());
    return true;
  }
  return false;
}

base::Result<bool> ReseedTrustedProxies(const base::Context& ctx, dbsetting::Store* store,
                                        std::string_view configured) {
  std::string_view c = base::TrimSpace(configured);
  if (store == nullptr || c.empty()) return false;
  if (auto st = proxiesSpec().Validate(c); !st)
    return base::Fail(base::Wrap(st.error(), fmt::format("loginguard: {}", ProxyConfigSource())));
  if (auto st = store->UpsertSetting(ctx, proxiesSpec().Key, c); !st)
    return base::Fail(base::Wrap(st.error(), fmt::format("loginguard: reseed {}", proxiesSpec().Key)));
  return true;
}

// ---- the guard's snapshot ---------------------------------------------------------

std::shared_ptr<const Guard::Snapshot> Guard::buildSnapshot(std::map<std::string, std::string> t) const {
  auto s = std::make_shared<Snapshot>();
  storedTable reader(t);
  s->cfg = LoadConfig(base::Background(), &reader);
  auto [proxies, err] = proxiesSpec().ResolveStrict(base::Background(), &reader);
  if (!err) {
    if (auto set = clientip::ParseList(proxies); set && *set) {
      s->proxies = *set;
      s->hasProxies = true;
    }
  }
  s->stored = std::move(t);
  return s;
}

base::Status Guard::reloadSettings(const base::Context& ctx) {
  std::lock_guard lock(setMu_);
  auto old = settings_.Get();
  std::map<std::string, std::string> t;
  std::vector<std::string> errs;
  if (Store) {
    for (const auto& key : SettingKeys()) {
      auto v = Store->GetSetting(ctx, key);
      if (v) {
        t[key] = *v;
        continue;
      }
      if (db::IsNotFound(v.error())) continue;
      errs.push_back(fmt::format("{}: {}", key, v.error().message()));
      if (old) {
        if (auto it = old->stored.find(key); it != old->stored.end()) t[key] = it->second;
      }
    }
  }
  settings_.Set(buildSnapshot(std::move(t)));
  if (!errs.empty()) {
    base::Error joined(base::Join(errs, "\n"));
    settingsLog().Warn("loginguard: could not read the sign-in security settings; keeping the last known values",
                    {{"err", joined}});
    return base::Fail(joined);
  }
  return base::Ok();
}

Config Guard::GetConfig(const base::Context& ctx) {
  ensureLoaded(ctx);
  auto s = settings_.Get();
  if (!s) return LoadConfig(ctx, nullptr);
  return s->cfg;
}

std::shared_ptr<dbsetting::Getter> Guard::Stored(const base::Context& ctx) {
  ensureLoaded(ctx);
  auto s = settings_.Get();
  return std::make_shared<storedTable>(s ? s->stored : std::map<std::string, std::string>{});
}

base::Status Guard::SaveSetting(const base::Context& ctx, std::string_view key, std::string_view value) {
  const auto& keys = SettingKeys();
  if (std::find(keys.begin(), keys.end(), key) == keys.end())
    return base::Fail(base::Errorf("loginguard: {} is not a sign-in security setting", base::Quote(key)));
  ensureLoaded(ctx);
  std::lock_guard lock(setMu_);
  if (Store) TRY(Store->UpsertSetting(ctx, key, value));
  auto cur = settings_.Get();
  std::map<std::string, std::string> t = cur ? cur->stored : std::map<std::string, std::string>{};
  t[std::string(key)] = std::string(value);
  settings_.Set(buildSnapshot(std::move(t)));
  return base::Ok();
}

void Guard::Invalidate() { (void)reloadSettings(base::Background()); }

std::function<clientip::SetPtr()> Guard::TrustedProxySource(std::string_view configured) {
  clientip::SetPtr conf;
  if (auto set = clientip::ParseList(configured); set) conf = *set;
  return [this, conf] {
    ensureLoaded(base::Background());
    const auto& s = settings_.Get();
    if (s && s->hasProxies) return s->proxies;
    return conf;
  };
}

// ---- exemptions -----------------------------------------------------------------

void Guard::ExemptAccounts(ExemptFunc f) {
  if (!f) {
    exempt_.store(nullptr);
    return;
  }
  auto e = std::make_shared<Exemption>();
  e->resolve = std::move(f);
  exempt_.store(e);
}

bool Guard::accountExempt(const base::Context& ctx, const Attempt& a) {
  auto e = exempt_.load();
  if (!e) return false;
  auto set = e->set.load();
  if (!set) {
    refreshExempt(ctx, false);
    set = e->set.load();
    if (!set) return false;
  }
  return set->contains(SubjectIn(a.Realm, a.Identifier));
}

void Guard::refreshExempt(const base::Context& ctx, bool force) {
  auto e = exempt_.load();
  if (!e) return;
  std::shared_ptr<const std::set<std::string>> next;
  {
    std::lock_guard lock(e->mu);
    auto cur = e->set.load();
    if (cur && !force) return;
    auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), base::seconds(5));
    auto got = e->resolve(dctx);
    cancel();
    if (got.Err) {
      settingsLog().Warn(
          "loginguard: could not read which account is exempt from the account limit; keeping the last answer",
          {{"err", *got.Err}});
      if (cur) return;
    }
    auto set = std::make_shared<std::set<std::string>>();
    for (const auto& s : got.Subjects) {
      std::string t(base::TrimSpace(s));
      if (!t.empty()) set->insert(std::move(t));
    }
    e->set.store(set);
    next = set;
  }
  std::vector<Key> keys;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : *next) {
      Key k{"account", s};
      if (counters_.erase(k) > 0) keys.push_back(std::move(k));
    }
  }
  persist(ctx, keys);
}

ExemptFunc DemoAccount(std::string name, std::shared_ptr<db::Store> store, std::string email_token) {
  return [name = std::string(base::TrimSpace(name)), store = std::move(store),
          token = std::move(email_token)](const base::Context& ctx) -> ExemptAnswer {
    if (name.empty() || !store) return {};
    identity::ClaimerOf<db::UsersStore> lookup(*store);
    auto u = identity::Resolve(ctx, lookup, name);
    if (!u) {
      if (base::Is(u.error(), identity::kErrNoSuchAccount)) return {{Subject(name)}, std::nullopt};
      return {{Subject(name)}, u.error()};
    }
    std::string realm;
    if (u->ProviderID.value_or(0) != 0) {
      auto p = store->GetProvider(ctx, *u->ProviderID);
      if (!p) return {{Subject(name)}, p.error()};
      realm = p->LoginRealm();
    }
    ExemptAnswer out;
    out.Subjects = {SubjectIn(realm, u->Email), SubjectIn(realm, name)};
    if (!u->Username.empty()) out.Subjects.push_back(SubjectIn(realm, u->Username));
    if (auto login = identity::LoginNameOf(u->Email, realm, token)) out.Subjects.push_back(SubjectIn(realm, *login));
    return out;
  };
}

}  // namespace tavmo::loginguard
