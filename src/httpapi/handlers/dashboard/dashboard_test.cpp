// The dashboard over a real catalogue: each storage's state from its last
// sync run, the totals, the queue's depth and its failure, and no
// capability inventory.
#include "httpapi/handlers/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::handlers::dashboard {
namespace {

class queueAt final : public QueueStats {
 public:
  bool broken = false;
  base::Result<queue::Stats> Stats(const base::Context&) override {
    if (broken) return base::Fail("queue: gone");
    queue::Stats s;
    s.Pending = 4;
    s.Running = 2;
    s.Failed = 9;
    return s;
  }
};

class DashboardTest : public db::sqlstore::StoreTest {
 protected:
  nlohmann::json get() {
    auto r = http::NewRequest("GET", "/api/admin/dashboard");
    http::ResponseRecorder w;
    d.Get(w, r);
    EXPECT_EQ(w.code, 200) << w.body;
    return nlohmann::json::parse(w.body);
  }
  Dashboard d;
};

TEST_F(DashboardTest, StatesTotalsAndTheQueue) {
  d.Store = store;
  auto empty = get();
  EXPECT_EQ(empty["storages"], nlohmann::json::array());
  EXPECT_EQ(empty["total_files"], 0);
  EXPECT_FALSE(empty.contains("last_sync_at"));
  EXPECT_EQ(empty["capabilities"],
            (nlohmann::json{{"ffmpeg", false}, {"ghostscript", false}, {"onlyoffice_reachable", false}}));
  EXPECT_EQ(empty["queue_depth"], 0) << "no queue";

  struct Case {
    const char* name;
    const char* status;  // nullptr: never synced; "": still running
    const char* state;
  } cases[] = {{"never", nullptr, "stale"}, {"good", "ok", "ok"},       {"broken", "failed", "error"},
               {"cut", "aborted", "stale"}, {"busy", "", "running"}};
  for (const auto& c : cases) {
    auto st = MakeStorage(c.name);
    MakeNode(st.ID, std::string("/") + c.name + ".txt");
    if (!c.status) continue;
    auto run = store->CreateSyncRun(ctx, st.ID, "", "server-a");
    ASSERT_TRUE(run.has_value()) << run.error().message();
    if (*c.status) {
      ASSERT_TRUE(store->FinishSyncRun(ctx, run->ID, "", 1, 1, 0, 0, c.status, ""));
    }
  }
  auto q = std::make_shared<queueAt>();
  d.Queue = q;
  auto got = get();
  ASSERT_EQ(got["storages"].size(), 5u) << got.dump();
  for (size_t i = 0; i < 5; i++) {
    const auto& s = got["storages"][i];
    EXPECT_EQ(s["name"], cases[i].name);
    EXPECT_EQ(s["state"], cases[i].state) << s.dump();
    EXPECT_EQ(s.contains("last_sync_at"), cases[i].status != nullptr) << s.dump();
    EXPECT_EQ(s["total_files"], 1) << s.dump();
  }
  EXPECT_EQ(got["total_files"], 5);
  EXPECT_EQ(got["active_syncs"], 1);
  EXPECT_TRUE(got.contains("last_sync_at"));
  EXPECT_EQ(got["queue_depth"], 6) << "pending and running, not failed";
  q->broken = true;
  EXPECT_EQ(get()["queue_depth"], 0);
}

}  // namespace
}  // namespace tavmo::handlers::dashboard
