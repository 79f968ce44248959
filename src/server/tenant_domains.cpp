#include "server/tenant_domains.h"

#include <cstdlib>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/notify/notices.h"

namespace tavmo::server {

namespace {

class acmeSink final : public owntls::Status {
 public:
  explicit acmeSink(std::shared_ptr<tenantdomain::ACMEStatus> s) : s_(std::move(s)) {}
  void Obtained(std::string_view host, base::Time not_after) override { s_->Obtained(host, not_after); }
  void Failed(std::string_view host, const base::Error& err) override { s_->Failed(host, &err); }
  void Problem(std::string_view host, std::string_view detail) override { s_->Problem(host, detail); }

 private:
  std::shared_ptr<tenantdomain::ACMEStatus> s_;
};

}  // namespace

std::shared_ptr<owntls::Status> ACMEStatusSink(std::shared_ptr<tenantdomain::ACMEStatus> status) {
  return std::make_shared<acmeSink>(std::move(status));
}

std::shared_ptr<tenantdomain::DomainService> NewDomainService(const config::Config& cfg,
                                                              std::shared_ptr<db::Store> store,
                                                              std::shared_ptr<notify::Notifications> notify,
                                                              base::Logger log) {
  auto svc = std::make_shared<tenantdomain::DomainService>();
  svc->Store = std::make_shared<tenantdomain::DomainStoreOver<db::Store>>(store);
  svc->PlatformHosts = owntls::PlatformHosts(cfg);
  const char* server = std::getenv("TAVMO_DNS_SERVER");
  std::string dnsServer = server ? std::string(base::TrimSpace(server)) : std::string();
  if (!dnsServer.empty()) log.Info("tenant domain: DNS questions go to TAVMO_DNS_SERVER", {{"server", dnsServer}});
  svc->Resolver = std::make_shared<dns::System>(dnsServer);
  if (cfg.TLS.ACME()) svc->ACMEs = std::make_shared<tenantdomain::ACMEStatus>();
  if (notify) {
    svc->Notify = [store, notify, log](const base::Context& ctx, const model::Provider& tenant,
                                       const model::ProviderDomain& domain, const std::string& status) {
      auto users = store->ListUsersByProvider(ctx, tenant.ID);
      if (!users) {
        log.Warn("tenant domain: could not tell the tenant's administrators",
                 {{"domain", domain.Domain}, {"err", users.error()}});
        return;
      }
      for (const auto& u : *users) {
        if (!u.Enabled || u.Role != "admin") continue;
        if (auto sent = notify->Send(ctx, notify::TenantDomainChanged(u.ID, &domain, status == "suspended")); !sent) {
          log.Warn("tenant domain: could not tell the tenant's administrators",
                   {{"domain", domain.Domain}, {"err", sent.error()}});
        }
      }
    };
  }
  return svc;
}

}  // namespace tavmo::server
