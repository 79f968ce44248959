// Single sign-on choices and the book of sign-ins between their start and
// the provider's callback.
#include <map>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/basepath/basepath.h"
#include "kit/tenant/tenant.h"
#include "lib/crypto/random.h"
#include "lib/http/cookie.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/drivers/multioidc/multioidc.h"
#include "signin/auth/drivers/oidc/oidc.h"
#include "signin/auth/realm.h"
#include "signin/authsetup/methods_live.h"

namespace tavmo::authsetup {

namespace {

constexpr size_t kMaxFlows = 20000;
constexpr auto kFlowLifetime = std::chrono::minutes(10);

struct pendingFlow {
  std::string key;
  int64_t tenant = 0;
  std::string redirect;
  base::Time expires;
};

}  // namespace

base::Error ErrFlowBusy() {
  static const base::Error e =
      auth::SSORefused("busy", base::Error("oidc: too many sign-ins in flight; try again in a few minutes"));
  return e;
}

base::Error ErrFlowExpired() {
  static const base::Error e = auth::SSORefused(
      "expired", base::Error("oidc: the callback carries no sign-in this server started (no flow cookie, or one it "
                             "does not know); a multi-tenant install signs nobody in without knowing the tenant"));
  return e;
}

class flowBook {
 public:
  explicit flowBook(const Options& opts)
      : rows(std::make_shared<auth::multioidc::Dispatcher>(
            opts.Store, nullptr, [box = opts.Box](std::string_view sealed) -> base::Result<std::string> {
              if (!box) return base::Fail("no secret box");
              auto s = TRY(box->Open(sealed));
              return std::string(s.view());
            })) {}

  base::Result<std::string> put(pendingFlow f) {
    std::string key = TRY(crypto::RandomToken(24));
    base::Time now = base::Now();
    std::lock_guard lock(mu_);
    std::erase_if(flows_, [&](const auto& kv) { return kv.second.expires < now; });
    if (flows_.size() >= kMaxFlows) return base::Fail(ErrFlowBusy());
    flows_[key] = std::move(f);
    return key;
  }

  std::optional<pendingFlow> take(std::string_view key) {
    if (key.empty()) return std::nullopt;
    base::Time now = base::Now();
    std::lock_guard lock(mu_);
    auto it = flows_.find(std::string(key));
    if (it == flows_.end()) return std::nullopt;
    pendingFlow f = std::move(it->second);
    flows_.erase(it);
    if (f.expires < now) return std::nullopt;
    return f;
  }

  std::shared_ptr<auth::multioidc::Dispatcher> rows;

 private:
  std::mutex mu_;
  std::map<std::string, pendingFlow> flows_;
};

std::shared_ptr<flowBook> newFlowBook(const Options& opts) { return std::make_shared<flowBook>(opts); }

namespace {

http::Cookie flowCookie(const http::Request& r, std::string value, int max_age) {
  http::Cookie c;
  c.name = std::string(kFlowCookie);
  c.value = std::move(value);
  c.path = basepath::CookiePath(r.Context());
  c.http_only = true;
  c.secure = auth::oidc::SecureRequest(r);
  c.same_site = http::SameSite::kLax;
  c.max_age = max_age;
  return c;
}

auth::oidc::Flow flowRecord(const pendingFlow& f, const Set& set) {
  auth::oidc::Flow rec;
  rec.RedirectURL = f.redirect;
  int64_t main = set.GetBindings() != nullptr ? set.GetBindings()->Main : 0;
  rec.Tenant.ProviderID = set.MultiTenant() ? f.tenant : 0;
  rec.Tenant.Main = f.tenant == 0 || f.tenant == main;
  return rec;
}

}  // namespace

base::Result<Set::FlowTenant> Set::flowTenant(const base::Context& ctx, const http::Request& r) const {
  FlowTenant out;
  if (!multiTenant || !store) return out;
  std::string realm = tenant::NormalizeRealm(r.QueryValue("realm"));
  auth::StoreRealms<db::Store> realms(*store);
  auto res = auth::ResolveLoginRealm(ctx, realms, realm, !realm.empty(), auth::multioidc::RequestHost(r), "");
  if (res.Err || !res.Realm) return base::Fail(ErrNoSuchSignIn);
  out.Row = res.Realm->Tenant;
  int64_t main = binds ? binds->Main : 0;
  out.ID = !out.Row || out.Row->IsSupertenant ? main : out.Row->ID;
  return out;
}

std::string Set::callbackOn(const base::Context& ctx, const http::Request& r) const {
  std::string host = auth::multioidc::RequestHost(r);
  if (!multiTenant || host.empty() || !store) return "";
  auto p = store->GetProviderByHost(ctx, host);
  if (!p || !*p || (*p)->IsSupertenant) return "";
  std::string scheme = base::EqualFold(base::TrimSpace(r.header.Get("X-Forwarded-Proto")), "http") ? "http" : "https";
  return scheme + "://" + host + basepath::Path(ctx, "/api/auth/oidc/callback");
}

std::vector<SSOChoice> Live::SSOChoices(const base::Context& ctx, const model::Provider* tenant, int64_t tenant_id,
                                        std::string_view host) const {
  auto set = Current();
  std::vector<SSOChoice> out;
  if (set->MultiTenant() && tenant != nullptr && !tenant->IsSupertenant && auth::multioidc::Qualifies(*tenant)) {
    if (auto d = flows_->rows->TenantDriver(ctx, tenant, host); d) out.push_back({"tenant", tenant->Name, *d, true});
  }
  auto view = set->For(tenant_id);
  for (const auto& e : view->SSO) {
    if (auto d = std::dynamic_pointer_cast<auth::OIDCDriver>(e.Driver)) out.push_back({e.Slug, e.Label, d, false});
  }
  return out;
}

base::Status Live::startFlow(http::ResponseWriter& w, const http::Request& r) {
  auto set = Current();
  std::string instance(base::TrimSpace(r.QueryValue("instance")));
  if (!set->MultiTenant() && instance.empty()) {
    if (!set->OIDC()) return base::Fail(ErrOIDCNotConfigured);
    return set->OIDC()->StartFlow(w, r);
  }
  const base::Context& ctx = r.Context();
  auto ft = TRY(set->flowTenant(ctx, r));
  auto choices = SSOChoices(ctx, ft.Row ? &*ft.Row : nullptr, ft.ID, auth::multioidc::RequestHost(r));
  const SSOChoice* chosen = nullptr;
  for (const auto& c : choices) {
    if (instance.empty() || c.Key == instance) {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr) return base::Fail(ErrNoSuchSignIn);
  pendingFlow f{chosen->Key, ft.ID, chosen->own ? std::string() : set->callbackOn(ctx, r), base::Now() + kFlowLifetime};
  std::string key = TRY(flows_->put(f));
  http::SetCookie(w.Header(), flowCookie(r, key, 600));
  http::Request fr = r.WithContext(auth::oidc::WithFlow(ctx, flowRecord(f, *set)));
  return chosen->drv->StartFlow(w, fr);
}

base::Result<auth::LoginResult> Live::handleCallback(http::ResponseWriter& w, const http::Request& r) {
  auto set = Current();
  std::optional<pendingFlow> f;
  if (auto c = r.CookieNamed(kFlowCookie)) {
    f = flows_->take(c->value);
    http::SetCookie(w.Header(), flowCookie(r, "", -1));
  }
  if (!f) {
    if (set->MultiTenant()) return base::Fail(ErrFlowExpired());
    if (!set->OIDC()) return base::Fail(ErrOIDCNotConfigured);
    return set->OIDC()->HandleCallback(w, r);
  }
  const base::Context& ctx = r.Context();
  std::optional<model::Provider> row;
  if (set->MultiTenant() && opts_.Store && f->tenant != 0) {
    if (auto p = opts_.Store->GetProvider(ctx, f->tenant)) row = std::move(*p);
  }
  auto choices = SSOChoices(ctx, row ? &*row : nullptr, f->tenant, auth::multioidc::RequestHost(r));
  const SSOChoice* chosen = nullptr;
  for (const auto& c : choices)
    if (c.Key == f->key) chosen = &c;
  if (chosen == nullptr) return base::Fail(ErrNoSuchSignIn);
  auto rec = flowRecord(*f, *set);
  http::Request fr = r.WithContext(auth::oidc::WithFlow(ctx, rec));
  auto res = TRY(chosen->drv->HandleCallback(w, fr));

  int64_t expected = rec.Tenant.ProviderID;
  if (rec.Tenant.Main && expected == 0 && opts_.Store) {
    if (auto sup = opts_.Store->GetSupertenant(ctx); sup && *sup) expected = (*sup)->ID;
  }
  const auto& tid = res.User.ProviderID;
  bool ok = tid && *tid != 0 ? expected != 0 && *tid == expected : rec.Tenant.Main;
  if (ok) return res;
  if (opts_.Store && !res.Token.empty()) (void)opts_.Store->DeleteSession(ctx, auth::local::SessionKey(res.Token));
  return base::Fail(base::Errorf("oidc: account {} is not in tenant {}, the one the sign-in was started for", res.User.ID,
                                 f->tenant));
}

}  // namespace tavmo::authsetup
