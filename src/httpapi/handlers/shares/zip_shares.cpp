#include "httpapi/handlers/shares/zip_shares.h"

#include <fmt/format.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_records.h"
#include "httpapi/handlers/shares/linkpolicy.h"

namespace tavmo::handlers::shares {

sharezip::ShareList ActiveFolderShares(std::shared_ptr<db::Store> store, std::shared_ptr<acl::Resolver> access,
                                       kit::StorageResolverFunc drivers) {
  return [store = std::move(store), access = std::move(access), drivers = std::move(drivers)](
             const base::Context& ctx) -> base::Result<std::vector<sharezip::DirShare>> {
    constexpr int64_t kPage = 500;
    constexpr int64_t kMax = 100000;
    std::vector<sharezip::DirShare> out;
    for (int64_t offset = 0;; offset += kPage) {
      auto page = TRY(store->ListAllShares(ctx, std::nullopt, true, kPage, offset));
      if (page.Total > kMax || offset + static_cast<int64_t>(page.Items.size()) > kMax)
        return base::Fail(base::Errorf("sharezip: more than {} active shares; refusing a partial list", kMax));
      for (const auto& m : page.Items) {
        const model::Share& link = m.Share;
        if (link.Kind == "drop" || link.RevokedAt) continue;
        auto node = store->GetNode(ctx, link.NodeID);
        if (!node) {
          if (db::IsNotFound(node.error())) continue;
          return base::Fail(node.error());
        }
        if (node->Type != "dir" || node->DeletedAt) continue;
        auto drv = drivers ? drivers(node->StorageID) : base::Result<storage::DriverPtr>(base::Fail("no drivers"));
        if (!drv) continue;  // an archive of a storage that cannot be opened is not built now
        out.push_back({node->StorageID, node->Path, node->ID,
                       InsideFolder(LinkMembers(ctx, access, store, link, node->StorageID), *drv, node->Path)});
      }
      if (static_cast<int64_t>(page.Items.size()) < kPage) break;
    }
    return out;
  };
}

}  // namespace tavmo::handlers::shares
