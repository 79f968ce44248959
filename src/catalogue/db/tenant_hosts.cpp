#include "catalogue/db/tenant_hosts.h"

#include <atomic>
#include <memory>

#include "base/strings.h"
#include "kit/tenant/tenant.h"

namespace tavmo::db {
namespace {

std::atomic<std::shared_ptr<const std::string>> tenantDomainValue{std::make_shared<const std::string>()};

}  // namespace

std::string NormalizeHost(std::string_view host) {
  std::string h = base::ToLower(base::TrimSpace(host));
  return std::string(base::Trim(h, "."));
}

void SetTenantDomain(std::string_view domain) {
  tenantDomainValue.store(std::make_shared<const std::string>(NormalizeHost(domain)));
}

std::string TenantDomain() { return *tenantDomainValue.load(); }

std::string PlatformSubdomain(const model::Provider* tenant) {
  std::string domain = TenantDomain();
  if (domain.empty() || tenant == nullptr || tenant->IsSupertenant || tenant->Realm.empty()) return "";
  return tenant->Realm + "." + domain;
}

std::string RealmOfPlatformSubdomain(std::string_view host) {
  std::string domain = TenantDomain();
  if (domain.empty()) return "";
  std::string h = NormalizeHost(host);
  std::string suffix = "." + domain;
  if (!h.ends_with(suffix)) return "";
  std::string label = h.substr(0, h.size() - suffix.size());
  if (label.empty() || label.find('.') != std::string::npos) return "";
  return label;
}

sql::Value ProviderRealmOnCreate(const model::Provider* tenant) {
  if (tenant == nullptr || tenant->IsSupertenant) return sql::Value(sql::Null{});
  std::string realm = tenant::NormalizeRealm(tenant->Realm);
  if (realm.empty()) realm = tenant::NormalizeRealm(tenant->Slug);
  if (realm.empty()) return sql::Value(sql::Null{});
  return sql::Value(std::move(realm));
}

}  // namespace tavmo::db
