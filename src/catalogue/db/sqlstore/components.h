// The shared node and folder components as this store wires them: the
// store's handle, "?" marks, CatalogueTime, the node column list and
// reader, and the store's upsert hook. Cheap to make per call.
#pragma once

#include "catalogue/db/catalogue_folders.h"
#include "catalogue/db/node_state.h"
#include "catalogue/db/nodes_under.h"
#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlstore {

CatalogueFolderSQL catalogueFolders(const Store& s);
NodesUnderSQL nodesUnder(const Store& s);
VanishedSQL vanished(const Store& s);
NodeUnavailableSQL nodeUnavailable(const Store& s);
NodeLinkStateSQL nodeLinkState(const Store& s);
NodeDeletedBySQL nodeDeletedBy(const Store& s);

// Moves the live rows below the prefixes into the trash at dest (retag) or
// brings the trashed rows below them back at dest (restore). Rows whose
// update fails are skipped; the result counts the rows that failed, and
// the first failure is kept in first_error.
struct SubtreeMove {
  int64_t moved = 0;
  int64_t failed = 0;
  std::optional<base::Error> first_error;
};
base::Result<SubtreeMove> retagTrashedSubtree(const base::Context& ctx, const Store& s, int64_t storage_id,
                                              const std::vector<std::string>& prefixes, std::string_view dest);
base::Result<SubtreeMove> restoreTrashedSubtree(const base::Context& ctx, const Store& s, int64_t storage_id,
                                                const std::vector<std::string>& prefixes, std::string_view dest);

}  // namespace tavmo::db::sqlstore
