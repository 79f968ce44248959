#include "content/e2e/marks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::e2e {
namespace {

class MarksTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    st = MakeStorage("Files");
    for (const char* d : {"/plain", "/plain/x.tve", "/safe", "/safe/a", "/safe/a/b", "/v1", "/v1/v"})
      MakeNode(st.ID, d, "dir");
    MakeNode(st.ID, "/safe/.tavmo-e2e.json");
    MakeNode(st.ID, "/v1/.tavmo-e2e.json");
    MakeNode(st.ID, "/plain/doc.TVE");
  }
  // The vault finder: v1 is a vault; counts its questions.
  VaultRootFunc vaults() {
    return [this](const base::Context&, int64_t, std::string_view p) -> std::pair<std::string, bool> {
      ++vaultAsks;
      std::string rel(base::Trim(p, "/"));
      if (rel == "v1" || rel.starts_with("v1/")) return {"v1", true};
      return {"", false};
    };
  }
  model::Storage st;
  int vaultAsks = 0;
};

TEST_F(MarksTest, RowsAreStampedByTheFolderThatHoldsThem) {
  struct {
    const char* path;
    const char* type;
    const char* root;  // "" for none
    const char* kind;  // with a vault finder
    const char* kindNoVaults;
  } cases[] = {
      {"plain/readme.txt", "file", "", "", ""},
      {"plain/doc.TVE", "file", "", "file", "file"},
      {"plain/.tve", "file", "", "", ""},  // nothing before the extension
      {"plain/x.tve", "dir", "", "", ""},  // folders have no kind
      {"safe", "dir", "", "", ""},         // the root lies in a plain folder
      {"safe/.tavmo-e2e.json", "file", "Files://safe", "folder", "folder"},
      {"safe/a/b/c.bin", "file", "Files://safe", "folder", "folder"},
      {"safe/a/x.tve", "file", "Files://safe", "folder", "folder"},
      {"safe/a", "dir", "Files://safe", "", ""},
      {"v1/v/idx/0000000000000001.tvi", "file", "Files://v1", "vault", "folder"},
      {"v1/v", "dir", "Files://v1", "", ""},
  };
  Marks withVaults(store.get(), vaults());
  Marks without(store.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    nlohmann::json row = {{"path", std::string("Files://") + c.path}, {"type", c.type}};
    nlohmann::json bare = row;
    std::vector<nlohmann::json> rows{row};
    AnnotateRows(ctx, &withVaults, st.ID, "Files", rows);
    without.StampRow(ctx, st.ID, "Files", c.path, bare);
    EXPECT_EQ(rows[0].value("e2e_root", ""), c.root);
    EXPECT_EQ(rows[0].value("encrypted", ""), c.kind);
    EXPECT_EQ(bare.value("e2e_root", ""), c.root);
    EXPECT_EQ(bare.value("encrypted", ""), c.kindNoVaults);
  }
  // Each root asked the finder once.
  EXPECT_EQ(vaultAsks, 2);

  // A row without a path lies at the top; no memo marks nothing.
  nlohmann::json top = {{"type", "file"}};
  std::vector<nlohmann::json> one{top};
  AnnotateRows(ctx, &withVaults, st.ID, "Files", one);
  EXPECT_FALSE(one[0].contains("e2e_root"));
  AnnotateRows(ctx, nullptr, st.ID, "Files", one);
  // Without a node lookup only the name rule is left.
  Marks names(nullptr);
  EXPECT_EQ(names.EncryptedOf(ctx, st.ID, "safe/x.tve", true), "file");
  EXPECT_EQ(names.EncryptedOf(ctx, st.ID, "safe/x.txt", true), "");
}

TEST_F(MarksTest, AFolderListingIsStampedFromItsOwnRootsAlone) {
  struct {
    nlohmann::json listing;
    const char* fileKind;
    const char* tveKind;
  } cases[] = {
      {{{"dirname", "Files://plain"}}, "", "file"},
      {{{"e2e_root", "Files://safe"}}, "folder", "folder"},
      {{{"e2e_root", "Files://v1"}, {"e2e_vault_root", "Files://v1"}}, "vault", "vault"},
      {{{"e2e_root", ""}}, "", "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing.dump());
    nlohmann::json rows = nlohmann::json::array(
        {{{"basename", "a.txt"}, {"type", "file"}}, {{"basename", "b.tve"}, {"type", "file"}}, {{"basename", "d"}, {"type", "dir"}}});
    StampListing(rows, c.listing);
    EXPECT_EQ(rows[0].value("encrypted", ""), c.fileKind);
    EXPECT_EQ(rows[1].value("encrypted", ""), c.tveKind);
    EXPECT_FALSE(rows[2].contains("encrypted"));
  }
}

TEST_F(MarksTest, MarkAndTheDoorKindFollowTheirOwnRules) {
  Marks m(store.get());
  struct {
    const char* path;
    bool folder;
    bool marked;
    const char* root;
  } marks[] = {
      {"safe", true, true, "Files://safe"},       // the root folder itself
      {"safe/a/b", true, true, "Files://safe"},   // a plain folder inside
      {"plain/doc.TVE", false, true, ""},         // a lone encrypted file
      {"plain/x.tve", true, false, ""},           // a folder named like one
      {"plain", true, false, ""},
  };
  for (const auto& c : marks) {
    auto got = m.MarkOf(ctx, st.ID, "Files", c.path, c.folder);
    EXPECT_EQ(got.Marked, c.marked) << c.path;
    EXPECT_EQ(got.Root, c.root) << c.path;
  }

  struct {
    const char* path;
    const char* kind;
  } doors[] = {
      {"plain/x.tve", ""},  // a folder
      {"plain/doc.TVE", "file"},
      {"plain/new.tve", "file"},  // not catalogued yet: judged by its name
      {"safe", ""},
      {"safe/.tavmo-e2e.json", "folder"},
      {"safe/a", "folder"},
      {"v1/v/idx/0000000000000001.tvi", "folder"},
      {"plain/readme.txt", ""},
  };
  for (const auto& c : doors) EXPECT_EQ(EncryptedAtDoor(ctx, store.get(), st.ID, c.path), c.kind) << c.path;

  // A root recorded by the caller answers without a lookup.
  Marks known(nullptr);
  known.RootIs(st.ID, "/somewhere/");
  // Without a node lookup nothing is found, recorded or not.
  EXPECT_EQ(known.Of(ctx, st.ID, "Files", "somewhere/x"), "");
  Marks told(store.get());
  told.RootIs(st.ID, "plain");
  EXPECT_EQ(told.Of(ctx, st.ID, "Files", "plain/readme.txt"), "Files://plain");
}

}  // namespace
}  // namespace tavmo::e2e
