// Adding a tenant's domains and checking where their CNAMEs point.
#include <algorithm>

#include "base/strings.h"
#include "catalogue/db/tenant_hosts.h"
#include "httpapi/tenantdomain/tenantdomain.h"

namespace tavmo::tenantdomain {

namespace {

constexpr base::Duration kSweepEvery = base::hours(6);

// A DNS name as compared: one final dot dropped, lower case.
std::string canonical(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::ToLower(name);
}

}  // namespace

base::Time DomainService::now() const { return Now ? Now() : base::Now(); }

base::Status DomainService::refuseReserved(const base::Context& ctx, const std::string& name) {
  std::string base = db::TenantDomain();
  if (!base.empty() && (name == base || name.ends_with("." + base))) return base::Fail(ErrDomainReserved);
  for (const auto& h : PlatformHosts) {
    std::string host = base::ToLower(base::TrimSpace(h));
    if (!host.empty() && host == name) return base::Fail(ErrDomainReserved);
  }
  auto tenants = TRY(Store->ListProviders(ctx));
  for (const auto& t : tenants) {
    if (base::ToLower(base::TrimSpace(t.Host)) == name) return base::Fail(ErrDomainReserved);
  }
  return base::Ok();
}

base::Result<model::ProviderDomain> DomainService::Add(const base::Context& ctx, const model::Provider& tenant,
                                                       std::string_view domain, std::optional<int64_t> creator) {
  if (db::PlatformSubdomain(&tenant).empty()) return base::Fail(ErrNoTenantDomain);
  auto name = Normalize(domain);
  if (!name) return base::Fail(ErrDomainInvalid);
  TRY(refuseReserved(ctx, *name));
  auto existing = TRY(Store->GetProviderDomain(ctx, *name));
  if (existing) return base::Fail(ErrDomainTaken);
  model::ProviderDomain want;
  want.ProviderID = tenant.ID;
  want.Domain = *name;
  want.CreatedBy = creator;
  auto made = Store->CreateProviderDomain(ctx, want);
  if (made) return made;
  // Another request may have added the name in between.
  if (auto again = Store->GetProviderDomain(ctx, *name); again && *again) return base::Fail(ErrDomainTaken);
  return base::Fail(made.error());
}

base::Result<Finding> DomainService::Look(const base::Context& ctx, const model::Provider& tenant,
                                          std::string_view domain) {
  std::string target = db::PlatformSubdomain(&tenant);
  if (target.empty()) return base::Fail(ErrNoTenantDomain);
  std::string name = canonical(domain);
  auto [look, cancel] = base::WithTimeout(ctx, LookTimeout);
  std::shared_ptr<dns::Resolver> r = Resolver ? Resolver : std::make_shared<dns::System>();
  Finding f;
  auto cname = r->LookupCNAME(look, name);
  if (!cname) {
    cancel();
    if (base::Is(cname.error(), dns::ErrNotFound)) {
      f.Definite = true;
      f.Code = "no_record";
      f.Why = "no record: " + name + " does not resolve";
      f.Params = {{"domain", name}};
    } else {
      f.Code = "dns_failed";
      f.Why = "the DNS could not be asked: " + cname.error().message();
      f.Params = {{"detail", cname.error().message()}};
    }
    return f;
  }
  f.Definite = true;
  f.Found = canonical(*cname);
  if (f.Found == target) {
    cancel();
    f.Pointed = true;
    return f;
  }
  if (f.Found == name) {
    f.Code = "no_cname";
    f.Why = "no CNAME: " + name + " has address records of its own";
    f.Params = {{"domain", name}};
  } else {
    f.Code = "points_elsewhere";
    f.Why = "points at " + f.Found + ", not " + target;
    f.Params = {{"found", f.Found}, {"target", target}};
  }
  // A platform subdomain that is itself a CNAME cannot be pointed at:
  // the chain ends elsewhere whatever the tenant does.
  if (auto wild = r->LookupCNAME(look, target); wild && canonical(*wild) != target) {
    std::string via = canonical(*wild), base = db::TenantDomain();
    f.Code = "wildcard_cname";
    f.Why = target + " is a CNAME to " + via + ": the platform's record for *." + base +
            " must be address records (A/AAAA)";
    f.Params = {{"target", target}, {"found", via}, {"tenant_domain", base}};
  }
  cancel();
  return f;
}

base::Result<DomainService::Checked> DomainService::Check(const base::Context& ctx,
                                                          const model::ProviderDomain& domain) {
  // The row as it was: domain may alias what the store updates.
  const model::ProviderDomain was = domain;
  auto tenant = Store->GetProvider(ctx, was.ProviderID);
  if (!tenant) return base::Fail(base::Wrapf(tenant.error(), "domain {}: its tenant", was.Domain));
  Finding f = TRY(Look(ctx, *tenant, was.Domain));
  std::string status = was.Status;
  if (f.Pointed) {
    status = "active";
  } else if (f.Definite && was.Status == "active") {
    status = "suspended";
  }
  TRY(Store->SetProviderDomainStatus(ctx, was.ID, status, model::DomainCheck{f.Why, f.Code, f.Params}, now()));
  auto back = TRY(Store->GetProviderDomainByID(ctx, was.ID));
  if (!back) return Checked{was, false};
  bool changed = (was.Status == "active") != (status == "active");
  if (changed && Notify && (status == "suspended" || was.Status == "suspended")) {
    Notify(ctx, *tenant, *back, status);
  }
  return Checked{*back, changed};
}

base::Result<DomainService::Swept> DomainService::Sweep(const base::Context& ctx) {
  auto all = TRY(Store->ListProviderDomains(ctx, 0));
  Swept s;
  for (const auto& d : all) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    auto c = Check(ctx, d);
    if (!c) continue;
    s.Checked++;
    if (c->Changed) s.Changed++;
  }
  return s;
}

void DomainService::Run(const base::Context& ctx, base::Duration interval) {
  if (interval <= base::Duration::zero()) interval = kSweepEvery;
  while (base::Sleep(ctx, interval)) (void)Sweep(ctx);
}

}  // namespace tavmo::tenantdomain
