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

// One plain folder, two encrypted ones on one storage and a second storage
// whose "safe" is encrypted too.
class TransferGuardTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    main = MakeStorage("main");
    for (const char* dir : {"/docs", "/docs/deep", "/safe", "/safe/sub", "/other", "/other/in", "/gone"}) {
      MakeNode(main.ID, dir, "dir");
    }
    MakeNode(main.ID, "/docs/report.pdf");
    MakeNode(main.ID, "/safe/.tavmo-e2e.json");
    MakeNode(main.ID, "/safe/a.txt");
    MakeNode(main.ID, "/other/.tavmo-e2e.json");
    MakeNode(main.ID, "/gone/.tavmo-e2e.json");
    auto key = store->GetNodeByPath(ctx, main.ID, pathkey::Hash(main.ID, "/gone/.tavmo-e2e.json"));
    ASSERT_TRUE(key);
    ASSERT_TRUE(store->SoftDeleteAndRetag(ctx, key->ID, "/.tavmo-trash/g.json", pathkey::Hash(main.ID, "/.tavmo-trash/g.json"),
                                          "/gone/.tavmo-e2e.json", std::nullopt));
    second = MakeStorage("second");
    MakeNode(second.ID, "/safe", "dir");
    MakeNode(second.ID, "/safe/sub", "dir");
    MakeNode(second.ID, "/safe/.tavmo-e2e.json");
    top = MakeStorage("top");
    MakeNode(top.ID, "/.tavmo-e2e.json");
  }
  model::Storage main, second, top;
};

TEST_F(TransferGuardTest, RefusesEveryCrossingOfAnEncryptedFolderEdge) {
  struct {
    const char* name;
    std::vector<std::string> sources;
    int dest;  // 0 main, 1 second, 2 top
    const char* folder;
    const base::Sentinel* reason;  // null: allowed
    const char* source;            // the source the refusal names
  } cases[] = {
      {"plain to plain", {"docs/report.pdf"}, 0, "other-plain", nullptr, ""},
      {"plain into encrypted", {"docs/report.pdf"}, 0, "safe", &ErrIntoEncrypted, "docs/report.pdf"},
      {"plain into an encrypted sub-folder", {"/docs//./report.pdf/"}, 0, "safe/sub", &ErrIntoEncrypted, "docs/report.pdf"},
      {"within one encrypted folder", {"safe/a.txt"}, 0, "safe/sub", nullptr, ""},
      {"out to a plain folder", {"safe/a.txt"}, 0, "docs", &ErrOutOfEncrypted, "safe/a.txt"},
      {"out to the storage top", {"safe/sub"}, 0, "/", &ErrOutOfEncrypted, "safe/sub"},
      {"to another encrypted folder", {"safe/a.txt"}, 0, "other/in", &ErrBetweenEncrypted, "safe/a.txt"},
      {"same root text on another storage", {"safe/a.txt"}, 1, "safe/sub", &ErrBetweenEncrypted, "safe/a.txt"},
      {"an encrypted folder to a plain place", {"safe"}, 0, "docs/deep", nullptr, ""},
      {"an encrypted folder to another storage's top", {"safe"}, 1, "", nullptr, ""},
      {"an encrypted folder into another", {"safe"}, 0, "other/in", &ErrNestedEncrypted, "safe"},
      {"an encrypted folder into itself", {"safe"}, 0, "safe/sub", &ErrNestedEncrypted, "safe"},
      {"a plain folder holding nothing encrypted", {"docs"}, 0, "other", &ErrIntoEncrypted, "docs"},
      {"a trashed key file marks nothing", {"gone/x"}, 0, "docs", nullptr, ""},
      {"a storage top holding a key file", {"docs/report.pdf"}, 2, "a/b", &ErrIntoEncrypted, "docs/report.pdf"},
      {"the storage top is skipped", {"/", ""}, 0, "safe", nullptr, ""},
      {"the first refused source ends the check", {"safe/a.txt", "docs/report.pdf", "other/x"}, 0, "safe/sub",
       &ErrIntoEncrypted, "docs/report.pdf"},
  };
  for (const auto& c : cases) {
    int64_t dest = c.dest == 0 ? main.ID : c.dest == 1 ? second.ID : top.ID;
    auto got = GuardTransfer(ctx, store.get(), main.ID, c.sources, dest, c.folder);
    if (c.reason == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), *c.reason)) << c.name << ": " << got.error().message();
    EXPECT_EQ(got.error().message(), std::string(c.source) + ": " + std::string(c.reason->message())) << c.name;
    const TransferGuardError* refusal = TransferRefusal(got.error());
    ASSERT_NE(refusal, nullptr) << c.name;
    EXPECT_EQ(refusal->Source, c.source) << c.name;
    EXPECT_EQ(refusal->Dest, c.folder) << c.name;
    EXPECT_EQ(refusal->Reason, c.reason) << c.name;
    EXPECT_FALSE(TransferTextKey(got.error()).empty()) << c.name;
  }
  // Without a catalogue nothing is known to be encrypted.
  EXPECT_TRUE(GuardTransfer(ctx, nullptr, main.ID, {"docs/report.pdf"}, main.ID, "safe"));
  EXPECT_TRUE(TransferTextKey(base::Error("other")).empty());
}

TEST_F(TransferGuardTest, OneRequestAsksEachFolderOnce) {
  Roots roots(store.get());
  EXPECT_EQ(roots.FindRoot(ctx, main.ID, "safe/sub/x/y"), "safe");
  EXPECT_EQ(roots.EnclosingRoot(ctx, main.ID, "safe"), std::nullopt);
  EXPECT_EQ(roots.EnclosingRoot(ctx, main.ID, "safe/a.txt"), "safe");
  EXPECT_EQ(roots.EnclosingRoot(ctx, top.ID, "x"), "");
  EXPECT_TRUE(roots.MarkerAt(ctx, main.ID, "/other/"));
  EXPECT_EQ(roots.FindRoot(ctx, main.ID, "docs/deep"), std::nullopt);
  // A key file written after the first question is not seen by the same
  // request: the answers are the request's.
  MakeNode(main.ID, "/docs/.tavmo-e2e.json");
  EXPECT_EQ(roots.FindRoot(ctx, main.ID, "docs/deep"), std::nullopt);
  EXPECT_EQ(FindRoot(ctx, *store, main.ID, "docs/deep"), "docs");
}

TEST(E2EMagic, EachFormatIsToldByItsFirstEightBytes) {
  for (std::string_view head : {"tavmoe2e....", "tavmotve", "tavmovlt\x01"}) EXPECT_TRUE(HasMagic(head)) << head;
  for (std::string_view head : {"tavmoe2", "", "TAVMOE2E", "%PDF-1.7"}) EXPECT_FALSE(HasMagic(head)) << head;
}

}  // namespace
}  // namespace tavmo::e2e
