// Co-editing records, answered by the shared component.
#include "catalogue/db/coedit.h"

#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlstore {
namespace {

// SQLite and MySQL both take "?" marks: the component needs only the handle.
CoEditSQL coEditSQL(const Store& s) { return CoEditSQL{s.db(), {}}; }

}  // namespace

base::Result<bool> Store::DeleteCoEditMember(const base::Context& ctx, std::string_view sid, std::string_view client) {
  return coEditSQL(*this).DeleteCoEditMember(ctx, sid, client);
}
base::Result<void> Store::DeleteCoEditSession(const base::Context& ctx, std::string_view sid) {
  return coEditSQL(*this).DeleteCoEditSession(ctx, sid);
}
base::Result<std::optional<model::CoEditBlob>> Store::GetCoEditBlob(const base::Context& ctx, std::string_view sid,
                                                                    std::string_view name) {
  return coEditSQL(*this).GetCoEditBlob(ctx, sid, name);
}
base::Result<std::optional<model::CoEditMember>> Store::GetCoEditMember(const base::Context& ctx, std::string_view sid,
                                                                        std::string_view client) {
  return coEditSQL(*this).GetCoEditMember(ctx, sid, client);
}
base::Result<std::optional<model::CoEditSession>> Store::GetCoEditSession(const base::Context& ctx,
                                                                          std::string_view sid) {
  return coEditSQL(*this).GetCoEditSession(ctx, sid);
}
base::Result<std::optional<model::CoEditSession>> Store::GetCoEditSessionByDoc(const base::Context& ctx,
                                                                               std::string_view doc_key) {
  return coEditSQL(*this).GetCoEditSessionByDoc(ctx, doc_key);
}
base::Result<bool> Store::InsertCoEditBlob(const base::Context& ctx, const model::CoEditBlob& blob) {
  return coEditSQL(*this).InsertCoEditBlob(ctx, &blob);
}
base::Result<void> Store::InsertCoEditEntry(const base::Context& ctx, const model::CoEditEntry& entry) {
  return coEditSQL(*this).InsertCoEditEntry(ctx, &entry);
}
base::Result<void> Store::InsertCoEditMember(const base::Context& ctx, const model::CoEditMember& member) {
  return coEditSQL(*this).InsertCoEditMember(ctx, &member);
}
base::Result<bool> Store::InsertCoEditSession(const base::Context& ctx, const model::CoEditSession& session) {
  model::CoEditSession s = session;  // the component sets the revision on its copy
  return coEditSQL(*this).InsertCoEditSession(ctx, &s);
}
base::Result<std::vector<model::CoEditCursor>> Store::ListCoEditCursors(const base::Context& ctx, std::string_view sid,
                                                                        int64_t after_ms) {
  return coEditSQL(*this).ListCoEditCursors(ctx, sid, after_ms);
}
base::Result<std::vector<model::CoEditEntry>> Store::ListCoEditEntries(const base::Context& ctx, std::string_view sid,
                                                                       int64_t after_seq, int64_t limit) {
  return coEditSQL(*this).ListCoEditEntries(ctx, sid, after_seq, limit);
}
base::Result<std::vector<model::CoEditMember>> Store::ListCoEditMembers(const base::Context& ctx,
                                                                        std::string_view sid) {
  return coEditSQL(*this).ListCoEditMembers(ctx, sid);
}
base::Result<std::vector<model::CoEditSession>> Store::ListIdleCoEditSessions(const base::Context& ctx, int64_t limit) {
  return coEditSQL(*this).ListIdleCoEditSessions(ctx, limit);
}
base::Result<std::vector<model::CoEditMember>> Store::ListStaleCoEditMembers(const base::Context& ctx,
                                                                             int64_t before_ms, int64_t limit) {
  return coEditSQL(*this).ListStaleCoEditMembers(ctx, before_ms, limit);
}
base::Result<void> Store::PutCoEditCursor(const base::Context& ctx, const model::CoEditCursor& cursor) {
  return coEditSQL(*this).PutCoEditCursor(ctx, &cursor);
}
base::Result<void> Store::SetCoEditMemberCounter(const base::Context& ctx, std::string_view sid,
                                                 std::string_view client, int64_t counter) {
  return coEditSQL(*this).SetCoEditMemberCounter(ctx, sid, client, counter);
}
base::Result<bool> Store::TouchCoEditMember(const base::Context& ctx, std::string_view sid, std::string_view client,
                                            int64_t seen_ms) {
  return coEditSQL(*this).TouchCoEditMember(ctx, sid, client, seen_ms);
}
base::Result<bool> Store::UpdateCoEditSession(const base::Context& ctx, model::CoEditSession& session,
                                              int64_t expected_rev) {
  return coEditSQL(*this).UpdateCoEditSession(ctx, &session, expected_rev);
}

}  // namespace tavmo::db::sqlstore
