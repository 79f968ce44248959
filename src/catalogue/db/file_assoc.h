// Which handlers are asked, per capability ("open", "thumbnail") and file
// extension, and which are switched off (file_associations); per-app
// limits of thumbnail calls (app_thumb_limits); and the count of ready
// thumbnails by the generator that drew them; and a person's stored
// preference documents (user_prefs). Lists are stored as given;
// applying them is the file-association service's job.
//
// Dialect-neutral; stateless and safe for concurrent use. Statements run on
// Conn and join a carried transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/sql_component.h"
#include "catalogue/db/store_types.h"
#include "catalogue/model/apps.h"

namespace tavmo::db {

struct FileAssocSQL : ComponentSQL {
  // Every rule by capability, then extension.
  base::Result<std::vector<model::FileAssociation>> ListFileAssociations(const base::Context& ctx) const;
  // Replaces the rule of its capability and extension in one transaction.
  base::Status PutFileAssociation(const base::Context& ctx, const model::FileAssociation* rule) const;
  base::Result<bool> DeleteFileAssociation(const base::Context& ctx, std::string_view capability,
                                           std::string_view ext) const;
  base::Result<std::optional<model::AppThumbLimits>> GetAppThumbLimits(const base::Context& ctx,
                                                                       int64_t plugin_id) const;
  base::Status PutAppThumbLimits(const base::Context& ctx, const model::AppThumbLimits* limits) const;
  base::Status DeleteAppThumbLimits(const base::Context& ctx, int64_t plugin_id) const;
  // Ready thumbnails of live nodes per generator ("" for none), within the
  // listed storages (no list: all; an empty list: none).
  base::Result<NameMap<int64_t>> ThumbnailGenerators(const base::Context& ctx, const OptIDs& storage_ids) const;
  // Every stored preference document of the user (user_prefs), latest
  // first, then by surface.
  base::Result<std::vector<UserPrefsDoc>> ListUserPrefs(const base::Context& ctx, int64_t user_id) const;
};

// The JSON array a handler list is stored as; none is "[]".
std::string EncodeHandlerList(const std::optional<std::vector<std::string>>& list);
// The handler list of a stored column: anything but a JSON array of texts
// reads as an empty list.
std::vector<std::string> DecodeHandlerList(std::string_view text);

}  // namespace tavmo::db
