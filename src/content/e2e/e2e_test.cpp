#include "content/e2e/e2e.h"

#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::e2e {
namespace {

class E2ERootTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    main = MakeStorage("main");
    MakeNode(main.ID, "/Team", "dir");
    MakeNode(main.ID, "/Team/Secret", "dir");
    MakeNode(main.ID, "/Team/Secret/.tavmo-e2e.json");
    MakeNode(main.ID, "/Team/Open", "dir");
    // A folder named like the key file marks nothing.
    MakeNode(main.ID, "/Team/Open/.tavmo-e2e.json", "dir");
    vault = MakeStorage("vault");
    MakeNode(vault.ID, "/.tavmo-e2e.json");
  }
  model::Storage main, vault;
};

TEST_F(E2ERootTest, TheNearestKeyFileAboveAFolderNamesItsRoot) {
  struct {
    int64_t storage;
    const char* folder;
    std::optional<std::string> root;
  } cases[] = {
      {0, "/Team/Secret", "Team/Secret"},   {0, "Team/Secret/a/b/", "Team/Secret"}, {0, "/Team", std::nullopt},
      {0, "/Team/Open", std::nullopt},       {0, "/", std::nullopt},                  {0, "/Team/Secret/../Open", std::nullopt},
      {1, "/", ""},                          {1, "/deep/down", ""},
  };
  for (const auto& c : cases) {
    int64_t sid = c.storage == 0 ? main.ID : vault.ID;
    EXPECT_EQ(FindRoot(ctx, *store, sid, c.folder), c.root) << c.storage << " " << c.folder;
  }
}

TEST_F(E2ERootTest, AnItemIsUnderEncryptionOnlyWhenAFolderHoldingItIsARoot) {
  EXPECT_TRUE(UnderEncrypted(ctx, *store, main.ID, "/Team/Secret/report.pdf"));
  EXPECT_TRUE(UnderEncrypted(ctx, *store, main.ID, "/Team/Secret/a/b.txt"));
  // The root folder itself lies in a plain folder.
  EXPECT_FALSE(UnderEncrypted(ctx, *store, main.ID, "/Team/Secret"));
  EXPECT_FALSE(UnderEncrypted(ctx, *store, main.ID, "/Team/Open/x"));
  EXPECT_TRUE(UnderEncrypted(ctx, *store, vault.ID, "/anything"));
  EXPECT_FALSE(UnderEncrypted(ctx, *store, vault.ID, "/"));

  // A trashed key file no longer marks its folder.
  auto key = store->GetNodeByPath(ctx, main.ID, pathkey::Hash(main.ID, "/Team/Secret/.tavmo-e2e.json"));
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_TRUE(store->SoftDeleteAndRetag(ctx, key->ID, "/.tavmo-trash/k.json", pathkey::Hash(main.ID, "/.tavmo-trash/k.json"),
                                        "/Team/Secret/.tavmo-e2e.json", std::nullopt));
  EXPECT_FALSE(UnderEncrypted(ctx, *store, main.ID, "/Team/Secret/report.pdf"));
}

TEST_F(E2ERootTest, AStandaloneEncryptedFileIsALiveFileNamedDotTve) {
  MakeNode(main.ID, "/Team/Report.PDF.TVE");
  MakeNode(main.ID, "/Team/folder.tve", "dir");
  MakeNode(main.ID, "/Team/.tve");
  MakeNode(main.ID, "/Team/gone.tve");
  auto gone = store->GetNodeByPath(ctx, main.ID, pathkey::Hash(main.ID, "/Team/gone.tve"));
  ASSERT_TRUE(gone);
  ASSERT_TRUE(store->SoftDeleteAndRetag(ctx, gone->ID, "/.tavmo-trash/g.tve", pathkey::Hash(main.ID, "/.tavmo-trash/g.tve"),
                                        "/Team/gone.tve", std::nullopt));
  struct {
    const char* path;
    bool is;
  } cases[] = {{"Team/Report.PDF.TVE", true}, {"/Team//./Report.PDF.TVE/", true}, {"Team/folder.tve", false},
               {"Team/.tve", false},           {"Team/gone.tve", false},            {"Team/none.tve", false}};
  for (const auto& c : cases) EXPECT_EQ(FileAt(ctx, *store, main.ID, c.path), c.is) << c.path;
}

TEST(E2EMagic, EachFormatIsToldByItsFirstEightBytes) {
  for (std::string_view head : {"tavmoe2e....", "tavmotve", "tavmovlt\x01"}) EXPECT_TRUE(HasMagic(head)) << head;
  for (std::string_view head : {"tavmoe2", "", "TAVMOE2E", "%PDF-1.7"}) EXPECT_FALSE(HasMagic(head)) << head;
}

}  // namespace
}  // namespace tavmo::e2e
