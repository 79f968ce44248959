// Co-editing sessions under a revision check, members, entries, blobs and
// cursors.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db::sqlstore {
namespace {

using CoEditTest = StoreTest;

model::CoEditSession CoEditSessionFor(std::string sid, std::string doc) {
  model::CoEditSession s;
  s.SID = std::move(sid);
  s.DocKey = std::move(doc);
  s.StorageID = 3;
  s.Path = "/docs/a.txt";
  s.App = "text";
  s.KeyMode = "sealed";
  s.UserSalt = "salt";
  s.CreatedMs = 1000;
  s.ActiveMs = 1000;
  return s;
}

TEST_F(CoEditTest, SessionsInsertOnceAndRefuseStaleRevisions) {
  auto s = CoEditSessionFor("s1", "doc1");
  s.Rev = 42;  // the stored revision starts at 1 whatever the record holds
  EXPECT_EQ(store->InsertCoEditSession(ctx, CoEditSessionFor("", "doc1")).error().message(),
            "coedit session: missing id or document");
  ASSERT_TRUE(store->InsertCoEditSession(ctx, s).value());
  EXPECT_FALSE(store->InsertCoEditSession(ctx, CoEditSessionFor("s1", "other")).value());
  EXPECT_FALSE(store->InsertCoEditSession(ctx, CoEditSessionFor("s2", "doc1")).value());
  auto got = store->GetCoEditSessionByDoc(ctx, "doc1").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SID, "s1");
  EXPECT_EQ(got->Rev, 1);
  EXPECT_FALSE(store->GetCoEditSession(ctx, "s2").value());

  // Two writers read revision 1: the first write wins, the second is refused
  // and writes nothing.
  model::CoEditSession a = *got, b = *got;
  a.Head = 5;
  a.HasBase = true;
  a.Members = 2;
  a.DocKey = "moved";  // never written by an update
  a.Path = "/elsewhere";
  a.CreatedMs = 9;
  ASSERT_TRUE(store->UpdateCoEditSession(ctx, a, 1).value());
  EXPECT_EQ(a.Rev, 2);
  b.Head = 7;
  EXPECT_FALSE(store->UpdateCoEditSession(ctx, b, 1).value());
  EXPECT_EQ(b.Rev, 1);
  auto now = store->GetCoEditSession(ctx, "s1").value().value();
  EXPECT_EQ(now.Rev, 2);
  EXPECT_EQ(now.Head, 5);
  EXPECT_TRUE(now.HasBase);
  EXPECT_EQ(now.DocKey, "doc1");
  EXPECT_EQ(now.Path, "/docs/a.txt");
  EXPECT_EQ(now.CreatedMs, 1000);
  EXPECT_FALSE(store->UpdateCoEditSession(ctx, a, 1).value());  // the same call again
  model::CoEditSession gone = CoEditSessionFor("nope", "x");
  EXPECT_FALSE(store->UpdateCoEditSession(ctx, gone, 1).value());
  gone.SID.clear();
  EXPECT_EQ(store->UpdateCoEditSession(ctx, gone, 1).error().message(), "coedit session: missing id");

  // Idle sessions: no members, oldest activity first.
  auto idle = CoEditSessionFor("s3", "doc3");
  idle.ActiveMs = 10;
  ASSERT_TRUE(store->InsertCoEditSession(ctx, idle).value());
  ASSERT_TRUE(store->InsertCoEditSession(ctx, CoEditSessionFor("s4", "doc4")).value());
  std::vector<std::string> sids;
  auto idle_list = store->ListIdleCoEditSessions(ctx, 0).value();
  for (const auto& x : idle_list) sids.push_back(x.SID);
  EXPECT_EQ(sids, (std::vector<std::string>{"s3", "s4"}));
}

TEST_F(CoEditTest, MembersEntriesBlobsAndCursors) {
  ASSERT_TRUE(store->InsertCoEditSession(ctx, CoEditSessionFor("s1", "doc1")).value());
  model::CoEditMember m{"s1", "c1", "h", 7, "u7", "Anna", 1, true, 2, 0, 100};
  ASSERT_TRUE(store->InsertCoEditMember(ctx, m));
  auto dup = store->InsertCoEditMember(ctx, m);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Contains(dup.error().message(), "insert coedit member: ")) << dup.error().message();
  ASSERT_TRUE(store->InsertCoEditMember(ctx, model::CoEditMember{"s1", "c0", "", 8, "", "Ben", 0, false, 1, 0, 300}));
  auto members = store->ListCoEditMembers(ctx, "s1").value();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].Client, "c0");  // join order
  EXPECT_TRUE(members[1].CanEdit);
  ASSERT_TRUE(store->SetCoEditMemberCounter(ctx, "s1", "c1", 12));
  EXPECT_TRUE(store->TouchCoEditMember(ctx, "s1", "c1", 200).value());
  EXPECT_TRUE(store->TouchCoEditMember(ctx, "s1", "c1", 200).value());
  EXPECT_FALSE(store->TouchCoEditMember(ctx, "s1", "ghost", 200).value());
  auto c1 = store->GetCoEditMember(ctx, "s1", "c1").value().value();
  EXPECT_EQ(c1.LastCtr, 12);
  EXPECT_EQ(c1.SeenMs, 200);
  auto stale = store->ListStaleCoEditMembers(ctx, 250, 0).value();
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].Client, "c1");

  EXPECT_EQ(store->InsertCoEditEntry(ctx, model::CoEditEntry{"s1", 0, "op", "c1", 1, 1, "x", "", 0, ""})
                .error()
                .message(),
            "coedit entry: missing session or seq");
  for (int64_t seq = 1; seq <= 300; seq++) {
    std::string ct = seq == 2 ? std::string() : std::string("\0\xff", 2) + std::to_string(seq);
    ASSERT_TRUE(store->InsertCoEditEntry(ctx, model::CoEditEntry{"s1", seq, "op", "c1", seq, seq, ct, "", 0, "sig"}));
  }
  EXPECT_FALSE(store->InsertCoEditEntry(ctx, model::CoEditEntry{"s1", 5, "op", "c1", 1, 1, "", "", 0, ""}));
  auto first = store->ListCoEditEntries(ctx, "s1", 0, 0).value();
  ASSERT_EQ(first.size(), 256u);
  EXPECT_EQ(first[0].CT, std::string("\0\xff", 2) + "1");
  EXPECT_EQ(first[1].CT, "");
  EXPECT_EQ(first[255].Seq, 256);
  EXPECT_EQ(store->ListCoEditEntries(ctx, "s1", 298, 10).value().size(), 2u);
  EXPECT_TRUE(store->ListCoEditEntries(ctx, "s1", 300, 10).value().empty());

  EXPECT_TRUE(store->InsertCoEditBlob(ctx, model::CoEditBlob{"s1", "base", 10, "aa", 1}).value());
  EXPECT_FALSE(store->InsertCoEditBlob(ctx, model::CoEditBlob{"s1", "base", 20, "bb", 2}).value());
  // A taken name inside a transaction answers false and leaves the
  // transaction usable for what follows.
  auto in_tx = store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    bool inserted = TRY(store->InsertCoEditBlob(tx, model::CoEditBlob{"s1", "base", 30, "cc", 3}));
    EXPECT_FALSE(inserted);
    auto row = TRY(store->GetCoEditBlob(tx, "s1", "base"));
    EXPECT_TRUE(row && row->SHA256 == "aa");
    return base::Ok();
  });
  EXPECT_TRUE(in_tx) << in_tx.error().message();
  EXPECT_EQ(store->GetCoEditBlob(ctx, "s1", "base").value()->SHA256, "aa");
  EXPECT_FALSE(store->GetCoEditBlob(ctx, "s1", "other").value());

  ASSERT_TRUE(store->PutCoEditCursor(ctx, model::CoEditCursor{"s1", "c1", 1, "one", 10}));
  ASSERT_TRUE(store->PutCoEditCursor(ctx, model::CoEditCursor{"s1", "c1", 2, "two", 30}));
  ASSERT_TRUE(store->PutCoEditCursor(ctx, model::CoEditCursor{"s1", "c9", 1, "x", 20}));
  auto cursors = store->ListCoEditCursors(ctx, "s1", 0).value();
  ASSERT_EQ(cursors.size(), 2u);
  EXPECT_EQ(cursors[0].Client, "c9");
  EXPECT_EQ(cursors[1].CT, "two");
  EXPECT_EQ(cursors[1].Ctr, 2);
  EXPECT_EQ(store->ListCoEditCursors(ctx, "s1", 20).value().size(), 1u);

  // A cursor without a member row still goes with its client.
  EXPECT_FALSE(store->DeleteCoEditMember(ctx, "s1", "c9").value());
  EXPECT_TRUE(store->DeleteCoEditMember(ctx, "s1", "c1").value());
  EXPECT_TRUE(store->ListCoEditCursors(ctx, "s1", 0).value().empty());

  ASSERT_TRUE(store->PutCoEditCursor(ctx, model::CoEditCursor{"s1", "c0", 1, "x", 20}));
  ASSERT_TRUE(store->DeleteCoEditSession(ctx, "s1"));
  ASSERT_TRUE(store->DeleteCoEditSession(ctx, "s1"));
  for (std::string_view table :
       {"coedit_entries", "coedit_members", "coedit_blobs", "coedit_cursors", "coedit_sessions"}) {
    int64_t n = -1;
    ASSERT_TRUE(db_.QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM {} WHERE sid='s1'", table)).Scan(n));
    EXPECT_EQ(n, 0) << table;
  }
}

}  // namespace
}  // namespace tavmo::db::sqlstore
