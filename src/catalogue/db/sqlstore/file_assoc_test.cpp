#include "catalogue/db/file_assoc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

using FileAssocTest = StoreTest;

TEST(FileAssocLists, StoredTextReadsAsAListOrNothing) {
  EXPECT_EQ(EncodeHandlerList(std::nullopt), "[]");
  EXPECT_EQ(EncodeHandlerList(std::vector<std::string>{"b", "a"}), R"(["b","a"])");
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["x","y"])", {"x", "y"}}, {"", {}}, {"null", {}}, {"{\"a\":1}", {}}, {"[1,\"x\"]", {}}, {"not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHandlerList(c.text), c.want) << c.text;
}

TEST_F(FileAssocTest, RulesAreReplacedWhole) {
  model::FileAssociation bad;
  bad.Capability = "open";
  EXPECT_EQ(store->PutFileAssociation(ctx, bad).error().message(), "file association: capability and ext are required");

  model::FileAssociation rule;
  rule.Capability = "thumbnail";
  rule.Ext = "psd";
  ASSERT_TRUE(store->PutFileAssociation(ctx, rule));
  std::string handlers, off;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT handlers_json, off_json FROM file_associations").Scan(handlers, off));
  EXPECT_EQ(handlers, "[]");
  EXPECT_EQ(off, "[]");

  rule.Handlers = std::vector<std::string>{"app:b", "builtin"};
  rule.Off = std::vector<std::string>{"app:c"};
  rule.UpdatedBy = 3;
  ASSERT_TRUE(store->PutFileAssociation(ctx, rule));
  model::FileAssociation open;
  open.Capability = "open";
  open.Ext = "zip";
  ASSERT_TRUE(store->PutFileAssociation(ctx, open));

  auto list = store->ListFileAssociations(ctx).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Capability, "open");
  EXPECT_EQ(list[0].Handlers, std::vector<std::string>{});
  EXPECT_FALSE(list[0].UpdatedBy);
  EXPECT_EQ(list[1].Handlers, (std::vector<std::string>{"app:b", "builtin"}));
  EXPECT_EQ(list[1].Off, std::vector<std::string>{"app:c"});
  EXPECT_EQ(list[1].UpdatedBy, 3);

  // A damaged column reads as an empty list.
  Exec("UPDATE file_associations SET handlers_json='oops' WHERE ext='psd'");
  EXPECT_EQ(store->ListFileAssociations(ctx).value()[1].Handlers, std::vector<std::string>{});

  EXPECT_TRUE(store->DeleteFileAssociation(ctx, "open", "zip").value());
  EXPECT_FALSE(store->DeleteFileAssociation(ctx, "open", "zip").value());
}

TEST_F(FileAssocTest, ThumbLimitsPerPlugin) {
  EXPECT_FALSE(store->GetAppThumbLimits(ctx, 4).value());
  model::AppThumbLimits l;
  EXPECT_EQ(store->PutAppThumbLimits(ctx, l).error().message(), "thumbnail limits: plugin id is required");
  l.PluginID = 4;
  l.MaxInputMB = 50;
  l.TimeoutS = 30;
  ASSERT_TRUE(store->PutAppThumbLimits(ctx, l));
  l.MaxInputMB = 10;
  l.Concurrency = 2;
  ASSERT_TRUE(store->PutAppThumbLimits(ctx, l));
  auto got = store->GetAppThumbLimits(ctx, 4).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MaxInputMB, 10);
  EXPECT_EQ(got->TimeoutS, 30);
  EXPECT_EQ(got->Concurrency, 2);
  EXPECT_NE(got->UpdatedAt, base::Time{});
  ASSERT_TRUE(store->DeleteAppThumbLimits(ctx, 4));
  ASSERT_TRUE(store->DeleteAppThumbLimits(ctx, 4));
  EXPECT_FALSE(store->GetAppThumbLimits(ctx, 4).value());
}

TEST_F(FileAssocTest, ThumbnailGeneratorsCountReadyLiveThumbnails) {
  int64_t s1 = MakeStorage("one").ID, s2 = MakeStorage("two").ID;
  auto thumb = [&](int64_t storage, std::string path, std::string state, std::string generator) {
    model::Node n = MakeNode(storage, std::move(path));
    model::Thumbnail t;
    t.NodeID = n.ID;
    t.State = std::move(state);
    t.Generator = std::move(generator);
    EXPECT_TRUE(store->UpsertThumbnail(ctx, t));
    return n.ID;
  };
  thumb(s1, "/a.jpg", "ready", "builtin");
  thumb(s1, "/b.jpg", "ready", "builtin");
  thumb(s1, "/c.psd", "ready", "app:psd");
  thumb(s1, "/d.jpg", "failed", "builtin");
  thumb(s2, "/e.jpg", "ready", "");
  ASSERT_TRUE(store->SoftDeleteNode(ctx, thumb(s2, "/f.psd", "ready", "app:psd")));

  EXPECT_EQ(store->ThumbnailGenerators(ctx, std::nullopt).value(),
            (NameMap<int64_t>{{"", 1}, {"app:psd", 1}, {"builtin", 2}}));
  EXPECT_EQ(store->ThumbnailGenerators(ctx, IDs{s2}).value(), (NameMap<int64_t>{{"", 1}}));
  EXPECT_EQ(store->ThumbnailGenerators(ctx, IDs{s1, s2}).value().size(), 3u);
  EXPECT_TRUE(store->ThumbnailGenerators(ctx, IDs{}).value().empty());
}

}  // namespace
}  // namespace tavmo::db::sqlstore
