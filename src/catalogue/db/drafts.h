// Drafts of new documents: the draft file's node and the folder and name
// the document is meant for (table drafts), read joined with the node's
// facts. Dialect-neutral; stateless and safe for concurrent use.
// Statements run on Conn and join a carried transaction.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/sql_component.h"
#include "catalogue/model/apps.h"

namespace tavmo::db {

struct DraftSQL : ComponentSQL {
  // Stores the draft and reads it back by its key.
  base::Result<model::Draft> CreateDraft(const base::Context& ctx, const model::Draft* d) const;
  // The no-rows error when there is no such draft.
  base::Result<model::Draft> GetDraftByKey(const base::Context& ctx, std::string_view key) const;
  base::Result<model::Draft> GetDraftByNode(const base::Context& ctx, int64_t node_id) const;
  // The user's drafts whose node is live, newest first.
  base::Result<std::vector<model::Draft>> ListLiveDrafts(const base::Context& ctx, int64_t user_id) const;
  base::Result<int64_t> CountLiveDrafts(const base::Context& ctx, int64_t user_id) const;
  // Only the row; the draft file is left alone.
  base::Status DeleteDraft(const base::Context& ctx, int64_t draft_id) const;
};

}  // namespace tavmo::db
