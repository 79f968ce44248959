#include "signin/authsetup/methods_live.h"

#include <set>

#include <nlohmann/json.hpp>

#include "signin/auth/settings.h"
#include "signin/authsetup/factory.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"
#include "lib/http/request.h"

namespace tavmo::authsetup {

namespace {

constexpr std::string_view kPageFrom = "Admin → Identity providers";

bool passwordKind(std::string_view k) { return k == "pam" || k == "ldap" || k == "local" || k == "windows"; }

// The request host as the tenant dispatcher reads it: the Host header
// without its port, lower-cased.
std::string requestHost(const http::Request& r) {
  std::string_view h = base::TrimSpace(r.host.empty() ? r.header.Get("Host") : std::string_view(r.host));
  if (h.starts_with("[")) {
    auto end = h.find(']');
    if (end != std::string_view::npos) return base::ToLower(h.substr(1, end - 1));
  }
  if (auto colon = h.rfind(':'); colon != std::string_view::npos && h.find(':') == colon) h = h.substr(0, colon);
  return base::ToLower(h);
}

// In multi-tenant mode a proxy-header driver answers only on the hosts of
// the tenants its instance is bound to.
class hostBound final : public auth::Driver {
 public:
  hostBound(std::shared_ptr<auth::Driver> inner, int64_t instance, std::weak_ptr<const Set> set,
            std::shared_ptr<db::Store> store)
      : inner_(std::move(inner)), instance_(instance), set_(std::move(set)), store_(std::move(store)) {}

  std::string Name() const override { return inner_->Name(); }
  auth::Capabilities Capabilities() const override { return inner_->Capabilities(); }
  base::Status Init(const base::Context& ctx, const auth::Settings& settings) override {
    return inner_->Init(ctx, settings);
  }
  base::Result<model::User> Authenticate(const http::Request& r) override {
    if (!serves(r)) return base::Fail(auth::ErrUnauthorized);
    return inner_->Authenticate(r);
  }

 private:
  bool serves(const http::Request& r) const {
    auto set = set_.lock();
    if (!set) return false;
    const Bindings* b = set->GetBindings();
    int64_t tenant = b != nullptr ? b->Main : 0;
    std::string host = requestHost(r);
    if (!host.empty() && store_) {
      if (auto p = store_->GetProviderByHost(r.Context(), host); p && *p && !(*p)->IsSupertenant) tenant = (*p)->ID;
    }
    if (instance_ == 0) return true;
    return Bindings::Bound(b, instance_, tenant);
  }

  std::shared_ptr<auth::Driver> inner_;
  int64_t instance_;
  std::weak_ptr<const Set> set_;
  std::shared_ptr<db::Store> store_;
};

std::shared_ptr<Directory> oneDirectory(std::vector<std::shared_ptr<Directory>> dirs) {
  if (dirs.empty()) return nullptr;
  if (dirs.size() == 1) return dirs.front();
  return std::make_shared<directoryChain>(std::move(dirs));
}

std::shared_ptr<auth::LoginDriver> oneLogin(std::vector<std::shared_ptr<auth::LoginDriver>> drivers) {
  if (drivers.empty()) return nullptr;
  if (drivers.size() == 1) return drivers.front();
  return std::make_shared<auth::LoginChain>(std::move(drivers));
}

}  // namespace

std::string fingerprint(const nlohmann::json& cfg) {
  // nlohmann::json objects keep their keys sorted.
  return crypto::Sha256Hex(cfg.dump());
}

base::Result<model::User> directoryChain::VerifyPassword(const base::Context& ctx, std::string_view identifier,
                                                         std::string_view password) {
  std::optional<base::Error> kept;
  for (const auto& d : dirs_) {
    auto res = d->VerifyPassword(ctx, identifier, password);
    if (res) return res;
    if (base::Is(res.error(), auth::ErrUnauthorized)) continue;
    kept = res.error();
  }
  if (kept) return base::Fail(*kept);
  return base::Fail(auth::ErrUnauthorized);
}

std::pair<Entry, bool> Set::GetEntry(std::string_view name) const {
  std::string c = Canonical(name);
  for (const auto& e : Entries) {
    if (e.Slug == c || (e.Slug.empty() && e.Name == c)) return {e, true};
  }
  return {Entry{}, false};
}

std::shared_ptr<Set> assemble(const Options& opts, std::shared_ptr<auth::Driver> apiTok, std::vector<Entry> entries,
                              std::optional<Bindings> binds) {
  auto s = std::make_shared<Set>();
  s->Entries = std::move(entries);
  s->multiTenant = opts.MultiTenant;
  s->binds = std::move(binds);
  if (s->multiTenant && !s->binds) s->binds = Bindings{};
  s->recoveryOn = opts.RecoveryLogin;
  s->store = opts.Store;
  std::vector<std::shared_ptr<auth::LoginDriver>> passwords;
  std::vector<std::shared_ptr<Directory>> dirs;
  for (const auto& e : s->Entries) {
    if (e.Origin == "environment" || e.Driver) s->names.push_back(e.Name);
    if (!e.Driver) continue;
    if (e.Name == "proxy-header" && s->multiTenant) {
      s->enabled.push_back(std::make_shared<hostBound>(e.Driver, e.InstanceID, std::weak_ptr<const Set>(s), s->store));
    } else {
      s->enabled.push_back(e.Driver);
    }
    if (passwordKind(e.Name)) {
      if (auto ld = std::dynamic_pointer_cast<auth::LoginDriver>(e.Driver)) passwords.push_back(ld);
    }
    if (e.Name == "oidc" && !s->oidc) s->oidc = std::dynamic_pointer_cast<auth::OIDCDriver>(e.Driver);
    if (e.Directory) {
      if (auto d = std::dynamic_pointer_cast<Directory>(e.Driver)) dirs.push_back(d);
    }
  }
  s->directory = oneDirectory(std::move(dirs));
  s->enabled = WithSessionAuthenticator(std::move(s->enabled), s->store);
  if (apiTok) s->enabled.push_back(apiTok);
  auto [withRecovery, added] = WithRecoveryLogin(std::move(passwords), opts.RecoveryLogin, s->store);
  s->recovery = added;
  s->login = oneLogin(std::move(withRecovery));
  return s;
}

// ---- Live -------------------------------------------------------------------

class loginProxy;
class oidcProxy;
class dirProxy;
std::shared_ptr<auth::LoginDriver> newLoginProxy(Live* live);
std::shared_ptr<auth::OIDCDriver> newOIDCProxy(Live* live);
std::shared_ptr<Directory> newDirProxy(Live* live);
std::shared_ptr<flowBook> newFlowBook(const Options& opts);

base::Result<std::shared_ptr<Live>> Live::New(const base::Context& ctx, Options opts, std::vector<Entry> env) {
  if (!opts.Store) return base::Fail(base::Error("apitoken: nil store"));
  if (opts.BuildTimeout <= base::Duration::zero()) opts.BuildTimeout = std::chrono::seconds(15);
  if (!opts.Log) opts.Log = base::DefaultLogger();
  std::shared_ptr<Live> l(new Live());
  l->opts_ = std::move(opts);
  if (l->opts_.NewAPIToken) l->apiTok_ = TRY(l->opts_.NewAPIToken(l->opts_.Store));
  l->env_ = std::move(env);
  l->loginProxy_ = newLoginProxy(l.get());
  l->oidcProxy_ = newOIDCProxy(l.get());
  l->dirProxy_ = newDirProxy(l.get());
  l->flows_ = newFlowBook(l->opts_);
  l->swap(assemble(l->opts_, l->apiTok_, l->env_, std::nullopt));
  return l;
}

Live::~Live() { Stop(); }

void Live::Stop() {
  if (stopSync_) stopSync_();
  tasks_.Wait();
}

void Live::swap(std::shared_ptr<const Set> s) {
  cur_.store(s);
  auth::SetEnabled(s->Enabled());
  for (const auto& hook : onSwap_) hook(s);
}

void Live::OnSwap(std::function<void(const std::shared_ptr<const Set>&)> hook) {
  {
    std::lock_guard lock(mu_);
    onSwap_.push_back(hook);
  }
  hook(Current());
}

void Live::SetProviderAlarm(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard lock(mu_);
  alarm_ = std::move(sink);
  raiseAlarms(Current()->Entries);
}

std::pair<Entry, bool> Live::EnvDefines(std::string_view name) const {
  std::string c = Canonical(name);
  for (const auto& e : env_)
    if (e.Name == c) return {e, true};
  return {Entry{}, false};
}

void Live::raiseAlarms(const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    if (e.Origin != "page") continue;
    if (e.Driver) {
      alarmed_.erase(e.Slug);
      continue;
    }
    auto fresh = auth::Get(e.Name);
    if (!fresh) continue;
    auto* strict = dynamic_cast<auth::StrictProber*>(fresh->get());
    if (strict == nullptr || !strict->StrictProbe() || !alarm_ || e.Err.empty()) continue;
    if (auto it = alarmed_.find(e.Slug); it != alarmed_.end() && it->second == e.Err) continue;
    alarmed_[e.Slug] = e.Err;
    tasks_.Go("auth-alarm", [sink = alarm_, slug = e.Slug, reason = e.Err] { sink(slug, reason); });
  }
}

void Live::Start(const base::Context& ctx) {
  if (auto st = UpgradeLegacy(ctx, *opts_.Store, opts_.box(), log()); !st) {
    log().Warn("auth: identity provider settings could not be upgraded; the page's providers stay off",
               {{"err", st.error()}});
    return;
  }
  if (auto st = Reload(ctx); !st) {
    log().Warn("auth: identity providers from the admin page could not be loaded", {{"err", st.error()}});
  }
  if (opts_.RetryBackoff.empty()) return;
  auto pageFailed = [this] {
    for (const auto& e : Current()->Entries)
      if (e.Origin == "page" && !e.Driver) return true;
    return false;
  };
  if (pageFailed()) tasks_.Go("auth-retry", [this, ctx] { retry(ctx); });
}

void Live::retry(const base::Context& ctx) {
  for (auto wait : opts_.RetryBackoff) {
    if (!base::Sleep(ctx, wait)) return;
    if (auto st = Reload(ctx); !st) {
      log().Warn("auth: identity providers from the admin page could not be reloaded", {{"err", st.error()}});
    }
    bool failed = false;
    for (const auto& e : Current()->Entries)
      if (e.Origin == "page" && !e.Driver) failed = true;
    if (!failed) return;
  }
}

Entry Live::buildOne(Entry e, const Stored& st, const Adjust& adjust, std::map<std::string, bool>& seen) {
  (void)seen;
  auto cfg = DriverConfig(st, opts_.box(), opts_);
  if (!cfg) {
    e.Err = cfg.error().message();
    built_[e.Slug] = builtRec{"", e};
    return e;
  }
  e.Directory = cfg->Directory;
  nlohmann::json settings = *cfg->Config;
  if (adjust) adjust(settings);
  if (e.Name == "ldap") settings["directory"] = e.Slug;
  std::string fp = fingerprint(settings);
  if (auto it = built_.find(e.Slug); it != built_.end() && it->second.fingerprint == fp && it->second.entry.Driver) {
    e.Driver = it->second.entry.Driver;
    return e;
  }
  auto [bctx, cancel] = base::WithTimeout(base::Background(), opts_.BuildTimeout);
  auto d = Build(bctx, opts_.Store, e.Name, settings);
  cancel();
  if (d) {
    e.Driver = *d;
  } else {
    e.Err = d.error().message();
    log().Warn("auth: an identity provider from the admin page could not start; it stays off until it can",
               {{"provider", e.Slug}, {"reason", e.Err}});
  }
  built_[e.Slug] = builtRec{fp, e};
  return e;
}

// The entry of a provider row added on the page or by a tenant.
Entry Live::rowEntry(const model::AuthInstance& row, const std::string& origin, const Bindings& binds,
                     std::map<std::string, bool>& seen) {
  Entry e;
  e.Name = Canonical(row.Driver);
  e.Slug = row.Slug;
  e.InstanceID = row.ID;
  e.Label = row.Label;
  Adjust adjust;
  if (origin == "tenant") {
    e.Origin = "tenant";
    e.From = "tenant";
    e.Owner = row.OwnerProviderID.value_or(0);
    auto guard = TenantGuard(Bindings::Insecure(&binds, e.Owner));
    adjust = [guard, owner = e.Owner, kind = e.Name](nlohmann::json& cfg) {
      guard(cfg);
      if (owner != 0 && kind == "oidc") cfg["tenant_provider_id"] = owner;
      if (owner != 0 && kind == "ldap") cfg["owner_tenant"] = owner;
    };
  } else {
    e.Origin = "page";
    e.From = std::string(kPageFrom);
  }
  auto st = StoredOfRow(row);
  if (!st) {
    e.Err = st.error().message();
    return e;
  }
  e = buildOne(std::move(e), *st, adjust, seen);
  seen[row.Slug] = true;
  return e;
}

base::Status Live::Reload(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  db::Store& store = *opts_.Store;
  if (auto st = EnsureAnchors(ctx, store, env_, &*opts_.Log); !st) {
    log().Warn("auth: the sign-in providers' rows could not be brought up to date", {{"err", st.error()}});
  }
  auto stored = TRY(LoadStored(ctx, store));
  std::vector<model::AuthInstance> rows;
  if (auto listed = store.ListAuthInstances(ctx); listed) {
    rows = std::move(*listed);
  } else {
    log().Warn(
        "auth: the sign-in provider rows could not be read; only the environment's and the page's first providers "
        "run",
        {{"err", listed.error()}});
  }
  std::map<std::string, const model::AuthInstance*> bySlug;
  for (const auto& r : rows) bySlug[r.Slug] = &r;
  std::optional<Bindings> binds;
  if (auto b = ReadBindings(ctx, store); b) {
    binds = std::move(*b);
  } else {
    log().Warn(
        "auth: which tenant signs in through which provider could not be read; tenants sign in with tavmo's own "
        "passwords only until it can",
        {{"err", b.error()}});
    binds = Bindings{};
  }

  std::vector<Entry> entries;
  std::set<std::string> envKinds;
  for (Entry e : env_) {
    envKinds.insert(e.Name);
    if (e.Name != "local") {
      if (auto it = bySlug.find(e.Slug); it != bySlug.end()) {
        e.InstanceID = it->second->ID;
        e.Label = it->second->Label;
      }
    }
    entries.push_back(std::move(e));
  }
  std::map<std::string, bool> seen;
  for (const auto& kind : PageKinds()) {
    if (envKinds.contains(kind)) continue;
    const Stored& st = stored[kind];
    if (!st.Exists || !st.Enabled) continue;
    Entry e;
    e.Name = e.Slug = kind;
    e.Origin = "page";
    e.From = std::string(kPageFrom);
    e = buildOne(std::move(e), st, nullptr, seen);
    if (auto it = bySlug.find(kind); it != bySlug.end()) {
      e.InstanceID = it->second->ID;
      e.Label = it->second->Label;
    }
    seen[kind] = true;
    entries.push_back(std::move(e));
  }
  for (const auto& row : rows) {
    std::string origin = row.Origin.empty() ? "page" : row.Origin;
    if (origin == "environment" || PrimarySlug(row.Slug, row.Driver) || !row.Enabled) continue;
    entries.push_back(rowEntry(row, origin, *binds, seen));
  }
  for (auto it = built_.begin(); it != built_.end();) {
    if (!seen.contains(it->first)) {
      it = built_.erase(it);
    } else {
      ++it;
    }
  }
  auto next = assemble(opts_, apiTok_, entries, std::move(binds));
  swap(next);
  raiseAlarms(next->Entries);
  return base::Ok();
}

}  // namespace tavmo::authsetup
