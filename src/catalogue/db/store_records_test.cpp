#include "catalogue/db/store_records.h"

#include <gtest/gtest.h>

#include "catalogue/model/json.h"

namespace tavmo::db {
namespace {

TEST(StoreRecordsJSON, ShareWithMetaLeavesOutEmptyDetails) {
  ShareWithMeta m;
  m.Share.ID = 4;
  m.Share.Token = "tok";
  m.Share.Kind = "download";
  m.Share.CreatedAt = base::FromUnixSeconds(1'700'000'000);
  m.NodePath = "/a.txt";
  std::string j = model::Encode(m);
  EXPECT_TRUE(j.starts_with(R"({"share":{"id":4,"node_id":0,"token":"tok",)")) << j;
  EXPECT_TRUE(j.ends_with(R"(},"node_path":"/a.txt"})")) << j;

  m.App = AppLink{"sign", "page1", StringMap{{"en", "Sign"}}, {}, "", "s"};
  j = model::Encode(m);
  EXPECT_TRUE(j.ends_with(R"("node_path":"/a.txt","app":{"plugin":"sign","page":"page1","label":{"en":"Sign"},)"
                          R"("section":"s"}})"))
      << j;

  auto back = model::Decode<ShareWithMeta>(j, "share");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Share.Token, "tok");
  ASSERT_TRUE(back->App);
  EXPECT_EQ(back->App->Section, "s");
}

TEST(StoreRecordsJSON, AuditEntryWithUser) {
  AuditEntryWithUser a;
  a.Entry.ID = 1;
  a.Entry.Action = "file.delete";
  a.Entry.Metadata = R"({"path": "/x"})";
  a.Entry.CreatedAt = base::FromUnixSeconds(1'700'000'000);
  a.UserName = "Anna";
  EXPECT_EQ(model::Encode(a),
            R"({"entry":{"id":1,"action":"file.delete","metadata":{"path":"/x"},)"
            R"("created_at":"2023-11-14T22:13:20Z"},"user_name":"Anna"})");
}

}  // namespace
}  // namespace tavmo::db
