// The file operations queue on every engine: rows queued and read back,
// listings by viewer, claims in submission order under a lease, updates
// that keep to their row's status, the requeue of rows whose server is
// gone, and claim keys held by one row at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/files.h"

namespace tavmo::db::sqlstore {
namespace {

class PendingOpsTest : public StoreTest {
 protected:
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  }
  // A queued row; a zero dest storage stands for the source's.
  int64_t Queue(std::string kind, int64_t storage, int64_t dest_storage = 0, std::string dest = "",
                OptID actor = std::nullopt, std::string server = "server-a", int64_t lease = 0) {
    model::PendingOp row;
    row.Kind = std::move(kind);
    row.StorageID = storage;
    row.DestStorageID = dest_storage;
    row.SourcesJSON = "[\"a.txt\"]";
    row.Dest = std::move(dest);
    row.Total = 1;
    row.Status = "pending";
    row.ActorID = actor;
    row.ServerID = std::move(server);
    row.LeaseUntil = lease;
    auto id = store->InsertPendingOp(ctx, row);
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_TRUE(id && *id) << "no id";
    return id && *id ? **id : 0;
  }
  model::PendingOp Row(int64_t id) {
    auto r = store->GetPendingOp(ctx, id);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(model::PendingOp{});
  }
  std::vector<int64_t> Listed(const PendingOpFilter& f) {
    std::vector<int64_t> out;
    auto rows = store->ListPendingOps(ctx, f);
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows)
      for (const auto& r : *rows) out.push_back(r.ID);
    return out;
  }
  // The row server-a claims with what set names.
  OptID Claim(const std::function<void(PendingOpClaim&)>& set) {
    PendingOpClaim c;
    set(c);
    c.ServerID = "server-a";
    c.LeaseUntil = Now() + 60;
    auto got = store->ClaimPendingOp(ctx, c);
    EXPECT_TRUE(got) << got.error().message();
    if (!got || !*got) return std::nullopt;
    return (*got)->ID;
  }
  // The update set names, on row id.
  void SetRow(int64_t id, const std::function<void(PendingOpUpdate&)>& set) {
    PendingOpUpdate u;
    set(u);
    auto st = store->UpdatePendingOp(ctx, id, u);
    ASSERT_TRUE(st) << st.error().message();
  }
};

TEST_F(PendingOpsTest, QueuedRowsReadBackAndListByViewer) {
  const int64_t copy = Queue("copy", 1, 2, "in/", 7);
  const int64_t move = Queue("move", 2, 0, "x/", 8);
  const int64_t trash = Queue("trash-empty", 3, 0, "tenant:5", 7);
  model::PendingOp row = Row(copy);
  EXPECT_EQ(row.Kind, "copy");
  EXPECT_EQ(row.StorageID, 1);
  EXPECT_EQ(row.DestStorageID, 2);
  EXPECT_EQ(row.SourcesJSON, "[\"a.txt\"]");
  EXPECT_EQ(row.Dest, "in/");
  EXPECT_EQ(row.Total, 1);
  EXPECT_EQ(row.Status, "pending");
  EXPECT_EQ(row.ActorID, OptID(7));
  EXPECT_FALSE(row.StartedAt);
  EXPECT_FALSE(row.FinishedAt);
  EXPECT_EQ(row.CursorJSON, "");
  EXPECT_GT(base::UnixSeconds(row.CreatedAt), Now() - 600);
  auto absent = store->GetPendingOp(ctx, trash + 100);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(IsNotFound(absent.error())) << absent.error().message();

  const Strings ownKinds = {"trash-empty", "thumb-repair"};
  struct listing {
    const char* name;
    std::function<void(PendingOpFilter&)> set;
    std::vector<int64_t> want;
  };
  const std::vector<listing> cases = {
      {"every row, newest first", [](PendingOpFilter& f) { f.All = true; }, {trash, move, copy}},
      {"a storage as source or destination", [](PendingOpFilter& f) { f.Storages = {2}; }, {move, copy}},
      {"the tenant's own runs",
       [&](PendingOpFilter& f) {
         f.Tenant = "tenant:5";
         f.TenantKinds = ownKinds;
       },
       {trash}},
      {"storages or the tenant",
       [&](PendingOpFilter& f) {
         f.Storages = {1};
         f.Tenant = "tenant:5";
         f.TenantKinds = ownKinds;
       },
       {trash, copy}},
      {"one account's",
       [](PendingOpFilter& f) {
         f.Actor = 7;
         f.All = true;
       },
       {trash, copy}},
      {"a status",
       [](PendingOpFilter& f) {
         f.Status = "running";
         f.All = true;
       },
       {}},
      {"a viewer who sees nothing", [](PendingOpFilter&) {}, {}},
  };
  for (const auto& c : cases) {
    PendingOpFilter f;
    c.set(f);
    EXPECT_EQ(Listed(f), c.want) << c.name;
  }

  EXPECT_EQ(store->LatestPendingOpID(ctx, "trash-empty", "tenant:5", true).value(), OptID(trash));
  EXPECT_EQ(store->LatestPendingOpID(ctx, "trash-empty", "tenant:6", false).value(), std::nullopt);
  EXPECT_EQ(store->ListPendingOpIDs(ctx, "copy", "pending").value(), IDs{copy});
  SetRow(trash, [&](PendingOpUpdate& u) {
    u.Status = "ok";
    u.Finished = true;
  });
  EXPECT_EQ(store->LatestPendingOpID(ctx, "trash-empty", "tenant:5", true).value(), std::nullopt) << "ended";
  EXPECT_EQ(store->LatestPendingOpID(ctx, "trash-empty", "tenant:5", false).value(), OptID(trash));
}

TEST_F(PendingOpsTest, ClaimsTakeTheOldestMatchingRowOnceUnderALease) {
  const int64_t now = Now();
  const int64_t first = Queue("copy", 1);
  const int64_t rename = Queue("rename", 1);
  const int64_t other = Queue("copy", 2, 3);
  const int64_t theirs = Queue("archive-create", 1, 0, "", std::nullopt, "server-b", now + 600);
  const int64_t lapsed = Queue("archive-create", 1, 0, "", std::nullopt, "server-b", now - 1);
  const Strings notMain = {"rename", "archive-create"};

  // Storage 1 is passed over, as source or destination.
  EXPECT_EQ(Claim([&](PendingOpClaim& u) {
              u.ExceptKinds = notMain;
              u.SkipStorages = {1, 3};
            }),
            std::nullopt);
  EXPECT_EQ(Claim([&](PendingOpClaim& u) {
              u.ExceptKinds = notMain;
              u.SkipStorages = {1};
            }),
            OptID(other));
  EXPECT_EQ(Claim([&](PendingOpClaim& u) { u.ExceptKinds = notMain; }), OptID(first));
  EXPECT_EQ(Claim([&](PendingOpClaim& u) { u.ExceptKinds = notMain; }), std::nullopt) << "each row is claimed once";
  EXPECT_EQ(Claim([&](PendingOpClaim& u) { u.Kinds = {"rename"}; }), OptID(rename));
  // Another server's live archive stays its own; a lapsed one is taken.
  EXPECT_EQ(Claim([&](PendingOpClaim& u) {
              u.Kinds = {"archive-create"};
              u.OwnOrLapsed = true;
              u.Now = now;
            }),
            OptID(lapsed));
  EXPECT_EQ(Claim([&](PendingOpClaim& u) {
              u.Kinds = {"archive-create"};
              u.OwnOrLapsed = true;
              u.Now = now;
            }),
            std::nullopt);
  EXPECT_EQ(Row(theirs).Status, "pending");

  model::PendingOp taken = Row(first);
  EXPECT_EQ(taken.Status, "running");
  EXPECT_TRUE(taken.StartedAt);
  int64_t lease = 0;
  std::string server;
  ASSERT_TRUE(
      db_.QueryRow(ctx, "SELECT server_id, lease_until FROM pending_ops WHERE id=?", first).Scan(server, lease));
  EXPECT_EQ(server, "server-a");
  EXPECT_GE(lease, now + 59);

  // Put back after a start, it is claimed again as resumed.
  SetRow(first, [&](PendingOpUpdate& u) {
    u.Status = "pending";
    u.IfStatus = "running";
  });
  PendingOpClaim resume;
  resume.ExceptKinds = notMain;
  resume.ServerID = "server-a";
  resume.LeaseUntil = now + 60;
  auto again = store->ClaimPendingOp(ctx, resume);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->ID, first);
  EXPECT_TRUE((*again)->Resumed);
}

TEST_F(PendingOpsTest, UpdatesSetWhatTheyNameWhileTheRowKeepsItsStatus) {
  const int64_t id = Queue("copy", 1);
  auto put = [&](const std::function<void(PendingOpUpdate&)>& set) {
    PendingOpUpdate u;
    set(u);
    auto changed = store->UpdatePendingOp(ctx, id, u);
    EXPECT_TRUE(changed) << changed.error().message();
    return changed.value_or(false);
  };
  EXPECT_FALSE(put([&](PendingOpUpdate& u) {
    u.Status = "pending";
    u.IfStatus = "running";
  })) << "not running";
  EXPECT_TRUE(put([&](PendingOpUpdate& u) {
    u.Status = "running";
    u.Started = true;
    u.IfStatus = "pending";
  }));
  EXPECT_TRUE(put([&](PendingOpUpdate& u) {
    u.Total = 4;
    u.Done = 2;
    u.Failed = 1;
    u.CursorJSON = OptString("{\"index\":3}");
  }));
  model::PendingOp row = Row(id);
  EXPECT_EQ(row.Status, "running");
  EXPECT_EQ(row.Total, 4);
  EXPECT_EQ(row.Done, 2);
  EXPECT_EQ(row.Failed, 1);
  EXPECT_EQ(row.CursorJSON, "{\"index\":3}");
  EXPECT_TRUE(row.StartedAt);

  EXPECT_TRUE(put([&](PendingOpUpdate& u) {
    u.Status = "pending";
    u.SourcesJSON = "[\"b.txt\"]";
    u.CursorJSON.emplace();
    u.Unstarted = true;
    u.IfStatus = "running";
  }));
  row = Row(id);
  EXPECT_EQ(row.SourcesJSON, "[\"b.txt\"]");
  EXPECT_EQ(row.CursorJSON, "") << "cleared";
  EXPECT_FALSE(row.StartedAt);

  EXPECT_TRUE(put([&](PendingOpUpdate& u) {
    u.Status = "failed";
    u.Error = "broken";
    u.FailedAll = true;
    u.Skipped = 2;
    u.Finished = true;
  }));
  row = Row(id);
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.Error, "broken");
  EXPECT_EQ(row.Failed, 4) << "the row's total";
  EXPECT_EQ(row.Done, 2);
  EXPECT_EQ(row.Skipped, 2);
  EXPECT_TRUE(row.FinishedAt);
  EXPECT_TRUE(put([&](PendingOpUpdate& u) { u.DoneAll = true; }));
  EXPECT_EQ(Row(id).Done, 4);
  PendingOpUpdate one;
  one.Done = 1;
  EXPECT_FALSE(store->UpdatePendingOp(ctx, id + 100, one).value()) << "no such row";
}

TEST_F(PendingOpsTest, RowsOfAGoneServerAreRequeuedAndItsCancelsEnded) {
  const int64_t now = Now();
  struct row {
    std::string kind, status, server;
    int64_t lease;  // from now; rows of no server carry none
    std::string afterOwnStart;
  };
  // server-a starts: its own rows and every lapsed one go back.
  const std::vector<row> rows = {
      {"copy", "running", "server-a", 600, "pending"},       {"copy", "running", "", 0, "pending"},
      {"copy", "running", "server-b", 600, "running"},       {"copy", "running", "server-b", -5, "pending"},
      {"rename", "running", "server-a", 600, "pending"},     {"copy", "cancelling", "server-a", 600, "cancelled"},
      {"copy", "cancelling", "server-b", 600, "cancelling"},
  };
  std::vector<int64_t> ids;
  for (const auto& r : rows) {
    const int64_t id = Queue(r.kind, 1, 0, "", std::nullopt, r.server, r.server.empty() ? 0 : now + r.lease);
    SetRow(id, [&](PendingOpUpdate& u) {
      u.Status = r.status;
      u.Started = true;
    });
    ids.push_back(id);
  }
  const PendingOpLapse own{"server-a", now, true, {"rename", "restore", "purge"}};
  ASSERT_TRUE(store->RequeuePendingOps(ctx, own));
  ASSERT_TRUE(store->EndCancellingPendingOps(ctx, own));
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(Row(ids[i]).Status, rows[i].afterOwnStart) << i;
  EXPECT_FALSE(Row(ids[0]).StartedAt) << "begins again";
  EXPECT_TRUE(Row(ids[4]).StartedAt) << "a rename carries on where it stopped";
  EXPECT_TRUE(Row(ids[5]).FinishedAt);

  // server-b's round: its own leases renewed, none of server-a's live rows taken.
  SetRow(ids[0], [&](PendingOpUpdate& u) {
    u.Status = "running";
    u.ServerID = "server-a";
    u.LeaseUntil = now - 5;
  });
  ASSERT_TRUE(store->RenewPendingOpLeases(ctx, "server-b", now + 60));
  int64_t lease = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT lease_until FROM pending_ops WHERE id=?", ids[2]).Scan(lease));
  EXPECT_EQ(lease, now + 60);
  const PendingOpLapse others{"server-b", now, false, {"rename", "restore", "purge"}};
  ASSERT_TRUE(store->RequeuePendingOps(ctx, others));
  ASSERT_TRUE(store->EndCancellingPendingOps(ctx, others));
  EXPECT_EQ(Row(ids[0]).Status, "pending") << "server-a's lapsed lease";
  EXPECT_EQ(Row(ids[2]).Status, "running") << "its own row stays";
  EXPECT_EQ(Row(ids[6]).Status, "cancelling") << "its own cancel stays";
}

TEST_F(PendingOpsTest, AClaimKeyIsHeldByOneRowUntilItEnds) {
  model::PendingOp row;
  row.Kind = "trash-empty";
  row.StorageID = 1;
  row.SourcesJSON = "[]";
  row.Dest = "tenant:1";
  row.Status = "pending";
  row.ClaimKey = "trash-empty:tenant:1";
  auto first = store->InsertPendingOp(ctx, row);
  ASSERT_TRUE(first && *first) << (first ? "no id" : first.error().message());
  auto second = store->InsertPendingOp(ctx, row);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, std::nullopt) << "the key is held";
  auto holder = store->GetPendingOpByClaimKey(ctx, "trash-empty:tenant:1");
  ASSERT_TRUE(holder) << holder.error().message();
  EXPECT_EQ(holder->ID, **first);
  EXPECT_TRUE(IsNotFound(store->GetPendingOpByClaimKey(ctx, "trash-empty:tenant:2").error()));

  EXPECT_FALSE(store->ClearPendingOpClaimKey(ctx, **first).value()) << "still pending";
  SetRow(**first, [&](PendingOpUpdate& u) {
    u.Status = "ok";
    u.Finished = true;
  });
  EXPECT_TRUE(store->ClearPendingOpClaimKey(ctx, **first).value());
  auto third = store->InsertPendingOp(ctx, row);
  ASSERT_TRUE(third && *third) << (third ? "no id" : third.error().message());
  EXPECT_NE(**third, **first);
}

TEST_F(PendingOpsTest, TheDataVersionIsToldOnSQLiteAlone) {
  auto v = store->PendingOpsDataVersion(ctx);
  if (!OnSQLite()) {
    ASSERT_FALSE(v) << "told a version";
    EXPECT_FALSE(IsNotFound(v.error()));
    return;
  }
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(*v);
  EXPECT_NE((*v)->Connection, 0u);
  // A row queued through another handle moves the version read on the
  // same connection.
  auto other = OpenSharedStore(ctx);
  ASSERT_TRUE(other) << other.error().message();
  model::PendingOp row;
  row.Kind = "copy";
  row.StorageID = 1;
  row.SourcesJSON = "[]";
  row.Status = "pending";
  ASSERT_TRUE((*other)->InsertPendingOp(ctx, row));
  (void)(*other)->Close();
  auto after = store->PendingOpsDataVersion(ctx);
  ASSERT_TRUE(after && *after);
  if ((*after)->Connection == (*v)->Connection) {
    EXPECT_NE((*after)->Version, (*v)->Version);
  }
}

}  // namespace
}  // namespace tavmo::db::sqlstore
