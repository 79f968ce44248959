// Drafts of new documents, answered by the shared component.
#include "catalogue/db/drafts.h"

#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlstore {

base::Result<int64_t> Store::CountLiveDrafts(const base::Context& ctx, int64_t user_id) {
  return DraftSQL{{db_, {}, {}}}.CountLiveDrafts(ctx, user_id);
}
base::Result<model::Draft> Store::CreateDraft(const base::Context& ctx, const model::Draft& draft) {
  return DraftSQL{{db_, {}, {}}}.CreateDraft(ctx, &draft);
}
base::Result<void> Store::DeleteDraft(const base::Context& ctx, int64_t draft_id) {
  return DraftSQL{{db_, {}, {}}}.DeleteDraft(ctx, draft_id);
}
base::Result<model::Draft> Store::GetDraftByKey(const base::Context& ctx, std::string_view key) {
  return DraftSQL{{db_, {}, {}}}.GetDraftByKey(ctx, key);
}
base::Result<model::Draft> Store::GetDraftByNode(const base::Context& ctx, int64_t node_id) {
  return DraftSQL{{db_, {}, {}}}.GetDraftByNode(ctx, node_id);
}
base::Result<std::vector<model::Draft>> Store::ListLiveDrafts(const base::Context& ctx, int64_t user_id) {
  return DraftSQL{{db_, {}, {}}}.ListLiveDrafts(ctx, user_id);
}

}  // namespace tavmo::db::sqlstore
