// File associations, app thumbnail limits, thumbnails by generator and
// a person's preference documents, answered by the shared component.
#include "catalogue/db/file_assoc.h"

#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlstore {
namespace {

// SQLite and MySQL take "?" marks and the catalogue time text.
FileAssocSQL fileAssocSQL(const Store& s) { return FileAssocSQL{{s.db(), {}, CatalogueTime}}; }

}  // namespace

base::Result<void> Store::DeleteAppThumbLimits(const base::Context& ctx, int64_t plugin_id) {
  return fileAssocSQL(*this).DeleteAppThumbLimits(ctx, plugin_id);
}
base::Result<bool> Store::DeleteFileAssociation(const base::Context& ctx, std::string_view capability,
                                                std::string_view ext) {
  return fileAssocSQL(*this).DeleteFileAssociation(ctx, capability, ext);
}
base::Result<std::optional<model::AppThumbLimits>> Store::GetAppThumbLimits(const base::Context& ctx,
                                                                            int64_t plugin_id) {
  return fileAssocSQL(*this).GetAppThumbLimits(ctx, plugin_id);
}
base::Result<std::vector<model::FileAssociation>> Store::ListFileAssociations(const base::Context& ctx) {
  return fileAssocSQL(*this).ListFileAssociations(ctx);
}
base::Result<void> Store::PutAppThumbLimits(const base::Context& ctx, const model::AppThumbLimits& limits) {
  return fileAssocSQL(*this).PutAppThumbLimits(ctx, &limits);
}
base::Result<void> Store::PutFileAssociation(const base::Context& ctx, const model::FileAssociation& association) {
  return fileAssocSQL(*this).PutFileAssociation(ctx, &association);
}
base::Result<std::vector<UserPrefsDoc>> Store::ListUserPrefs(const base::Context& ctx, int64_t user_id) {
  return fileAssocSQL(*this).ListUserPrefs(ctx, user_id);
}
base::Result<NameMap<int64_t>> Store::ThumbnailGenerators(const base::Context& ctx, const OptIDs& storage_ids) {
  return fileAssocSQL(*this).ThumbnailGenerators(ctx, storage_ids);
}

}  // namespace tavmo::db::sqlstore
