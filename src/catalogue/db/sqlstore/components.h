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

}  // namespace tavmo::db::sqlstore
