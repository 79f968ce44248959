#include "catalogue/db/drivers/sqlite/components.h"

#include "catalogue/db/drivers/sqlite/dialect.h"
#include "catalogue/db/drivers/sqlite/rows.h"
#include "catalogue/db/store_codecs.h"

namespace tavmo::db::sqlite {

CatalogueFolderSQL catalogueFolders(const Store& s) {
  CatalogueDialect d;
  if (s.mysql()) d.Upsert = [](std::string_view stmt) { return UpsertForMySQL(stmt); };
  d.Time = &CatalogueTime;
  return CatalogueFolderSQL(s.db(), std::move(d));
}

NodesUnderSQL nodesUnder(const Store& s) {
  NodesUnderSQL c;
  c.Pool = s.db();
  c.Time = &CatalogueTime;
  c.Columns = std::string(kNodeColumns);
  c.Scan = &ScanNode;
  if (s.postgres()) {
    // Byte order, through the index on a 512-character prefix of the path.
    c.Path = s.Bytewise("path");
    c.Key = [](std::string_view x) { return "left(" + std::string(x) + ", 512) COLLATE \"C\""; };
  }
  return c;
}

VanishedSQL vanished(const Store& s) { return VanishedSQL{s.db(), {}}; }
NodeUnavailableSQL nodeUnavailable(const Store& s) { return NodeUnavailableSQL{s.db(), {}}; }
NodeLinkStateSQL nodeLinkState(const Store& s) { return NodeLinkStateSQL{s.db(), {}}; }
NodeDeletedBySQL nodeDeletedBy(const Store& s) { return NodeDeletedBySQL{s.db(), {}}; }

}  // namespace tavmo::db::sqlite
