#include "server/security_start.h"

#include "base/log.h"
#include "base/strings.h"
#include "clientip/auto.h"
#include "clientip/clientip.h"
#include "identity/identity.h"

namespace tavmo::server {

namespace {

base::Logger securityLog() { return base::DefaultLogger(); }

class securitySettings final : public dbsetting::Store {
 public:
  explicit securitySettings(db::Store& s) : s_(s) {}
  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) override {
    return s_.GetSetting(ctx, key);
  }
  base::Status UpsertSetting(const base::Context& ctx, std::string_view key, std::string_view value) override {
    return s_.UpsertSetting(ctx, key, value);
  }

 private:
  db::Store& s_;
};

}  // namespace

Security::~Security() {
  if (cancel_) cancel_();
  tasks_.Wait();
  if (restoreSource_) restoreSource_();
}

base::Result<std::unique_ptr<Security>> StartSecurity(const base::Context& root, const config::Config& cfg,
                                                      std::shared_ptr<db::Store> store) {
  std::string token;
  if (!base::TrimSpace(cfg.Auth.LoginEmailToken).empty()) {
    auto t = identity::EmailToken(cfg.Auth.LoginEmailToken);
    if (!t) return base::Fail(base::Wrap(t.error(), "TAVMO_OS_LOGIN_EMAIL_TOKEN"));
    token = *t;
  } else {
    token = identity::EmailToken("").value_or("local");
  }

  std::unique_ptr<Security> s(new Security());
  if (store) {
    securitySettings settings(*store);
    if (auto seeded = loginguard::SeedTrustedProxies(root, &settings, cfg.TrustedProxies); !seeded) {
      securityLog().Warn("loginguard: could not seed the trusted proxies; the configuration's list applies this start",
                         {{"err", seeded.error()}});
    }
  }
  s->Guard = std::make_shared<loginguard::Guard>();
  s->Guard->Store = loginguard::CatalogueStore(store);
  if (cfg.Demo.Mode) {
    std::string demo(base::TrimSpace(cfg.Demo.User));
    s->Guard->ExemptAccounts(
        loginguard::DemoAccount(demo.empty() ? std::string(config::kDemoUser) : demo, store, token));
  }
  if (auto st = s->Guard->Load(root); !st) {
    securityLog().Warn("loginguard: started without the table's settings or counters", {{"err", st.error()}});
  }
  s->restoreSource_ = clientip::SetSource(s->Guard->TrustedProxySource(cfg.TrustedProxies));
  clientip::RefreshAuto();

  Security* self = s.get();
  s->Guard->OnTick = [self](const base::Context& ctx) {
    clientip::RefreshAuto();
    if (auto prune = self->OfficePruner.load()) (*prune)(ctx);
  };
  auto [ctx, cancel] = base::WithCancel(root);
  s->cancel_ = cancel;
  s->tasks_.Go("loginguard", [g = s->Guard, ctx] { g->Run(ctx); });
  return s;
}

void ReportSignIn(const authsetup::Live& live) {
  auto set = live.Current();
  if (!set) return;
  if (set->Recovery()) {
    securityLog().Info("auth: password sign-in is off; the bootstrap administrator can still use it, for recovery",
                       {{"disable_with", "TAVMO_AUTH_RECOVERY_LOGIN=false"}});
  }
  if (!set->PasswordLogin()) securityLog().Warn("auth: no password login driver is enabled; sign-in is SSO/token only");
  if (set->HasDirectory())
    securityLog().Info("auth: directory passwords accepted on the file protocols", {{"driver", "ldap"}});
  securityLog().Info("auth: sign-in",
                     {{"methods", base::Join(set->Names(), ",")}, {"password_chain", live.LoginName()}});
}

}  // namespace tavmo::server
