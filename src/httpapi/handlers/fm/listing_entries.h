// Listing entries: catalogue nodes projected into the flat "files" rows of
// the file manager's listings, the names and states filled in before, and
// the marks added after (thumbnails, folder previews, partial sizes,
// end-to-end folders, stars).
//
// Free functions over the request's own rows; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "catalogue/db/areas/node_meta.h"
#include "catalogue/db/areas/nodes.h"
#include "catalogue/db/areas/versions_thumbnails.h"
#include "httpapi/handlers/fm/manager.h"

namespace tavmo::handlers::fm {

// The note shown for a failed or skipped thumbnail, from its error.
using ThumbNoteFunc = std::function<std::string(std::string_view error)>;

std::vector<nlohmann::json> ProjectFileNodes(std::string_view storage_name, const std::vector<model::Node>& nodes,
                                             bool folders_only, const kit::AccessSet* set, ThumbURLSigner* signer,
                                             int64_t viewer, const ThumbNoteFunc& note = {});
void HydrateLinkStates(const base::Context& ctx, db::NodesStore* store, std::vector<model::Node>& nodes);
void HydrateThumbs(const base::Context& ctx, db::VersionsThumbnailsStore* store, ThumbRefresher* refresher,
                   std::vector<model::Node>& nodes);
// "/api/files/thumb/<id>?<signed query>&v=<generated ms>".
std::string ThumbURL(ThumbURLSigner* signer, int64_t node_id, int64_t storage_id, const model::Thumbnail& t);
void annotateFolderPreviews(const base::Context& ctx, db::VersionsThumbnailsStore* store, ThumbRefresher* refresher,
                            ThumbURLSigner* signer, int64_t storage_id, const std::vector<model::Node>& nodes,
                            const kit::AccessSet* set, std::vector<nlohmann::json>& entries);
// The "preview" lists of the folders among nodes, by folder id (folders
// without one are absent).
std::map<int64_t, nlohmann::json> folderPreviews(const base::Context& ctx, db::VersionsThumbnailsStore* store,
                                                 ThumbRefresher* refresher, ThumbURLSigner* signer,
                                                 int64_t storage_id, const std::vector<const model::Node*>& folders,
                                                 const kit::AccessSet* set);
// "size_partial" on folder entries whose size is still being counted: those
// known only to the storage (their "size" 0), all of them during a first
// scan, and those the lazy catalogue has not finished.
void annotateSizes(const base::Context& ctx, LazyCatalogue* lazy, const model::Storage& st,
                   std::vector<nlohmann::json>& entries, const std::optional<nlohmann::json>& coverage);
// Entries of objects listed by the storage that have no catalogue row (no
// "id"); reserved names and what set cannot see are left out.
std::vector<nlohmann::json> projectDriverObjects(std::string_view storage_name, std::string_view folder,
                                                 const std::vector<storage::Object>& objects, bool folders_only,
                                                 const kit::AccessSet* set);
// The rows to list (matched rows in listing order, drifted ones as updated
// copies, then unseen rows still on their way or marked unavailable) and
// the listed objects without a row.
std::pair<std::vector<model::Node>, std::vector<storage::Object>> mergeListing(
    const std::vector<model::Node>& rows, const std::vector<storage::Object>& objects);
// "starred": true on rows whose id the caller starred.
void AnnotateStarred(const base::Context& ctx, db::NodeMetaStore* store, std::vector<nlohmann::json>& rows);

// ---- end-to-end folders (key file rows in the catalogue) ----------------------------
// "e2e": true on folder entries that hold a key file.
void annotateE2e(const base::Context& ctx, db::NodesStore* store, const model::Storage& st,
                 std::vector<nlohmann::json>& entries);
// "e2e_vault": true on those of them that are the root of a vault in set.
void annotateVaults(const kit::AccessSet* set, std::vector<nlohmann::json>& entries);
// Whether a listing's envelope (its JSON text before "files") says the
// listed folder lies in an encrypted folder, and in a vault.
struct ListedRoots {
  bool inFolder = false;
  bool inVault = false;
};
ListedRoots listedRoots(std::string_view head);
// "encrypted" on the file entries of the folder the envelope head tells of.
void stampListedKinds(std::string_view head, std::vector<nlohmann::json>& entries);

}  // namespace tavmo::handlers::fm
