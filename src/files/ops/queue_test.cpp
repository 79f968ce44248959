#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "signin/auth/user.h"
#include "files/ops/failure.h"
#include "files/callerfs/freename.h"
#include "files/ops/ops_fixture_test.h"
#include "files/ops/service.h"
#include "edge/srvtext/reader.h"

namespace tavmo::ops {
namespace {

using testing::MemDriver;
using testing::OpsTest;

TEST(OpsPaths, FormsAndTargets) {
  EXPECT_EQ(normOpPath("/a//b/./c/"), "a/b/c");
  EXPECT_EQ(normOpPath("/"), "");
  EXPECT_EQ(normOpPath("a/../.."), "");
  EXPECT_EQ(opRel("local://x/y/"), "x/y");
  EXPECT_EQ(joinIntoDir("", "a/b.txt"), "a/b.txt");
  EXPECT_EQ(joinIntoDir("c/", "a/b.txt"), "c/b.txt");
  EXPECT_EQ(joinIntoDir("c/d.txt", "a/b.txt"), "c/d.txt");
  EXPECT_EQ(joinIntoDir("c//", "a/sub/"), "c/sub");

  auto copy = Targets("copy", {"a/x"}, "b/");
  ASSERT_EQ(copy.Sources.size(), 1u);
  EXPECT_TRUE(copy.Sources[0].named);
  ASSERT_EQ(copy.Dests.size(), 2u);
  EXPECT_EQ(copy.Dests[0].Rel, "b");
  EXPECT_EQ(copy.Dests[1].Rel, "b/x");
  auto mv = Targets("move", {"a/x"}, "b/");
  EXPECT_FALSE(mv.Sources[0].named);
  auto rn = Targets("rename", {"a/x"}, "a/y");
  ASSERT_EQ(rn.Dests.size(), 1u);
  EXPECT_FALSE(rn.Dests[0].named);
  auto rs = Targets("restore", {"4"}, "");
  EXPECT_TRUE(rs.Sources.empty());
  EXPECT_TRUE(rs.Dests.empty());
}

TEST_F(OpsTest, SubmitRefusesBadRequests) {
  struct Case {
    std::string kind;
    int64_t storage;
    int64_t dest;
    std::vector<std::string> sources;
    std::string to;
    std::string want;
  } cases[] = {
      {"zap", 1, 0, {"a"}, "", "ops: unknown kind \"zap\""},
      {"archive-create", 1, 0, {"a"}, "z.zip", "ops: unknown kind \"archive-create\""},
      {"copy", 0, 0, {"a"}, "b/", "ops: missing storage_id"},
      {"copy", 1, 0, {}, "b/", "ops: no sources"},
      {"copy", 1, 0, {"a"}, "", "ops: dest required"},
      {"plugin-action", 1, 0, {"a"}, "", "ops: dest required"},
      {"rename", 1, 0, {"a", "b"}, "c", "ops: a rename takes exactly one item"},
      {"rename", 1, 0, {"a"}, "c/", "ops: a rename needs the item's new path"},
      {"rename", 1, 0, {"a"}, "/", "ops: a rename needs the item's new path"},
      {"restore", 1, 0, {"0"}, "", "ops: a restore or a purge names trash entries by id, not \"0\""},
      {"purge", 1, 0, {"5", "-3"}, "", "ops: a restore or a purge names trash entries by id, not \"-3\""},
      {"restore", 1, 0, {"12a"}, "", "ops: a restore or a purge names trash entries by id, not \"12a\""},
      {"move", 1, 0, {"a"}, "a/sub/", "ops: a folder cannot be moved or copied into itself or into one of its own subfolders"},
      {"copy", 1, 1, {""}, "b/", "ops: a folder cannot be moved or copied into itself or into one of its own subfolders"},
      {"copy", 1, 0, {"/"}, "x/", "ops: a folder cannot be moved or copied into itself or into one of its own subfolders"},
      {"copy", 1, 0, {"a/x"}, ".thumbs/", ""},  // reserved name: refused by the write gate
  };
  for (const auto& c : cases) {
    auto op = svc->SubmitTo(ctx, c.kind, c.storage, c.dest, c.sources, c.to);
    ASSERT_FALSE(op) << c.kind << " " << c.to;
    if (!c.want.empty()) {
      EXPECT_EQ(op.error().message(), c.want);
    }
  }
  auto rows = svc->List(ctx, "");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty()) << "a refused submission wrote a row";

  // Accepted neighbours of the refusals.
  EXPECT_TRUE(svc->Submit(ctx, "move", 1, {"a"}, "a"));
  EXPECT_TRUE(svc->Submit(ctx, "copy", 1, {"a/x"}, "b/"));
  EXPECT_TRUE(svc->Submit(ctx, "delete", 1, {"a/x"}, ""));
  EXPECT_TRUE(svc->SubmitTo(ctx, "copy", 1, 2, {""}, "b/"));
  EXPECT_TRUE(svc->Submit(ctx, "move", 1, {"ab"}, "a/"));
}

TEST_F(OpsTest, SubmittedRowReadsBack) {
  model::User u;
  u.ID = 7;
  base::Context as = auth::WithUser(ctx, u);
  auto op = svc->SubmitTo(as, "copy", 1, 2, {"a/x.txt", "a/y"}, "b/");
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_GT(op->ID, 0);
  EXPECT_EQ(op->Kind, "copy");
  EXPECT_EQ(op->StorageID, 1);
  EXPECT_EQ(op->DestStorageID, 2);
  EXPECT_EQ(op->Sources, (std::vector<std::string>{"a/x.txt", "a/y"}));
  EXPECT_EQ(op->Total, 2);
  EXPECT_EQ(op->Status, "pending");
  ASSERT_TRUE(op->ActorID);
  EXPECT_EQ(*op->ActorID, 7);
  EXPECT_TRUE(op->Cancellable);
  EXPECT_FALSE(base::IsZero(op->CreatedAt));

  nlohmann::ordered_json j = *op;
  EXPECT_EQ(j["dest_storage_id"], 2);
  EXPECT_EQ(j["actor_id"], 7);
  EXPECT_EQ(j["cancellable"], true);
  EXPECT_FALSE(j.contains("bytes_done"));
  EXPECT_FALSE(j.contains("started_at"));
  EXPECT_FALSE(j.contains("error"));

  // A rename stores its own storage as the destination; no actor without a user.
  auto rn = svc->SubmitTo(ctx, "rename", 1, 2, {"a/x.txt"}, "a/z.txt");
  ASSERT_TRUE(rn);
  EXPECT_EQ(rn->DestStorageID, 1);
  EXPECT_FALSE(rn->ActorID);
  nlohmann::ordered_json rj = *rn;
  EXPECT_FALSE(rj.contains("dest_storage_id") && rj["dest_storage_id"] != 1);
  EXPECT_FALSE(rj.contains("actor_id"));
}

TEST_F(OpsTest, ListingsNarrowToTheViewer) {
  model::User u;
  u.ID = 3;
  ASSERT_TRUE(svc->Submit(auth::WithUser(ctx, u), "delete", 1, {"a"}, ""));
  ASSERT_TRUE(svc->SubmitTo(ctx, "copy", 2, 3, {"a"}, "b/"));
  ASSERT_TRUE(svc->Submit(ctx, "delete", 4, {"a"}, ""));

  auto view = [](bool all, std::vector<int64_t> ids, bool own = false, int64_t actor = 0) {
    Viewer v;
    v.All = all;
    v.StorageIDs = std::move(ids);
    v.Own = own;
    v.Actor = actor;
    return v;
  };
  auto count = [&](const Viewer& v) {
    auto rows = svc->ListFor(ctx, "", v);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    return rows ? rows->size() : size_t(99);
  };
  EXPECT_EQ(count(view(true, {})), 3u);
  EXPECT_EQ(count(view(false, {3})), 1u);  // reached through its destination
  EXPECT_EQ(count(view(false, {1, 4})), 2u);
  EXPECT_EQ(count(view(false, {})), 0u);  // a tenant viewer with no storages and no tenant key
  EXPECT_EQ(count(view(true, {}, true, 0)), 0u);
  EXPECT_EQ(count(view(true, {}, true, 3)), 1u);
  auto in = svc->ListIn(ctx, "", std::vector<int64_t>{});
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->empty());
  auto pending = svc->List(ctx, "pending");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 3u);
  auto ok = svc->List(ctx, "ok");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->empty());
}

TEST_F(OpsTest, ListingIsNewestFirstAndCapped) {
  for (int i = 0; i < 205; i++) ASSERT_TRUE(svc->Submit(ctx, "delete", 1, {"f" + std::to_string(i)}, ""));
  auto rows = svc->List(ctx, "");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 200u);
  EXPECT_EQ(rows->front().Sources.front(), "f204");
  EXPECT_GT(rows->front().ID, rows->back().ID);
}

TEST_F(OpsTest, CancelQueuedRows) {
  auto op = svc->Submit(ctx, "copy", 1, {"a"}, "b/");
  ASSERT_TRUE(op);
  auto first = svc->Cancel(ctx, op->ID);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto got = svc->Get(ctx, op->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "cancelled");
  EXPECT_TRUE(got->FinishedAt);
  EXPECT_FALSE(got->Cancellable);
  auto second = svc->Cancel(ctx, op->ID);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto unknown = svc->Cancel(ctx, 9999);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // A running restore cannot be cancelled; a pending one can.
  auto rs = svc->Submit(ctx, "restore", 1, {"4"}, "");
  ASSERT_TRUE(rs);
  EXPECT_TRUE(rs->Cancellable);
  ASSERT_TRUE(db_.Exec(ctx, "UPDATE pending_ops SET status='running' WHERE id=?", rs->ID));
  auto running = svc->Get(ctx, rs->ID);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->Cancellable);
  auto refused = svc->Cancel(ctx, rs->ID);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

TEST_F(OpsTest, StoredFailuresRenderInTheReadersLanguage) {
  auto op = svc->Submit(ctx, "delete", 1, {"a"}, "");
  ASSERT_TRUE(op);
  base::Error taken = base::Wrap(base::Error(ErrNameTaken), "rename a/x");
  ASSERT_TRUE(db_.Exec(ctx, "UPDATE pending_ops SET status='failed', error=? WHERE id=?", encodeFailure(&taken),
                         op->ID));
  auto en = svc->Get(ctx, op->ID);
  ASSERT_TRUE(en);
  EXPECT_EQ(en->ErrorCode, "name_taken");
  EXPECT_EQ(en->Error, "rename a/x: something with that name already exists here");
  EXPECT_EQ(en->ErrorText, "Something with that name is already there. Rename what is there, then try again.");
  auto tr = svc->Get(srvtext::WithReaderLang(ctx, "tr"), op->ID);
  ASSERT_TRUE(tr);
  EXPECT_NE(tr->ErrorText, en->ErrorText);
  EXPECT_FALSE(tr->ErrorText.empty());

  for (std::string plain : {std::string("storage: no storage 9"), std::string(R"({"error_code":"Bad-Code"})")}) {
    ASSERT_TRUE(db_.Exec(ctx, "UPDATE pending_ops SET error=? WHERE id=?", plain, op->ID));
    auto p = svc->Get(ctx, op->ID);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Error, plain);
    EXPECT_TRUE(p->ErrorCode.empty());
  }
}

TEST(OpsFailure, Codes) {
  model::AppPluginLock lock;
  lock.PluginName = "Sheets";
  base::Error locked = writegate::LockedError{lock, "a/x"}.AsError();
  auto [code, params] = errCode(&locked);
  EXPECT_EQ(code, "locked");
  EXPECT_EQ(params, (srvtext::Vars{{"app", "Sheets"}}));
  base::Error plainLock(writegate::ErrLocked);
  EXPECT_EQ(errCode(&plainLock).first, "locked");
  EXPECT_TRUE(errCode(nullptr).first.empty());
  base::Error other("disk on fire");
  EXPECT_EQ(encodeFailure(&other, "copied, but 1 entry was left out: \"l\" (a broken link)"),
            "disk on fire; copied, but 1 entry was left out: \"l\" (a broken link)");

  Op op;
  op.Error = encodeFailure(&locked);
  decodeFailure(op);
  EXPECT_EQ(op.ErrorCode, "locked");
  EXPECT_EQ(op.Error, locked.message());
  std::vector<Op> ops{op};
  sayErrors("en", false, ops);
  EXPECT_EQ(ops[0].ErrorText, "An app is holding this file, so it cannot be changed now.");
}

// ---- free names ---------------------------------------------------------------

TEST(OpsFreeName, Candidates) {
  MemDriver d;
  base::Context ctx;
  d.AddFile("a.txt", "x");
  d.AddFile(".bashrc", "x");
  d.AddFile("f/Doc.docx", "x");
  auto pick = [&](std::string_view src, std::string_view want, const callerfs::NameFunc& fn,
                  std::vector<callerfs::TakenFunc> taken = {}) {
    auto r = callerfs::uniqueDest(ctx, d, src, want, fn, taken);
    return r ? *r : "error: " + r.error().message();
  };
  EXPECT_EQ(pick("a.txt", "a.txt", callerfs::copyName), "a-copy.txt");
  d.AddFile("a-copy.txt", "x");
  EXPECT_EQ(pick("a.txt", "a.txt", callerfs::copyName), "a-copy-2.txt");
  EXPECT_EQ(pick("a.txt", "g/a.txt", callerfs::copyName), "g/a.txt");
  EXPECT_EQ(pick(".bashrc", ".bashrc", callerfs::copyName), ".bashrc-copy");
  EXPECT_EQ(pick("", "f/Doc.docx", callerfs::numberedName), "f/Doc (2).docx");
  d.AddFile("f/Doc (2).docx", "x");
  EXPECT_EQ(pick("", "f/Doc.docx", callerfs::numberedName), "f/Doc (3).docx");
  EXPECT_EQ(pick("", "a.tar.gz", callerfs::copyName), "a.tar.gz");
  d.AddFile("a.tar.gz", "x");
  EXPECT_EQ(pick("", "a.tar.gz", callerfs::copyName), "a.tar-copy.gz");
  // A reserved candidate and a candidate whose stat fails are both taken.
  d.statFails.insert("b-copy.txt");
  d.AddFile("b.txt", "x");
  EXPECT_EQ(pick("b.txt", "b.txt", callerfs::copyName), "b-copy-2.txt");
  EXPECT_EQ(pick("", "new.txt", callerfs::copyName, {nullptr, [](std::string_view p) { return p == "new.txt"; }}),
            "new-copy.txt");

  auto all = callerfs::uniqueDest(ctx, d, "", "a.txt", callerfs::copyName, {[](std::string_view p) { return p != "a.txt"; }});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "no free name left beside the destination: a.txt");
  EXPECT_TRUE(base::Is(all.error(), callerfs::ErrNoFreeName));
}

TEST(OpsFreeName, CaseOnlyRenames) {
  base::Context ctx;
  MemDriver d;
  d.caseInsensitiveStat = true;
  d.AddFile("p/photo.JPG", "x");
  auto r = callerfs::uniqueDest(ctx, d, "p/photo.JPG", "p/photo.jpg", callerfs::copyName);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "p/photo.jpg");
  EXPECT_TRUE(callerfs::caseOnlyRename("a/X.txt", "a/x.TXT"));
  EXPECT_FALSE(callerfs::caseOnlyRename("a/x", "a/x"));
  EXPECT_FALSE(callerfs::caseOnlyRename("", ""));
  // When the exact name is there too, the rename gets a copy name.
  d.AddFile("p/photo.jpg", "y");
  auto taken = callerfs::uniqueDest(ctx, d, "p/photo.JPG", "p/photo.jpg", callerfs::copyName);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, "p/photo-copy.jpg");
}

TEST(OpsFreeName, EncryptedFolders) {
  base::Context ctx;
  MemDriver d;
  d.AddFile("vault/.tavmo-e2e.json", "{}");
  d.AddFile("vault/sub/ENC123", "x");
  d.AddFile("plain/ENC123", "x");
  callerfs::EncryptedNameTest looks = [](std::string_view n) { return n.starts_with("ENC"); };
  auto r = callerfs::uniqueDest(ctx, d, "", "vault/sub/ENC123", callerfs::copyName, {}, looks);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), callerfs::ErrNoFreeName));
  EXPECT_NE(base::As<callerfs::EncryptedNameTaken>(r.error()), nullptr);
  EXPECT_TRUE(r.error().message().ends_with("server cannot choose another name for it: vault/sub/ENC123"));
  auto plain = callerfs::uniqueDest(ctx, d, "", "plain/ENC123", callerfs::copyName, {}, looks);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "plain/ENC123-copy");
  EXPECT_TRUE(callerfs::encryptedDirOnDriver(ctx, d, "/vault/sub/"));
  EXPECT_FALSE(callerfs::encryptedDirOnDriver(ctx, d, "plain"));
}

}  // namespace
}  // namespace tavmo::ops
