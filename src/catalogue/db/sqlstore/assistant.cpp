// Assistant conversations and recent searches, answered by the shared
// components.
#include "catalogue/db/assistant.h"

#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlstore {

base::Result<model::RecentSearch> Store::AddRecentSearch(const base::Context& ctx, int64_t user_id,
                                                         std::string_view surface, std::string_view query,
                                                         int64_t keep) {
  return RecentSearchSQL{{db_, {}, {}}}.AddRecentSearch(ctx, user_id, surface, query, keep);
}
base::Result<void> Store::ClearRecentSearches(const base::Context& ctx, int64_t user_id, std::string_view surface) {
  return RecentSearchSQL{{db_, {}, {}}}.ClearRecentSearches(ctx, user_id, surface);
}
base::Result<model::AssistantConversation> Store::CreateAssistantConversation(
    const base::Context& ctx, const model::AssistantConversation& conversation) {
  return AssistantSQL{{db_, {}, {}}}.CreateAssistantConversation(ctx, &conversation);
}
base::Result<bool> Store::DeleteAssistantConversation(const base::Context& ctx, int64_t user_id,
                                                      int64_t conversation_id) {
  return AssistantSQL{{db_, {}, {}}}.DeleteAssistantConversation(ctx, user_id, conversation_id);
}
base::Result<void> Store::DeleteAssistantConversations(const base::Context& ctx, int64_t user_id) {
  return AssistantSQL{{db_, {}, {}}}.DeleteAssistantConversations(ctx, user_id);
}
base::Result<void> Store::DeleteAssistantConversationsBefore(const base::Context& ctx, int64_t before_ms) {
  return AssistantSQL{{db_, {}, {}}}.DeleteAssistantConversationsBefore(ctx, before_ms);
}
base::Result<bool> Store::DeleteRecentSearch(const base::Context& ctx, int64_t user_id, int64_t search_id) {
  return RecentSearchSQL{{db_, {}, {}}}.DeleteRecentSearch(ctx, user_id, search_id);
}
base::Result<std::optional<model::AssistantConversation>> Store::GetAssistantConversation(const base::Context& ctx,
                                                                                          int64_t user_id,
                                                                                          int64_t conversation_id) {
  return AssistantSQL{{db_, {}, {}}}.GetAssistantConversation(ctx, user_id, conversation_id);
}
base::Result<std::vector<model::AssistantConversation>> Store::ListAssistantConversations(const base::Context& ctx,
                                                                                          int64_t user_id,
                                                                                          int64_t limit) {
  return AssistantSQL{{db_, {}, {}}}.ListAssistantConversations(ctx, user_id, limit);
}
base::Result<std::vector<model::RecentSearch>> Store::ListRecentSearches(const base::Context& ctx, int64_t user_id,
                                                                         std::string_view surface, int64_t limit) {
  return RecentSearchSQL{{db_, {}, {}}}.ListRecentSearches(ctx, user_id, surface, limit);
}
base::Result<bool> Store::UpdateAssistantConversation(const base::Context& ctx,
                                                      model::AssistantConversation& conversation,
                                                      int64_t expected_rev) {
  return AssistantSQL{{db_, {}, {}}}.UpdateAssistantConversation(ctx, &conversation, expected_rev);
}

}  // namespace tavmo::db::sqlstore
