#include "server/thumb_backfill.h"

#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"

namespace tavmo::server {
namespace {

// A backend root holding the given names, or failing to list.
class rootOf final : public storage::Driver {
 public:
  explicit rootOf(std::vector<std::string> names, bool fail = false) : names_(std::move(names)), fail_(fail) {}
  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  base::Result<std::vector<storage::Object>> List(const base::Context&, std::string_view folder) override {
    lists++;
    listed = std::string(folder);
    if (fail_) return base::Fail("backend: unreachable");
    std::vector<storage::Object> out;
    for (const auto& n : names_) {
      storage::Object o;
      o.Name = n;
      o.Path = "/" + n;
      out.push_back(o);
    }
    return out;
  }
  std::string Name() const override { return "zz-backfill-root"; }
  base::Result<storage::Reader> Read(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrNotFound);
  }
  base::Result<storage::Object> Stat(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrNotFound);
  }
  int lists = 0;
  std::string listed;

 private:
  std::vector<std::string> names_;
  bool fail_;
};

struct stateFixture final : catalogueState {
  std::optional<std::string> runStatus;  // none: no sync run
  int64_t files = 0;
  bool statsFail = false;
  base::Result<model::SyncRun> GetLastSyncRun(const base::Context&, int64_t storage_id) override {
    if (!runStatus) return base::Fail(db::ErrNotFound);
    model::SyncRun r;
    r.StorageID = storage_id;
    r.Status = *runStatus;
    r.StartedAt = base::FromUnixSeconds(1796120400);  // 2026-12-01 10:20:00 UTC
    return r;
  }
  base::Result<db::StorageTotals> StorageStats(const base::Context&, int64_t) override {
    if (statsFail) return base::Fail("catalogue: gone");
    return db::StorageTotals{files, files * 10};
  }
};

TEST(CatalogueGap, RefusesWhatTheCatalogueCannotList) {
  struct {
    const char* why;
    std::optional<std::string> run;
    bool synced;
    int64_t files;
    bool statsFail;
    std::vector<std::string> root;
    bool listFails;
    std::string code;
    bool listsRoot;
  } cases[] = {
      {"an interrupted sync", "aborted", true, 9, false, {"a.jpg"}, false, "sync_aborted", false},
      {"a sync still running, even after an earlier finished one", "running", true, 9, false, {}, false,
       "sync_running", false},
      {"a finished sync", "done", true, 0, false, {"a.jpg"}, false, "", false},
      {"never synced, a file of its own on the backend", std::nullopt, false, 0, false, {".thumbs", "a.jpg"}, false,
       "never_synced", true},
      {"never synced, only the server's own names", std::nullopt, false, 0, false,
       {".thumbs", ".versions", ".tavmo-trash", ".keepdir"}, false, "", true},
      {"never synced, the backend cannot be listed", std::nullopt, false, 0, false, {}, true, "", true},
      {"never synced, the catalogue cannot count", std::nullopt, false, 0, true, {"a.jpg"}, false, "", false},
      {"never synced, files uploaded through the server", std::nullopt, false, 3, false, {"a.jpg"}, false, "",
       false},
  };
  for (const auto& c : cases) {
    stateFixture st;
    st.runStatus = c.run;
    st.files = c.files;
    st.statsFail = c.statsFail;
    rootOf drv(c.root, c.listFails);
    model::Storage s;
    s.ID = 7;
    s.Name = "Photos";
    if (c.synced) s.LastSyncAt = base::FromUnixSeconds(1796120400);
    auto [code, reason] = catalogueGapCode(base::Background(), st, s, drv);
    EXPECT_EQ(code, c.code) << c.why;
    EXPECT_EQ(reason.empty(), c.code.empty()) << c.why << ": " << reason;
    EXPECT_EQ(drv.lists > 0, c.listsRoot) << c.why;
    if (c.listsRoot) {
      EXPECT_EQ(drv.listed, "/") << c.why;
    }
  }
}

TEST(CatalogueGap, ExplanationsNameTheRunAndTheStorage) {
  stateFixture st;
  rootOf drv({"a.jpg"});
  model::Storage s;
  s.ID = 7;
  st.runStatus = "aborted";
  auto aborted = catalogueGapCode(base::Background(), st, s, drv).second;
  EXPECT_TRUE(aborted.starts_with("the last sync was interrupted (started 2026-12-01 10:20:00 UTC) and never"))
      << aborted;
  EXPECT_NE(aborted.find("POST /api/admin/storages/7/sync"), std::string::npos) << aborted;
  st.runStatus.reset();
  auto never = catalogueGapCode(base::Background(), st, s, drv).second;
  EXPECT_NE(never.find("POST /api/admin/storages/7/sync"), std::string::npos) << never;
}

// A backend that answers in pages: its whole listing would take long, its
// first page says enough.
class pagedRoot final : public storage::Driver, public storage::FirstPageLister {
 public:
  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  base::Result<std::vector<storage::Object>> List(const base::Context&, std::string_view) override {
    return base::Fail("backend: the whole listing was asked for");
  }
  base::Result<std::vector<storage::Object>> ListFirstPage(const base::Context&, std::string_view) override {
    storage::Object o;
    o.Name = "a.jpg";
    return std::vector<storage::Object>{o};
  }
  std::string Name() const override { return "zz-backfill-paged"; }
  base::Result<storage::Reader> Read(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrNotFound);
  }
  base::Result<storage::Object> Stat(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrNotFound);
  }
};

TEST(CatalogueGap, APagedBackendIsAskedForItsFirstPageOnly) {
  stateFixture st;
  pagedRoot drv;
  model::Storage s;
  s.ID = 7;
  EXPECT_EQ(catalogueGapCode(base::Background(), st, s, drv).first, "never_synced");
}

TEST(BackfillReservedNames, OnlyTheServersOwnNames) {
  for (const char* n : {".thumbs", "/.thumbs", ".versions", ".tavmo-trash", ".keepdir"}) {
    EXPECT_TRUE(internalBackendEntry(n)) << n;
  }
  for (const char* n : {"a.jpg", "//.thumbs", ".thumbs2", "Thumbs", ""}) EXPECT_FALSE(internalBackendEntry(n)) << n;
}

TEST(RepairOptions, TheJobsReachBoundsTheStorages) {
  struct {
    const char* why;
    int64_t storage;
    std::string mode;
    db::OptIDs reach;
    bool accepted;
    std::vector<int64_t> ids;
  } cases[] = {
      {"a storage outside the reach", 5, "fix", db::IDs{3, 4}, false, {}},
      {"a storage inside the reach", 5, "fix", db::IDs{5}, true, {5}},
      {"a storage with no reach given", 5, "rebuild", std::nullopt, true, {5}},
      {"every storage of an empty reach", 0, "fix", db::IDs{}, false, {}},
      {"every storage of a reach", 0, "fix", db::IDs{3, 4}, true, {3, 4}},
      {"every enabled storage", 0, "fix", std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    auto [o, accepted] = optionsFor(c.storage, "/Photos", c.mode, c.reach);
    EXPECT_EQ(accepted, c.accepted) << c.why;
    if (!accepted) continue;
    EXPECT_EQ(o.StorageIDs, c.ids) << c.why;
    EXPECT_EQ(o.Path, "/Photos") << c.why;
    EXPECT_EQ(o.Concurrency, 2) << c.why;
  }
  auto fix = optionsFor(0, "", "fix", std::nullopt).first;
  EXPECT_TRUE(fix.RetryFailed && fix.RetrySkipped && fix.Stale && !fix.All);
  auto rebuild = optionsFor(0, "", "rebuild", std::nullopt).first;
  EXPECT_TRUE(rebuild.All && !rebuild.RetryFailed);
}

}  // namespace
}  // namespace tavmo::server
