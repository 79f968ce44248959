#include <algorithm>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

class AssistantTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    alice = store->CreateUser(ctx, "alice@x.test", "", "user", "en", "UTC").value().ID;
    bob = store->CreateUser(ctx, "bob@x.test", "", "user", "en", "UTC").value().ID;
  }
  model::AssistantConversation assistantConv(int64_t user, std::string key, int64_t used_ms) {
    model::AssistantConversation c;
    c.UserID = user;
    c.Key = std::move(key);
    c.Title = "t-" + c.Key;
    c.State = R"({"m":[]})";
    c.CreatedMs = used_ms;
    c.UpdatedMs = used_ms;
    auto r = store->CreateAssistantConversation(ctx, c);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(c);
  }
  std::vector<std::string> assistantQueries(int64_t user, std::string_view surface) {
    std::vector<std::string> out;
    for (const auto& s : store->ListRecentSearches(ctx, user, surface, 0).value()) out.push_back(s.Query);
    return out;
  }
  int64_t alice = 0, bob = 0;
};

TEST_F(AssistantTest, ConversationsSaveUnderRevisionsAndStayWithTheirAccount) {
  model::AssistantConversation bad;
  bad.Key = "k";
  EXPECT_EQ(store->CreateAssistantConversation(ctx, bad).error().message(),
            "assistant conversation: missing user or key");

  model::AssistantConversation c = assistantConv(alice, "c1", 100);
  EXPECT_GT(c.ID, 0);
  EXPECT_EQ(c.Rev, 1);

  c.Title = "renamed";
  c.UpdatedMs = 200;
  EXPECT_TRUE(store->UpdateAssistantConversation(ctx, c, 1).value());
  EXPECT_EQ(c.Rev, 2);
  model::AssistantConversation stale = c;
  stale.Title = "stale";
  EXPECT_FALSE(store->UpdateAssistantConversation(ctx, stale, 1).value());
  auto got = store->GetAssistantConversation(ctx, alice, c.ID).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Title, "renamed");
  EXPECT_EQ(got->Rev, 2);
  EXPECT_EQ(got->State, R"({"m":[]})");

  // Another account neither reads, changes nor deletes it.
  EXPECT_FALSE(store->GetAssistantConversation(ctx, bob, c.ID).value());
  model::AssistantConversation foreign = c;
  foreign.UserID = bob;
  EXPECT_FALSE(store->UpdateAssistantConversation(ctx, foreign, 2).value());
  EXPECT_FALSE(store->DeleteAssistantConversation(ctx, bob, c.ID).value());
  EXPECT_TRUE(store->DeleteAssistantConversation(ctx, alice, c.ID).value());
  EXPECT_FALSE(store->DeleteAssistantConversation(ctx, alice, c.ID).value());
}

TEST_F(AssistantTest, ListingAndSweepOrderByLastUse) {
  assistantConv(alice, "old", 1000);
  assistantConv(alice, "edge", 2000);
  assistantConv(alice, "new", 3000);
  assistantConv(bob, "bobs", 10);
  auto list = store->ListAssistantConversations(ctx, alice, 0).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Key, "new");
  EXPECT_EQ(list[2].Key, "old");
  for (const auto& c : list) EXPECT_EQ(c.State, "");
  EXPECT_EQ(store->ListAssistantConversations(ctx, alice, 1).value().size(), 1u);

  // The sweep keeps a conversation used exactly at the cut.
  ASSERT_TRUE(store->DeleteAssistantConversationsBefore(ctx, 2000));
  list = store->ListAssistantConversations(ctx, alice, 0).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Key, "edge");
  EXPECT_TRUE(store->ListAssistantConversations(ctx, bob, 0).value().empty());

  assistantConv(bob, "bob2", 5000);
  ASSERT_TRUE(store->DeleteAssistantConversations(ctx, alice));
  EXPECT_TRUE(store->ListAssistantConversations(ctx, alice, 0).value().empty());
  EXPECT_EQ(store->ListAssistantConversations(ctx, bob, 0).value().size(), 1u);
}

TEST_F(AssistantTest, RecentSearchesMoveToTopAndTrim) {
  EXPECT_EQ(store->AddRecentSearch(ctx, alice, "admin", "", 20).error().message(),
            "recent search: missing user, surface or query");
  auto first = store->AddRecentSearch(ctx, alice, "admin", "report", 20).value();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->AddRecentSearch(ctx, alice, "admin", "q" + std::to_string(i), 20));
  auto again = store->AddRecentSearch(ctx, alice, "admin", "q5", 20).value();
  EXPECT_GT(again.ID, first.ID);
  auto queries = assistantQueries(alice, "admin");
  // The 21st distinct query pushed "report" out; "q5" moved to the top once.
  ASSERT_EQ(queries.size(), 20u);
  EXPECT_EQ(queries.front(), "q5");
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "q5"), 1);
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "report"), 0);
  EXPECT_EQ(store->ListRecentSearches(ctx, alice, "admin", 3).value().size(), 3u);

  // Keep 0 never trims; surfaces and accounts stay apart.
  ASSERT_TRUE(store->AddRecentSearch(ctx, alice, "admin", "fresh", 0));
  EXPECT_EQ(assistantQueries(alice, "admin").size(), 21u);
  if (!OnMySQL()) {
    // SQLite compares the text byte for byte: case makes a distinct entry.
    ASSERT_TRUE(store->AddRecentSearch(ctx, alice, "admin", "Q5", 0));
    EXPECT_EQ(assistantQueries(alice, "admin").size(), 22u);
  }
  ASSERT_TRUE(store->AddRecentSearch(ctx, alice, "files", "q5", 20));
  ASSERT_TRUE(store->AddRecentSearch(ctx, bob, "admin", "q5", 20));

  EXPECT_FALSE(store->DeleteRecentSearch(ctx, bob, again.ID).value());
  EXPECT_TRUE(store->DeleteRecentSearch(ctx, alice, again.ID).value());
  EXPECT_FALSE(store->DeleteRecentSearch(ctx, alice, again.ID).value());
  ASSERT_TRUE(store->ClearRecentSearches(ctx, alice, "admin"));
  EXPECT_TRUE(assistantQueries(alice, "admin").empty());
  EXPECT_EQ(assistantQueries(alice, "files"), std::vector<std::string>{"q5"});
  EXPECT_EQ(assistantQueries(bob, "admin"), std::vector<std::string>{"q5"});
}

}  // namespace
}  // namespace tavmo::db::sqlstore
