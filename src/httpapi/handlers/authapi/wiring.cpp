#include "httpapi/handlers/authapi/wiring.h"

#include "signin/auth/drivers/apitoken/apitoken.h"
#include "httpapi/handlers/authapi/auth_providers.h"
#include "signin/authsetup/factory.h"
#include "base/strings.h"
#include "catalogue/identity/identity.h"
#include "access/perm/loader.h"
#include "catalogue/db/store.h"

namespace tavmo::handlers::authapi {

namespace {

class guardAdapter final : public LoginGuard {
 public:
  explicit guardAdapter(std::shared_ptr<loginguard::Guard> g) : g_(std::move(g)) {}
  std::string Account(const base::Context& ctx, std::string_view typed) override { return g_->Account(ctx, typed); }
  Verdict Check(const base::Context& ctx, std::string_view identifier, std::string_view realm, std::string_view ip,
                std::string_view protocol) override {
    auto v = g_->Check(ctx, attempt(identifier, realm, ip, protocol));
    return {v.Blocked, v.Scope, v.RetryAfter};
  }
  Outcome Failed(const base::Context& ctx, std::string_view identifier, std::string_view realm, std::string_view ip,
                 std::string_view protocol, std::string_view reason) override {
    auto o = g_->Failed(ctx, attempt(identifier, realm, ip, protocol), reason);
    return {o.Locked, o.Scope, o.Remaining, o.Limit, o.RetryAfter, o.Unlimited};
  }
  void Succeeded(const base::Context& ctx, std::string_view identifier, std::string_view realm, std::string_view ip,
                 std::string_view protocol) override {
    g_->Succeeded(ctx, attempt(identifier, realm, ip, protocol));
  }
  void Release(std::string_view identifier, std::string_view realm, std::string_view ip,
               std::string_view protocol) override {
    g_->Release(attempt(identifier, realm, ip, protocol));
  }

 private:
  static loginguard::Attempt attempt(std::string_view identifier, std::string_view realm, std::string_view ip,
                                     std::string_view protocol) {
    return {std::string(identifier), std::string(realm), std::string(ip), std::string(protocol)};
  }
  std::shared_ptr<loginguard::Guard> g_;
};

}  // namespace

std::shared_ptr<LoginGuard> GuardFor(std::shared_ptr<loginguard::Guard> g) {
  if (!g) return nullptr;
  return std::make_shared<guardAdapter>(std::move(g));
}

base::Result<std::shared_ptr<authsetup::Live>> WireSignIn(const base::Context& root, const config::Config& cfg,
                                                          std::shared_ptr<db::Store> store,
                                                          const secretbox::Box& box, routes::HandlerSet& set,
                                                          const SignInServices& services) {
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
  auto env = services.EnvEntries ? *services.EnvEntries : authsetup::EnvEntries(root, cfg, store);
  auto live = authsetup::Live::New(root, std::move(opts), std::move(env));
  if (!live) return base::Fail(base::Wrap(live.error(), "auth"));
  (*live)->Start(root);
  (*live)->StartDirectorySync(root);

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
  a->Guard = services.Guard;
  a->Captcha = services.Captcha;
  a->Tenants = services.Tenants;
  a->MCPOAuth = services.MCPOAuth;
  a->ReturnOrigins = services.ReturnOrigins ? services.ReturnOrigins : returnto::NewOrigins(cfg.Auth.ReturnOrigins);

  auto self = std::make_shared<AuthSelf>();
  self->Store = store;
  self->Box = box;
  self->PasswordChanged = services.PasswordChanged;
  auto loader = perm::NewLoader(store);
  self->ACL = [loader](const base::Context& ctx, const model::User& u) { return loader->Load(ctx, &u); };

  RegisterAuth(set, a, self);
  if (services.Built) services.Built(a);

  auto providers = std::make_shared<AuthProviders>();
  providers->Store = store;
  providers->Live = *live;
  providers->DemoMode = cfg.Demo.Mode;
  RegisterAuthProviders(set, providers);
  return *live;
}

}  // namespace tavmo::handlers::authapi
