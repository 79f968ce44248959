#include "handlers/authapi/wiring.h"

#include "auth/drivers/apitoken/apitoken.h"
#include "authsetup/factory.h"
#include "base/strings.h"
#include "identity/identity.h"
#include "perm/loader.h"

namespace tavmo::handlers {

base::Result<std::shared_ptr<authsetup::Live>> WireSignIn(const base::Context& root, const config::Config& cfg,
                                                          std::shared_ptr<db::Store> store,
                                                          const secretbox::Box& box, api::HandlerSet& set) {
  authsetup::Options opts;
  opts.Store = store;
  opts.Box = box;
  opts.MultiTenant = cfg.MultiTenant;
  opts.RecoveryLogin = cfg.Auth.RecoveryLogin;
  opts.PublicURL = cfg.PublicURL;
  opts.LoginEmailToken = cfg.Auth.LoginEmailToken;
  opts.RetryBackoff = {std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
                       std::chrono::seconds(60)};
  opts.NewAPIToken = [](std::shared_ptr<db::Store> s) -> base::Result<std::shared_ptr<auth::Driver>> {
    return std::shared_ptr<auth::Driver>(auth::apitoken::New(std::move(s)));
  };
  auto env = authsetup::EnvEntries(root, cfg, store);
  auto live = authsetup::Live::New(root, std::move(opts), std::move(env));
  if (!live) return base::Fail(base::Wrap(live.error(), "auth"));
  (*live)->Start(root);

  auto a = std::make_shared<Auth>();
  a->Store = store;
  a->LocalAuth = (*live)->Login();
  a->OIDCAuth = (*live)->OIDC();
  a->PublicURL = cfg.PublicURL;
  a->MultiTenant = cfg.MultiTenant;
  a->CookieDomain = cfg.CookieDomain;
  a->OIDCLocalLogout = cfg.Auth.OIDC.LocalLogout();
  a->EmailToken = identity::EmailToken(cfg.Auth.LoginEmailToken).value_or("local");
  if (cfg.MultiTenant) a->Handoffs = std::make_shared<auth::HandoffStore>();
  a->Live = *live;
  if (cfg.Demo.Mode) {
    std::string demo(base::TrimSpace(cfg.Demo.User));
    a->DemoUser = demo.empty() ? std::string(config::kDemoUser) : demo;
  }
  a->Box = box;

  auto self = std::make_shared<AuthSelf>();
  self->Store = store;
  self->Box = box;
  auto loader = perm::NewLoader(store);
  self->ACL = [loader](const base::Context& ctx, const model::User& u) { return loader->Load(ctx, &u); };

  RegisterAuth(set, a, self);
  return *live;
}

}  // namespace tavmo::handlers
