#include "catalogue/db/assistant.h"

#include <string>

#include "catalogue/db/tx.h"

namespace tavmo::db {
namespace {

constexpr std::string_view kConversationSelect =
    "SELECT id, user_id, conv_key, title, state, rev, created_ms, updated_ms FROM assistant_conversations";
constexpr std::string_view kRecentSearchSelect =
    "SELECT id, user_id, surface, query_text, searched_at FROM recent_searches";
constexpr int64_t kConversationListDefault = 100;

base::Result<model::AssistantConversation> scanConversation(sql::RowScanner& row) {
  model::AssistantConversation c;
  TRY(row.Scan(c.ID, c.UserID, c.Key, c.Title, c.State, c.Rev, c.CreatedMs, c.UpdatedMs));
  return c;
}

base::Result<model::RecentSearch> scanRecentSearch(sql::RowScanner& row) {
  model::RecentSearch s;
  TRY(row.Scan(s.ID, s.UserID, s.Surface, s.Query, s.SearchedAt));
  return s;
}

}  // namespace

// ---- conversations -------------------------------------------------------------

base::Result<model::AssistantConversation> AssistantSQL::CreateAssistantConversation(
    const base::Context& ctx, const model::AssistantConversation* c) const {
  if (c == nullptr || c->UserID == 0 || c->Key.empty())
    return base::Fail("assistant conversation: missing user or key");
  auto res = Conn(ctx, Pool).Exec(
      ctx,
      q("INSERT INTO assistant_conversations (user_id, conv_key, title, state, rev, created_ms, updated_ms)"
        " VALUES (?, ?, ?, ?, 1, ?, ?)"),
      c->UserID, c->Key, c->Title, c->State, c->CreatedMs, c->UpdatedMs);
  if (!res) return base::Fail(base::Wrap(res.error(), "insert assistant conversation"));
  sql::Row row = Conn(ctx, Pool).QueryRow(ctx, q(std::string(kConversationSelect) + " WHERE conv_key=? AND user_id=?"),
                                          c->Key, c->UserID);
  auto back = scanConversation(row);
  if (!back) return base::Fail(base::Wrap(back.error(), "read assistant conversation back"));
  return back;
}

base::Result<std::optional<model::AssistantConversation>> AssistantSQL::GetAssistantConversation(
    const base::Context& ctx, int64_t user_id, int64_t conversation_id) const {
  return queryRow<model::AssistantConversation>(ctx, Pool, scanConversation, "get assistant conversation",
                                                q(std::string(kConversationSelect) + " WHERE id=? AND user_id=?"),
                                                conversation_id, user_id);
}

base::Result<std::vector<model::AssistantConversation>> AssistantSQL::ListAssistantConversations(
    const base::Context& ctx, int64_t user_id, int64_t limit) const {
  if (limit <= 0) limit = kConversationListDefault;
  return queryRows<model::AssistantConversation>(
      ctx, Pool,
      [](sql::RowScanner& row) -> base::Result<model::AssistantConversation> {
        model::AssistantConversation c;
        auto st = row.Scan(c.ID, c.UserID, c.Key, c.Title, c.Rev, c.CreatedMs, c.UpdatedMs);
        if (!st) return base::Fail(base::Wrap(st.error(), "list assistant conversations"));
        return c;
      },
      "list assistant conversations",
      q("SELECT id, user_id, conv_key, title, rev, created_ms, updated_ms FROM assistant_conversations"
        " WHERE user_id=? ORDER BY updated_ms DESC, id DESC LIMIT ?"),
      user_id, limit);
}

base::Result<bool> AssistantSQL::UpdateAssistantConversation(const base::Context& ctx, model::AssistantConversation* c,
                                                             int64_t expected_rev) const {
  if (c == nullptr) return false;
  return updateAtRev(ctx, Pool, "update assistant conversation", c->Rev, expected_rev,
                     q("UPDATE assistant_conversations SET title=?, state=?, updated_ms=?, rev=?"
                       " WHERE id=? AND user_id=? AND rev=?"),
                     c->Title, c->State, c->UpdatedMs, expected_rev + 1, c->ID, c->UserID, expected_rev);
}

base::Result<bool> AssistantSQL::DeleteAssistantConversation(const base::Context& ctx, int64_t user_id,
                                                             int64_t conversation_id) const {
  auto found = GetAssistantConversation(ctx, user_id, conversation_id);
  if (!found) return base::Fail(base::Wrap(found.error(), "delete assistant conversation"));
  if (!*found) return false;
  TRY(counted(Conn(ctx, Pool).Exec(ctx, q("DELETE FROM assistant_conversations WHERE id=? AND user_id=?"),
                                   conversation_id, user_id),
              "delete assistant conversation"));
  return true;
}

base::Status AssistantSQL::DeleteAssistantConversations(const base::Context& ctx, int64_t user_id) const {
  TRY(counted(Conn(ctx, Pool).Exec(ctx, q("DELETE FROM assistant_conversations WHERE user_id=?"), user_id),
              "delete assistant conversations"));
  return base::Ok();
}

base::Status AssistantSQL::DeleteAssistantConversationsBefore(const base::Context& ctx, int64_t before_ms) const {
  TRY(counted(Conn(ctx, Pool).Exec(ctx, q("DELETE FROM assistant_conversations WHERE updated_ms<?"), before_ms),
              "sweep assistant conversations"));
  return base::Ok();
}

// ---- recent searches -----------------------------------------------------------

base::Result<model::RecentSearch> RecentSearchSQL::AddRecentSearch(const base::Context& ctx, int64_t user_id,
                                                                   std::string_view surface, std::string_view query,
                                                                   int64_t keep) const {
  if (user_id == 0 || surface.empty() || query.empty())
    return base::Fail("recent search: missing user, surface or query");
  TRY(counted(Conn(ctx, Pool).Exec(ctx, q("DELETE FROM recent_searches WHERE user_id=? AND surface=? AND query_text=?"),
                                   user_id, surface, query),
              "drop earlier recent search"));
  TRY(counted(
      Conn(ctx, Pool).Exec(ctx, q("INSERT INTO recent_searches (user_id, surface, query_text) VALUES (?, ?, ?)"),
                           user_id, surface, query),
      "insert recent search"));
  sql::Row row = Conn(ctx, Pool).QueryRow(
      ctx,
      q(std::string(kRecentSearchSelect) + " WHERE user_id=? AND surface=? AND query_text=? ORDER BY id DESC LIMIT 1"),
      user_id, surface, query);
  auto added = scanRecentSearch(row);
  if (!added) return base::Fail(base::Wrap(added.error(), "read recent search back"));
  if (keep > 0) {
    auto rows = Conn(ctx, Pool).Query(
        ctx, q("SELECT id FROM recent_searches WHERE user_id=? AND surface=? ORDER BY id DESC"), user_id, surface);
    if (!rows) return base::Fail(base::Wrap(rows.error(), "list recent searches to trim"));
    std::vector<int64_t> beyond;
    for (int64_t n = 0; rows->Next(); ++n) {
      int64_t id = 0;
      TRY(rows->Scan(id));
      if (n >= keep) beyond.push_back(id);
    }
    TRY(rows->Err());
    rows->Close();
    for (int64_t id : beyond)
      TRY(counted(Conn(ctx, Pool).Exec(ctx, q("DELETE FROM recent_searches WHERE id=? AND user_id=?"), id, user_id),
                  "trim recent searches"));
  }
  return added;
}

base::Result<std::vector<model::RecentSearch>> RecentSearchSQL::ListRecentSearches(const base::Context& ctx,
                                                                                   int64_t user_id,
                                                                                   std::string_view surface,
                                                                                   int64_t limit) const {
  std::string stmt = std::string(kRecentSearchSelect) + " WHERE user_id=? AND surface=? ORDER BY id DESC";
  if (limit > 0) {
    stmt += " LIMIT ?";
    return queryRows<model::RecentSearch>(ctx, Pool, scanRecentSearch, "list recent searches", q(stmt), user_id,
                                          surface, limit);
  }
  return queryRows<model::RecentSearch>(ctx, Pool, scanRecentSearch, "list recent searches", q(stmt), user_id, surface);
}

base::Result<bool> RecentSearchSQL::DeleteRecentSearch(const base::Context& ctx, int64_t user_id,
                                                       int64_t search_id) const {
  int64_t id = 0;
  auto st = Conn(ctx, Pool)
                .QueryRow(ctx, q("SELECT id FROM recent_searches WHERE id=? AND user_id=?"), search_id, user_id)
                .Scan(id);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return false;
    return base::Fail(base::Wrap(st.error(), "find recent search"));
  }
  TRY(counted(Conn(ctx, Pool).Exec(ctx, q("DELETE FROM recent_searches WHERE id=? AND user_id=?"), search_id, user_id),
              "delete recent search"));
  return true;
}

base::Status RecentSearchSQL::ClearRecentSearches(const base::Context& ctx, int64_t user_id,
                                                  std::string_view surface) const {
  TRY(counted(
      Conn(ctx, Pool).Exec(ctx, q("DELETE FROM recent_searches WHERE user_id=? AND surface=?"), user_id, surface),
      "clear recent searches"));
  return base::Ok();
}

}  // namespace tavmo::db
