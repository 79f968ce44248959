// The catalogue's storage order and its per-tenant mail and page templates:
//   StorageOrderSQL: the administrator's order of storages (sort_order);
//   TemplateSQL: templates (tenant 0 holds the instance-wide ones) saved
//     under optimistic revisions, with the last rendering failure of each
//     revision.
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

// A save whose expected revision is no longer the stored one; the editor
// reloads.
inline const base::Sentinel kErrTemplateChanged{"the template was changed since it was opened"};

struct StorageOrderSQL : ComponentSQL {
  // Unorders the unordered ids, then numbers the ordered ones from 1, in
  // one transaction.
  base::Status SetStorageOrder(const base::Context& ctx, const IDs& ordered, const IDs& unordered) const;
};

struct TemplateSQL : ComponentSQL {
  // The tenant's templates by key.
  base::Result<std::vector<model::Template>> ListTemplates(const base::Context& ctx, int64_t tenant_id) const;
  // None when the pair has no row.
  base::Result<std::optional<model::Template>> GetTemplate(const base::Context& ctx, int64_t tenant_id,
                                                           std::string_view key) const;
  // Saves under expected_revision (0 or less: whatever is stored) and
  // answers the stored record; kErrTemplateChanged when another save came
  // first.
  base::Result<model::Template> PutTemplate(const base::Context& ctx, const model::Template* tmpl,
                                            int64_t expected_revision) const;
  base::Result<bool> DeleteTemplate(const base::Context& ctx, int64_t tenant_id, std::string_view key) const;
  // Every template of a tenant above 0; the count removed.
  base::Result<int64_t> DeleteTenantTemplates(const base::Context& ctx, int64_t tenant_id) const;
  // Stamps the failure on that revision only; a moved template is left as
  // it is.
  base::Status NoteTemplateFailure(const base::Context& ctx, int64_t tenant_id, std::string_view key, int64_t revision,
                                   std::string_view message, base::Time at) const;
};

}  // namespace tavmo::db
