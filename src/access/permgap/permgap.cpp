#include "access/permgap/permgap.h"

#include <algorithm>
#include <vector>

#include "access/perm/gaps.h"
#include "catalogue/db/store.h"

namespace tavmo::permgap {

void Announce(const base::Context& ctx, db::Store* store, Notifier* notifier, const base::Logger& log) {
  if (store == nullptr || notifier == nullptr) return;
  auto ann = perm::AnnounceGaps(ctx, *store);
  if (!ann) {
    log.Warn("perm: could not check the roles for a missing permission", {{"err", ann.error()}});
    return;
  }
  if (ann->New.empty()) return;
  log.Warn("perm: saved roles allow adding files but not encrypting; Admin -> Roles lists them",
           {{"open", int64_t(ann->Open.size())}, {"new", int64_t(ann->New.size())}});
  base::Context bg = base::WithoutCancel(ctx);
  if (auto st = notifier->PermissionGaps(bg, std::nullopt, int64_t(ann->Open.size())); !st)
    log.Warn("perm: could not tell the administrators about the roles", {{"err", st.error()}});

  std::vector<int64_t> tenants;  // first appearance order
  for (const auto& g : ann->New)
    if (g.ProviderID && std::find(tenants.begin(), tenants.end(), *g.ProviderID) == tenants.end())
      tenants.push_back(*g.ProviderID);
  for (int64_t t : tenants) {
    auto p = store->GetProvider(bg, t);
    if (!p || p->IsSupertenant) continue;  // the supertenant's administrators are the instance's
    int64_t open = std::count_if(ann->Open.begin(), ann->Open.end(),
                                 [&](const perm::Gap& g) { return g.ProviderID && *g.ProviderID == t; });
    auto users = store->ListUsersByProvider(bg, t);
    if (!users) {
      log.Warn("perm: could not tell a tenant's administrators about its roles", {{"tenant", t}, {"err", users.error()}});
      continue;
    }
    for (const auto& u : *users)
      if (u.Enabled && u.Role == "admin") (void)notifier->PermissionGaps(bg, u.ID, open);
  }
}

}  // namespace tavmo::permgap
