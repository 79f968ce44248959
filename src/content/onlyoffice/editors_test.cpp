#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "content/onlyoffice/config.h"
#include "content/onlyoffice/jwt.h"
#include "content/onlyoffice/service.h"

namespace tavmo::onlyoffice {
namespace {

constexpr const char* kEditorsSecret = "editors-secret";

TEST(EditingIdentities, EditorIDsFromCallbackUsers) {
  struct Case {
    std::vector<std::string> in;
    std::vector<int64_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {{"5", " 5 ", "x", "-3", "0", "7"}, {5, 7}},
           {{"anonymous", "", "12abc", "+4", "9223372036854775808"}, {}},
           {{"3", "1", "3", "2"}, {3, 1, 2}},
       }) {
    EXPECT_EQ(editorIDs(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(EditingIdentities, OpenersNarrowTheSessionAndAge) {
  auto svc = Service::New(nullptr, {}, "https://docs.example", kEditorsSecret, "https://files.example", {});
  EXPECT_EQ(svc->sessionEditors("k1", {"5", "7"}), (std::vector<int64_t>{5, 7}));
  svc->noteOpener("k1", 7);
  svc->noteOpener("", 5);
  svc->noteOpener("k1", 0);
  EXPECT_EQ(svc->sessionEditors("k1", {"5", "7"}), (std::vector<int64_t>{7}));
  EXPECT_EQ(svc->sessionEditors("k2", {"5", "7"}), (std::vector<int64_t>{5, 7}));
  EXPECT_EQ(svc->openersOf("k1").Users, (std::set<int64_t>{7}));

  // 49 hours later the opening no longer counts.
  base::detail::StepWallClockForTest(std::chrono::hours(49));
  auto later = svc->openersOf("k1");
  base::detail::StepWallClockForTest(-std::chrono::hours(49));
  EXPECT_FALSE(later.Known);
  EXPECT_TRUE(later.Users.empty());
}

TEST(EditingIdentities, EditorTokenNamesOnlyTheEditingUserOfTheKey) {
  auto svc = Service::New(nullptr, {}, "https://docs.example", kEditorsSecret, "https://files.example", {});
  auto cfg = [](std::string key, std::string mode, nlohmann::json id) {
    return nlohmann::json{{"document", {{"key", key}, {"url", "https://files.example/f"}}},
                          {"editorConfig", {{"mode", mode}, {"user", {{"id", id}, {"name", "Ann"}}}}}};
  };
  struct Case {
    const char* name;
    nlohmann::json claims;
    std::string secret;
    bool names;
  };
  for (const auto& c : std::vector<Case>{
           {"edit mode, same key and user", cfg("k1", "edit", "7"), kEditorsSecret, true},
           {"view mode", cfg("k1", "view", "7"), kEditorsSecret, false},
           {"another key", cfg("k2", "edit", "7"), kEditorsSecret, false},
           {"another user", cfg("k1", "edit", "8"), kEditorsSecret, false},
           {"id as a number", cfg("k1", "edit", 7), kEditorsSecret, false},
           {"another secret", cfg("k1", "edit", "7"), "not the secret", false},
           {"a callback's claims", {{"key", "k1"}, {"status", 2}}, kEditorsSecret, false},
       }) {
    auto tok = signHS256(c.claims, c.secret);
    ASSERT_TRUE(tok) << c.name;
    EXPECT_EQ(svc->editorTokenNames(base::Background(), " " + *tok + " ", "k1", 7), c.names) << c.name;
  }
  EXPECT_FALSE(svc->editorTokenNames(base::Background(), "  ", "k1", 7));
  auto unsignedSvc = Service::New(nullptr, {}, "https://docs.example", "", "https://files.example", {});
  auto tok = signHS256(cfg("k1", "edit", "7"), kEditorsSecret);
  ASSERT_TRUE(tok);
  EXPECT_FALSE(unsignedSvc->editorTokenNames(base::Background(), *tok, "k1", 7));
}

TEST(EditingIdentities, AnEditModeConfigurationNotesItsOpener) {
  auto svc = Service::New(nullptr, {}, "https://docs.example", kEditorsSecret, "https://files.example", {});
  model::Node node;
  node.ID = 41;
  node.StorageID = 1;
  node.Name = "Letter.docx";
  node.Path = "/Letter.docx";
  model::User ann;
  ann.ID = 7;
  ann.Email = "ann@example.com";
  auto view = svc->BuildConfigForNode(base::Background(), &node, &ann, "en", "view", {});
  ASSERT_TRUE(view) << view.error().message();
  const std::string key = svc->DocumentKey(node);
  EXPECT_FALSE(svc->openersOf(key).Known);
  auto anon = svc->BuildConfigForNode(base::Background(), &node, nullptr, "en", "edit", {});
  ASSERT_TRUE(anon) << anon.error().message();
  EXPECT_FALSE(svc->openersOf(key).Known);
  auto edit = svc->BuildConfigForNode(base::Background(), &node, &ann, "en", "edit", {});
  ASSERT_TRUE(edit) << edit.error().message();
  EXPECT_EQ(svc->openersOf(key).Users, (std::set<int64_t>{7}));
  // The configuration's own token names the opener as an editor of the key.
  EXPECT_TRUE(svc->editorTokenNames(base::Background(), edit->Config.value("token", ""), key, 7));
}

class EditorRights : public db::sqlstore::StoreTest {
 protected:
  model::User user(const std::string& mail, const std::string& role) {
    auto u = store->CreateUser(ctx, mail, "", role, "en", "UTC");
    EXPECT_TRUE(u) << u.error().message();
    return u.value_or(model::User{});
  }
};

TEST_F(EditorRights, RightsAreJudgedAsTheAccountStandsAtSaveTime) {
  model::Storage st = MakeStorage("docs");
  model::Node doc = MakeNode(st.ID, "/Letter.docx");
  auto svc = Service::New(store, {}, "https://docs.example", kEditorsSecret, "https://files.example", {});
  model::User ann = user("ann@example.com", "user");
  model::User vic = user("vic@example.com", "viewer");

  EXPECT_TRUE(svc->mayDo(ctx, doc, ann.ID, doc.Path, "files.modify"));
  EXPECT_TRUE(svc->mayCreate(ctx, doc, ann.ID, "/Letter (2).docx"));
  EXPECT_FALSE(svc->mayDo(ctx, doc, vic.ID, doc.Path, "files.modify"));
  EXPECT_FALSE(svc->mayDo(ctx, doc, 999999, doc.Path, "files.modify"));

  // Disabled after opening the document: no longer an editor.
  ASSERT_TRUE(store->SetUserEnabled(ctx, ann.ID, false));
  EXPECT_FALSE(svc->mayDo(ctx, doc, ann.ID, doc.Path, "files.modify"));
  EXPECT_FALSE(svc->mayCreate(ctx, doc, ann.ID, "/Letter (2).docx"));

  model::Node elsewhere = doc;
  elsewhere.StorageID = st.ID + 100;
  model::User bob = user("bob@example.com", "user");
  EXPECT_FALSE(svc->mayDo(ctx, elsewhere, bob.ID, doc.Path, "files.modify"));

  auto noStore = Service::New(nullptr, {}, "https://docs.example", kEditorsSecret, "https://files.example", {});
  EXPECT_FALSE(noStore->mayDo(ctx, doc, bob.ID, doc.Path, "files.modify"));
}

}  // namespace
}  // namespace tavmo::onlyoffice
