// The thumbnail tools over a migrated catalogue and the real operations
// queue, with a repairer held until the test lets it finish: starting and
// refusing jobs, the busy answer, the problem list's decoding and cut, the
// generator order, the settings' bounds, and what a caller held to a
// folder sees.
#include "httpapi/handlers/thumbrepair/thumbrepair.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::thumbrepair {
namespace {

// Holds each run until released, then reports the counts it was given.
struct heldRepairer final : ops::ThumbRepairer {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  ops::ThumbRepairCounts counts;
  std::vector<ops::ThumbRepairJob> jobs;

  base::Result<int64_t> CountRepair(const base::Context&, const ops::ThumbRepairJob&) override { return 4; }
  ops::ThumbRepairOutcome RunRepair(const base::Context& ctx, const ops::ThumbRepairJob& job,
                                    const std::function<void(const ops::ThumbRepairCounts&)>& progress) override {
    std::unique_lock<std::mutex> l(mu);
    jobs.push_back(job);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return released || ctx.Done(); });
    progress(counts);
    return {counts, std::nullopt};
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
};

const dbsetting::BoolSpec kPreviews{"thumbs.folder_previews", "", true};
const dbsetting::IntSpec kSvgMax = dbsetting::Bounded("thumbs.svg_max_mb", "", 5, 1, 64, "MB");
const dbsetting::IntSpec kSvgTime = dbsetting::Bounded("thumbs.svg_timeout_seconds", "", 10, 1, 120, "seconds");
const dbsetting::IntSpec kOfficeMax = dbsetting::Bounded("thumbs.office_max_mb", "", 25, 1, 100, "MB");
const dbsetting::IntSpec kSlots = dbsetting::Bounded("thumbs.office_slots", "", 1, 1, 4, "conversions");

using Op = void (ThumbRepair::*)(http::ResponseWriter&, http::Request&) const;

struct caller {
  std::optional<tenant::Scope> scope;
  std::optional<confine::Root> root;
};

class ThumbRepairTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ops::Service::Options o;
    o.Store = store;
    o.ServerID = "test";
    o.Resolver = [](const base::Context&, int64_t) -> base::Result<storage::DriverPtr> {
      return base::Fail("no drivers here");
    };
    svc = std::make_shared<ops::Service>(std::move(o));
    h = std::make_shared<ThumbRepair>();
    h->Store = store;
    h->Ops = svc;
    h->Specs = {&kPreviews, &kSvgMax, &kSvgTime, &kOfficeMax, &kSlots};
    h->Wait = std::chrono::milliseconds(200);
    docs = MakeStorage("docs");
    media = MakeStorage("media");
  }
  void TearDown() override {
    if (repairer) repairer->release();
    svc->Stop();
    svc.reset();
    StoreTest::TearDown();
  }
  http::ResponseRecorder Call(Op fn, std::string method, std::string body = "", const caller& who = {}) {
    http::Request r = http::NewRequest(method, "/api/admin/tools/thumbnails/x", body);
    base::Context c = r.Context();
    if (who.scope) c = tenant::WithScope(c, *who.scope);
    if (who.root) c = confine::withRoot(c, *who.root);
    r.SetContext(c);
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { ((*h).*fn)(w, rq); }, r);
  }
  void Thumb(const model::Node& n, std::string state, std::string error, std::string attempts = "",
             std::string generator = "", int64_t ageSeconds = 0) {
    model::Thumbnail t;
    t.NodeID = n.ID;
    t.State = std::move(state);
    t.Error = std::move(error);
    t.Attempts = std::move(attempts);
    t.Generator = std::move(generator);
    t.AttemptedAt = base::Now() - std::chrono::seconds(ageSeconds);
    ASSERT_TRUE(store->UpsertThumbnail(ctx, t));
  }
  void Wire() {
    repairer = std::make_shared<heldRepairer>();
    svc->SetThumbRepairer(repairer);
  }
  // Waits until the latest job is no longer running.
  nlohmann::json Settled() {
    nlohmann::json j;
    for (int i = 0; i < 300; ++i) {
      j = Body(Call(&ThumbRepair::Status, "GET"));
      if (j["running"] == false) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return j;
  }
  static nlohmann::json Body(const http::ResponseRecorder& rec) { return nlohmann::json::parse(rec.body); }

  std::shared_ptr<ops::Service> svc;
  std::shared_ptr<ThumbRepair> h;
  std::shared_ptr<heldRepairer> repairer;
  model::Storage docs, media;
};

TEST_F(ThumbRepairTest, StartRefusesBeforeQueueing) {
  MakeNode(docs.ID, "/p");
  model::Node gone = MakeNode(docs.ID, "/old");
  Exec("UPDATE nodes SET deleted_at=CURRENT_TIMESTAMP WHERE id=?", gone.ID);
  tenant::Scope acme{.ProviderID = 7, .Slug = "acme", .IsSupertenant = false, .StorageIDs = {media.ID}};
  Wire();
  struct Case {
    std::string body;
    int status;
    std::string error, code;
    caller who;
  } cases[] = {
      {"not json", 400, "bad request body", "BAD_REQUEST", {}},
      {"[]", 400, "bad request body", "BAD_REQUEST", {}},
      {R"({"path":5})", 400, "bad request body", "BAD_REQUEST", {}},
      {R"({"mode":"redo"})", 400, "mode must be fix or rebuild", "BAD_MODE", {}},
      {R"({"path":"photos"})", 400, "path must name a storage: <storage>://<path>", "BAD_PATH", {}},
      {R"({"path":"://p"})", 400, "path must name a storage: <storage>://<path>", "BAD_PATH", {}},
      {R"({"path":"nosuch://x"})", 404, "storage not found", "STORAGE_NOT_FOUND", {}},
      {R"({"path":"docs://p"})", 404, "storage not found", "", {acme, std::nullopt}},
      {R"({"path":"docs://.thumbs"})", 404, "no file or folder at that path", "PATH_NOT_FOUND", {}},
      {R"({"path":"docs://p/.trash/x"})", 404, "no file or folder at that path", "PATH_NOT_FOUND", {}},
      {R"({"path":"docs://missing"})", 404, "no file or folder at that path", "PATH_NOT_FOUND", {}},
      {R"({"path":"docs://old"})", 404, "no file or folder at that path", "PATH_NOT_FOUND", {}},
  };
  for (const auto& c : cases) {
    auto rec = Call(&ThumbRepair::Start, "POST", c.body, c.who);
    EXPECT_EQ(rec.code, c.status) << c.body << ": " << rec.body;
    auto j = Body(rec);
    EXPECT_EQ(j["error"], c.error) << c.body;
    EXPECT_EQ(j.value("code", ""), c.code) << c.body;
  }
  EXPECT_TRUE(repairer->jobs.empty());
  auto none = svc->LatestThumbRepair(ctx, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "a refused start queued a job";

  // No repairer: the queue's refusal is the answer, never a job.
  svc->SetThumbRepairer(nullptr);
  auto unwired = Call(&ThumbRepair::Start, "POST", "{}");
  EXPECT_EQ(unwired.code, 500);
  EXPECT_EQ(Body(unwired)["error"], "ops: no thumbnail repairer wired");
  h->Ops = nullptr;
  EXPECT_EQ(Call(&ThumbRepair::Start, "POST", "{}").code, 503);
  EXPECT_EQ(Call(&ThumbRepair::Status, "GET").body, "{\"running\":false}\n");
}

TEST_F(ThumbRepairTest, OneJobAtATimeAndItsCounts) {
  MakeNode(docs.ID, "/p");
  Wire();
  repairer->counts = {4, 2, 1, 1, {{media.ID, "never_synced"}}};
  auto first = Call(&ThumbRepair::Start, "POST", "");
  ASSERT_EQ(first.code, 202) << first.body;
  auto j = Body(first);
  EXPECT_EQ(j["mode"], "fix");
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["path"], "");
  EXPECT_FALSE(j.contains("storage_id"));

  auto busy = Call(&ThumbRepair::Start, "POST", R"({"path":"docs://p","mode":"rebuild"})");
  EXPECT_EQ(busy.code, 409);
  auto b = Body(busy);
  EXPECT_EQ(b["code"], "BUSY");
  EXPECT_EQ(b["error"], "thumbnails are already being repaired");
  EXPECT_EQ(b["job"]["op_id"], j["op_id"]);
  EXPECT_EQ(b["job"]["running"], true);

  repairer->release();
  auto done = Settled();
  EXPECT_EQ(done["status"], "partial") << done;
  EXPECT_EQ(done["processed"], 4);
  EXPECT_EQ(done["ok"], 2);
  EXPECT_EQ(done["failed"], 1);
  EXPECT_EQ(done["skipped"], 1);
  EXPECT_EQ(done["total"], 4);
  EXPECT_EQ(done["refused"], nlohmann::json::parse(R"([{"storage_id":)" + std::to_string(media.ID) +
                                                    R"(,"storage":"media","code":"never_synced"}])"));
  EXPECT_TRUE(done.contains("finished_at"));
  ASSERT_EQ(repairer->jobs.size(), 1u);
  EXPECT_EQ(repairer->jobs[0].StorageID, 0);
  EXPECT_EQ(repairer->jobs[0].Reach, std::nullopt);

  // A job that ends within the wait answers 200 with its final counts.
  repairer->counts = {1, 1, 0, 0, {}};
  auto quick = Call(&ThumbRepair::Start, "POST", R"({"path":"docs://p/","mode":"rebuild"})");
  EXPECT_EQ(quick.code, 200) << quick.body;
  auto q = Body(quick);
  EXPECT_EQ(q["status"], "ok");
  EXPECT_EQ(q["path"], "docs://p");
  EXPECT_EQ(q["storage_id"], docs.ID);
  EXPECT_EQ(q["mode"], "rebuild");
  EXPECT_EQ(repairer->jobs.back().Path, "/p");
}

TEST_F(ThumbRepairTest, AClientThatLeavesGetsNoAnswerAndTheJobGoesOn) {
  Wire();
  repairer->counts = {2, 2, 0, 0, {}};
  h->Wait = std::chrono::seconds(20);
  http::Request r = http::NewRequest("POST", "/api/admin/tools/thumbnails/repair", "{}");
  auto [gone, leave] = base::WithCancel(r.Context());
  r.SetContext(gone);
  std::thread away([leave = leave] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    leave();
  });
  auto started = std::chrono::steady_clock::now();
  auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& rq) { h->Start(w, rq); }, r);
  away.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the wait ended with the client";
  EXPECT_TRUE(rec.body.empty()) << rec.body;
  EXPECT_EQ(Body(Call(&ThumbRepair::Status, "GET"))["running"], true);
  repairer->release();
  auto done = Settled();
  EXPECT_EQ(done["status"], "ok") << done;
  EXPECT_EQ(done["processed"], 2);
}

TEST_F(ThumbRepairTest, ACallerHeldToAFolderSeesOnlyIt) {
  MakeNode(docs.ID, "/p", "folder");
  model::Node inside = MakeNode(docs.ID, "/p/a.png");
  model::Node outside = MakeNode(docs.ID, "/q/b.png");
  model::Node other = MakeNode(media.ID, "/p/c.png");
  Thumb(inside, "failed", "boom");
  Thumb(outside, "failed", "boom");
  Thumb(other, "failed", "boom");
  caller held{std::nullopt, confine::Root{"docs", "p", false}};
  auto items = Body(Call(&ThumbRepair::Problems, "GET", "", held))["items"];
  ASSERT_EQ(items.size(), 1u) << items;
  EXPECT_EQ(items[0]["path"], "docs://p/a.png");

  // Somebody else's job over every storage shows only that one runs.
  Wire();
  ASSERT_EQ(Call(&ThumbRepair::Start, "POST").code, 202);
  EXPECT_EQ(Call(&ThumbRepair::Status, "GET", "", held).body, "{\"running\":true}\n");
  EXPECT_EQ(Body(Call(&ThumbRepair::Status, "GET"))["running"], true);
  auto busy = Body(Call(&ThumbRepair::Start, "POST", "", held));
  EXPECT_EQ(busy["job"], nlohmann::json::parse(R"({"running":true})"));
  repairer->release();
  Settled();
  EXPECT_EQ(Call(&ThumbRepair::Status, "GET", "", held).body, "{\"running\":false}\n");

  // Its own job, started with no path, covers its folder and is shown whole.
  repairer->counts = {1, 1, 0, 0, {{docs.ID, "sync_running"}, {media.ID, "never_synced"}}};
  auto own = Call(&ThumbRepair::Start, "POST", "", held);
  EXPECT_EQ(own.code, 200) << own.body;
  auto o = Body(own);
  EXPECT_EQ(o["path"], "docs://p");
  EXPECT_EQ(repairer->jobs.back().Path, "/p");
  auto seen = Body(Call(&ThumbRepair::Status, "GET", "", held));
  EXPECT_EQ(seen["refused"].size(), 1u) << seen;
  EXPECT_EQ(seen["refused"][0]["storage"], "docs");
  EXPECT_EQ(Body(Call(&ThumbRepair::Status, "GET"))["refused"].size(), 2u);
}

TEST_F(ThumbRepairTest, ProblemsAreDecodedAndCut) {
  std::vector<model::Node> nodes;
  for (int i = 0; i < 600; ++i) nodes.push_back(MakeNode(docs.ID, "/p/f" + std::to_string(i) + ".dat", "file",
                                                         std::nullopt, 100 + i));
  for (int i = 0; i < 600; ++i) Thumb(nodes[i], "failed", "boom", "", "", 1000 + i);
  Thumb(nodes[1], "failed", "oo_retry:3:timeout", "", "", 1);
  Thumb(nodes[2], "skipped", "app_too_large:viewer:20",
        R"([{"h":"app:viewer/thumb@2.1","r":"app_too_large:viewer:20"}])", "", 2);
  Thumb(nodes[4], "ready", "", R"([{"h":"app:viewer@2","r":"app_timeout:viewer:30"},{"h":"builtin","r":"ok"}])",
        "builtin", 3);
  auto rec = Call(&ThumbRepair::Problems, "GET");
  ASSERT_EQ(rec.code, 200);
  auto j = nlohmann::ordered_json::parse(rec.body);
  EXPECT_EQ(j["truncated"], true);
  ASSERT_EQ(j["items"].size(), 500u);
  auto items = nlohmann::json::parse(rec.body)["items"];
  EXPECT_EQ(j["items"][0].dump(),
            R"({"node_id":)" + std::to_string(nodes[1].ID) + R"(,"storage_id":)" + std::to_string(docs.ID) +
                R"(,"storage":"docs","path":"docs://p/f1.dat","name":"f1.dat","size":101,"state":"failed",)"
                R"("code":"oo_retry","detail":"timeout","tries":3,"attempted_at":")" +
                items[0]["attempted_at"].get<std::string>() + "\"}");
  EXPECT_EQ(items[1]["code"], "app_too_large");
  EXPECT_EQ(items[1]["app"], "viewer");
  EXPECT_EQ(items[1]["limit"], 20);
  EXPECT_EQ(items[1]["note"], "too_large");
  EXPECT_EQ(items[1]["attempts"], nlohmann::json::parse(R"([{"handler":"app:viewer/thumb","app":"viewer",)"
                                                        R"("version":"2.1","ok":false,"code":"app_too_large",)"
                                                        R"("limit":20}])"));
  EXPECT_EQ(items[2]["code"], "fell_back");
  EXPECT_EQ(items[2]["generator"], "builtin");
  EXPECT_EQ(items[2]["attempts"][0]["code"], "app_timeout");
  EXPECT_EQ(items[2]["attempts"][1], nlohmann::json::parse(R"({"handler":"builtin","ok":true})"));
  EXPECT_EQ(items[3]["code"], "failed");
  EXPECT_EQ(items[3]["detail"], "boom");
  EXPECT_EQ(items[3]["path"], "docs://p/f0.dat");

  // Exactly 500 kept is not cut; a deleted file or an e2e reason is no
  // problem, and a reserved path is left out of the rows.
  for (int i = 500; i < 600; ++i) Exec("UPDATE nodes SET deleted_at=CURRENT_TIMESTAMP WHERE id=?", nodes[i].ID);
  auto cut = Body(Call(&ThumbRepair::Problems, "GET"));
  EXPECT_EQ(cut["truncated"], false);
  EXPECT_EQ(cut["items"].size(), 500u);
  Thumb(MakeNode(docs.ID, "/p/.thumbs/x.jpg"), "failed", "boom");
  Thumb(nodes[10], "failed", "e2e-encrypted folder");
  cut = Body(Call(&ThumbRepair::Problems, "GET"));
  EXPECT_EQ(cut["truncated"], false);
  EXPECT_EQ(cut["items"].size(), 499u);

  // A tenant sees its own storages only.
  tenant::Scope acme{.ProviderID = 7, .Slug = "acme", .IsSupertenant = false, .StorageIDs = {media.ID}};
  EXPECT_TRUE(Body(Call(&ThumbRepair::Problems, "GET", "", {acme, std::nullopt}))["items"].empty());
}

TEST_F(ThumbRepairTest, GeneratorsByCountThenText) {
  int n = 0;
  auto ready = [&](int64_t storage, const std::string& gen, int count) {
    for (int i = 0; i < count; ++i) Thumb(MakeNode(storage, "/g" + std::to_string(n++)), "ready", "", "", gen);
  };
  ready(docs.ID, "builtin", 2);
  ready(docs.ID, "app:viewer/thumb@2", 3);
  ready(docs.ID, "", 2);
  ready(media.ID, "app:zed@1", 2);
  auto j = Body(Call(&ThumbRepair::Generators, "GET"));
  EXPECT_EQ(j, nlohmann::json::parse(R"({"generators":[
      {"generator":"app:viewer/thumb@2","app":"viewer","version":"2","count":3},
      {"generator":"","count":2},
      {"generator":"app:zed@1","app":"zed","version":"1","count":2},
      {"generator":"builtin","count":2}]})"));
  caller held{std::nullopt, confine::Root{"media", "", false}};
  EXPECT_EQ(Body(Call(&ThumbRepair::Generators, "GET", "", held))["generators"].size(), 1u);
}

TEST_F(ThumbRepairTest, SettingsAreCheckedWholeAndThePlatformsOwn) {
  int forgotten = 0;
  h->ForgetSettings = [&] { ++forgotten; };
  auto stored = [&](std::string_view key) { return store->GetSetting(ctx, key).value_or("<none>"); };
  auto refused = Call(&ThumbRepair::UpdateSettings, "PATCH", R"({"office_slots":5,"svg_max_mb":10})");
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.body,
            "{\"error\":\"thumbs.office_slots must be between 1 and 4 conversions\",\"code\":\"OUT_OF_RANGE\","
            "\"field\":\"thumbs.office_slots\",\"min\":1,\"max\":4}\n");
  EXPECT_EQ(stored("thumbs.svg_max_mb"), "<none>");
  for (const char* bad : {"not json", R"({"svg_max_mb":"10"})", R"({"folder_previews":1})", R"({"svg_max_mb":1.5})"}) {
    auto rec = Call(&ThumbRepair::UpdateSettings, "PATCH", bad);
    EXPECT_EQ(rec.code, 400) << bad;
    EXPECT_EQ(Body(rec)["code"], "BAD_REQUEST") << bad;
  }
  EXPECT_EQ(forgotten, 0);

  auto empty = Call(&ThumbRepair::UpdateSettings, "PATCH", "{}");
  EXPECT_EQ(empty.code, 200);
  EXPECT_EQ(empty.body,
            "{\"folder_previews\":true,\"svg_max_mb\":5,\"svg_timeout_seconds\":10,\"office_max_mb\":25,"
            "\"office_slots\":1,\"svg_max_mb_min\":1,\"svg_max_mb_max\":64,\"svg_timeout_seconds_min\":1,"
            "\"svg_timeout_seconds_max\":120,\"office_max_mb_min\":1,\"office_max_mb_max\":100,"
            "\"office_slots_min\":1,\"office_slots_max\":4,\"editable\":true}\n");
  auto ok = Body(Call(&ThumbRepair::UpdateSettings, "PATCH", R"({"svg_max_mb":10,"folder_previews":false})"));
  EXPECT_EQ(ok["svg_max_mb"], 10);
  EXPECT_EQ(ok["folder_previews"], false);
  EXPECT_EQ(stored("thumbs.svg_max_mb"), "10");
  EXPECT_EQ(stored("thumbs.folder_previews"), "false");
  EXPECT_EQ(forgotten, 2);

  tenant::Scope acme{.ProviderID = 7, .Slug = "acme", .IsSupertenant = false, .StorageIDs = {}};
  auto other = Call(&ThumbRepair::UpdateSettings, "PATCH", R"({"svg_max_mb":20})", {acme, std::nullopt});
  EXPECT_EQ(other.code, 403);
  EXPECT_EQ(Body(other)["error"], "supertenant_only");
  EXPECT_EQ(stored("thumbs.svg_max_mb"), "10");
  EXPECT_EQ(Body(Call(&ThumbRepair::Settings, "GET", "", {acme, std::nullopt}))["editable"], false);
}

}  // namespace
}  // namespace tavmo::handlers::thumbrepair
