// The assistant's conversations and the searches people made in a search
// box:
//   AssistantSQL: one row per conversation (assistant_conversations),
//     saved under a revision counter so two tabs cannot interleave;
//   RecentSearchSQL: recent queries per account and surface
//     (recent_searches), newest first, trimmed to a number kept.
//
// Every operation matches on the account too, so an account never reads
// or changes another's rows. Dialect-neutral; stateless and safe for
// concurrent use. Statements run on Conn and join a carried transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/sql_component.h"
#include "catalogue/model/apps.h"

namespace tavmo::db {

struct AssistantSQL : ComponentSQL {
  // Stores a new conversation at revision 1 and reads it back.
  base::Result<model::AssistantConversation> CreateAssistantConversation(const base::Context& ctx,
                                                                         const model::AssistantConversation* c) const;
  base::Result<std::optional<model::AssistantConversation>> GetAssistantConversation(const base::Context& ctx,
                                                                                     int64_t user_id,
                                                                                     int64_t conversation_id) const;
  // Most recently used first, without the state; limit 0 or less is 100.
  base::Result<std::vector<model::AssistantConversation>> ListAssistantConversations(const base::Context& ctx,
                                                                                     int64_t user_id,
                                                                                     int64_t limit) const;
  // Compare-and-set on the revision: true (and c->Rev moved on) when the
  // row still had expected_rev.
  base::Result<bool> UpdateAssistantConversation(const base::Context& ctx, model::AssistantConversation* c,
                                                 int64_t expected_rev) const;
  base::Result<bool> DeleteAssistantConversation(const base::Context& ctx, int64_t user_id,
                                                 int64_t conversation_id) const;
  base::Status DeleteAssistantConversations(const base::Context& ctx, int64_t user_id) const;
  // The retention sweep: conversations last used before before_ms.
  base::Status DeleteAssistantConversationsBefore(const base::Context& ctx, int64_t before_ms) const;
};

struct RecentSearchSQL : ComponentSQL {
  // Moves the query to the top and, with keep above 0, trims the list to
  // the newest keep.
  base::Result<model::RecentSearch> AddRecentSearch(const base::Context& ctx, int64_t user_id, std::string_view surface,
                                                    std::string_view query, int64_t keep) const;
  // Newest first; limit 0 or less lists all.
  base::Result<std::vector<model::RecentSearch>> ListRecentSearches(const base::Context& ctx, int64_t user_id,
                                                                    std::string_view surface, int64_t limit) const;
  base::Result<bool> DeleteRecentSearch(const base::Context& ctx, int64_t user_id, int64_t search_id) const;
  base::Status ClearRecentSearches(const base::Context& ctx, int64_t user_id, std::string_view surface) const;
};

}  // namespace tavmo::db
