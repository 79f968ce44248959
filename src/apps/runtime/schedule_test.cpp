// The app schedule over a SQLite catalogue with the ticker test guest,
// every pass run at a time the test names: the rules an answer's items
// are stored by, work becoming a job nobody queued or saying why not, the
// wake-up following the app's state and grant, two schedulers sharing one
// catalogue, claims past their lease, and the notes the rows keep.
#include "apps/runtime/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/hostfn_impl.h"
#include "apps/runtime/jobs.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(SchedulePieces, HoursKeysNotesAndTheirWords) {
  const base::Time h10 = base::FromUnixSeconds(1'800'000'000 / 3600 * 3600 + 10 * 3600);
  EXPECT_EQ(NextTickBoundary(h10 + 20min + 5s), h10 + 1h);
  EXPECT_EQ(NextTickBoundary(h10 + 1h), h10 + 2h);

  struct keyCase {
    std::string key;
    bool ok;
  };
  for (const keyCase& c : {keyCase{"a", true}, keyCase{std::string(64, 'k'), true}, keyCase{"r-1.x:y@z_w", true},
                           keyCase{std::string(65, 'k'), false}, keyCase{"_x", false}, keyCase{"", false},
                           keyCase{"a b", false}}) {
    EXPECT_EQ(ScheduleKeyOK(c.key), c.ok) << c.key;
  }

  // Two languages of 400 characters keep 150 of each; a reason of 120
  // four-byte characters halves the budget down to its floor and the note
  // is kept although longer than 480 bytes.
  json two = json::parse(WakeNote({{"en", std::string(400, 'e')}, {"tr", std::string(400, 't')}}, 1, 0, 0, ""));
  EXPECT_EQ(two["app"]["en"], std::string(150, 'e') + "…");
  EXPECT_EQ(two["app"]["tr"], std::string(150, 't') + "…");
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "𝄞";
  std::string kept = WakeNote({}, 0, 0, 1, wide);
  EXPECT_GT(kept.size(), kWakeNoteBytes);
  EXPECT_EQ(json::parse(kept)["why"].get<std::string>().size(), 120u * 4 + std::string("…").size());

  const std::string dup = "the same key was returned twice in one answer";
  EXPECT_EQ(LocalizeNote(WakeNote({}, 3, 0, 2, dup), "en"), "3 scheduled, 2 refused (" + dup + ")");
  EXPECT_EQ(LocalizeNote(WakeNote({{"en", "Sent reminders"}}, 3, 0, 2, dup), "en"),
            "Sent reminders - 3 scheduled, 2 refused (" + dup + ")");
  EXPECT_EQ(LocalizeNote(WakeNote({{"en", "Sent"}}, 1, 4, 0, ""), "tr"), "Sent - 1 planlandı, 4 bu aralığın ötesinde");
  EXPECT_EQ(LocalizeNote("the app was not running at its time", "en"), "the app was not running at its time");
  EXPECT_EQ(LocalizeNote(R"({"en":"Hello","tr":"Merhaba"})", "tr"), "Merhaba");
  EXPECT_EQ(LocalizeNote("{not json", "en"), "{not json");
}

// A log that keeps its lines.
struct scheduleLines {
  std::mutex mu;
  std::vector<std::string> all;
};

class ScheduleTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root = base::MakeTestDir("schedule");
    docs = makeStorage("docs", true);
    offline = makeStorage("offline", false);
    other = makeStorage("other", true);
    ticker = insertApp("ticker", R"(["files:read","files:write","schedule","state"])");
    reg = open(dir("a"), "aaaaaaaaaaaaaaaa");
    for (const char* f : {"a.txt", "c.txt"}) keepState(f);
    // Passes run at times the test names: after the wake-up armed at
    // load, early in an hour, so that every time a test uses stays in it.
    t0 = NextTickBoundary(base::Now()) + 5min;
  }
  void TearDown() override {
    for (auto& r : regs) r->Close(ctx);
    regs.clear();
    reg.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }

  fs::path dir(const std::string& name) { return root / name / "app-plugins"; }

  int64_t makeStorage(const std::string& name, bool enabled) {
    model::Storage st;
    st.Name = name;
    st.Driver = "local";
    st.MountPath = "/" + name;
    st.SyncMode = "poll";
    st.Enabled = enabled;
    auto made = store->CreateStorage(ctx, st);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }

  int64_t insertApp(const std::string& name, const std::string& perms) {
    json m = {{"manifest_version", 1},
              {"name", name},
              {"version", "1.0.0"},
              {"label", {{"en", "Ticker"}}},
              {"permissions", json::parse(perms)},
              {"actions",
               {{{"id", "mark"}, {"label", {{"en", "Mark"}}}, {"applies", {{"kind", "file"}}},
                 {"output", {{"mode", "none"}}}},
                {{"id", "stamp"}, {"label", {{"en", "Stamp"}, {"tr", "Damga"}}}, {"applies", {{"kind", "file"}}},
                 {"output", {{"mode", "sibling"}}}}}}};
    model::AppPlugin p;
    p.Name = name;
    p.Version = "1.0.0";
    p.ManifestJSON = m.dump();
    p.PermissionsJSON = perms;
    p.Enabled = true;
    p.Source = "upload";
    p.WasmPath = "plugin.wasm";
    p.SHA256 = FileSHA256(testkit::Guest("ticker")).value();
    auto made = store->CreateAppPlugin(ctx, p);
    EXPECT_TRUE(made) << made.error().message();
    rows.push_back(p);
    return made ? made->ID : 0;
  }

  // A registry over the catalogue with its own app folders and instance id.
  std::shared_ptr<Registry> open(const fs::path& folder, const std::string& instance, bool demo = false) {
    for (const model::AppPlugin& p : rows) {
      fs::create_directories(folder / p.Name);
      std::ofstream(folder / p.Name / kManifestFile, std::ios::binary) << p.ManifestJSON;
      fs::copy_file(testkit::Guest("ticker"), folder / p.Name / "plugin.wasm", fs::copy_options::overwrite_existing);
    }
    RegistryOptions o;
    o.Store = store;
    o.Dir = folder.string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    o.InstanceID = instance;
    o.Demo = demo;
    auto made = Registry::New(std::move(o));
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return nullptr;
    std::shared_ptr<Registry> r = std::move(*made);
    EXPECT_TRUE(r->Load(ctx));
    regs.push_back(r);
    return r;
  }

  // The jobs of r, their operations recorded instead of run.
  std::shared_ptr<Jobs> queueOn(const std::shared_ptr<Registry>& r) {
    JobsOptions o;
    o.Apps = r;
    o.Store = store;
    o.Submit = [this](const base::Context&, std::string_view kind, int64_t storage, int64_t, const std::vector<std::string>& sources,
                      std::string_view dest) -> base::Result<ops::Op> {
      std::lock_guard lock(mu);
      ops::Op op;
      op.ID = static_cast<int64_t>(submitted.size()) + 1;
      op.Kind = std::string(kind);
      op.StorageID = storage;
      op.Sources = sources;
      op.Dest = std::string(dest);
      submitted.push_back(op);
      return op;
    };
    auto jobs = std::make_shared<Jobs>(std::move(o));
    r->SetJobQueue(jobs);
    keep.push_back(jobs);
    return jobs;
  }

  void keepState(const std::string& rel) {
    ASSERT_TRUE(store->SetAppPluginState(ctx, ticker, docs, PathHashOf(docs, rel), rel, "seen", "1"));
  }
  // The app's next answer.
  void answer(const json& a) { ASSERT_TRUE(store->PutAppPluginSettings(ctx, ticker, {{"answer", a.dump()}})); }
  static json item(const std::string& key, std::optional<base::Time> due, json paths = {"docs://a.txt"},
                   const std::string& action = "stamp", json params = json::object()) {
    json i = {{"key", key}, {"action_id", action}, {"paths", std::move(paths)}, {"params", std::move(params)}};
    if (due) i["due_at"] = base::FormatRFC3339(*due);
    return i;
  }

  std::map<std::string, model::AppPluginScheduleItem> schedule(int64_t app) {
    std::map<std::string, model::AppPluginScheduleItem> out;
    auto listed = store->ListAppPluginScheduleItems(ctx, app);
    EXPECT_TRUE(listed) << listed.error().message();
    if (!listed) return out;
    for (auto& i : *listed) out[i.Key] = i;
    return out;
  }
  std::vector<std::string> appLog(const Registry& r, int64_t app) {
    std::vector<std::string> out;
    for (const auto& l : r.ByID(app).value()->Logs()->After(0).Lines) out.push_back(l.Level + " " + l.Msg);
    return out;
  }
  static bool hasLine(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  base::Context ctx = base::Background();
  fs::path root;
  int64_t docs = 0, offline = 0, other = 0, ticker = 0;
  std::vector<model::AppPlugin> rows;
  std::shared_ptr<Registry> reg;
  std::vector<std::shared_ptr<Registry>> regs;
  std::vector<std::shared_ptr<Jobs>> keep;
  std::mutex mu;
  std::vector<ops::Op> submitted;
  base::Time t0;
};

TEST_F(ScheduleTest, AWakeUpStoresWhatItMayAndSaysWhatItRefused) {
  const base::Time end = NextTickBoundary(t0);
  json many = json::array();
  for (int i = 0; i < 17; ++i) many.push_back("docs://f" + std::to_string(i) + ".txt");
  answer({{"items",
           {item("_bad", t0 + 1min), item("ok1", t0 + 1min), item("ok1", t0 + 2min),
            item("noact", t0 + 1min, {"docs://a.txt"}, "nope"), item("nodue", std::nullopt),
            item("past", t0 - 1h), item("edge", end), item("beyond", end + 1s),
            item("two", t0 + 1min, {"docs://a.txt", "other://a.txt"}), item("dis", t0 + 1min, {"offline://a.txt"}),
            item("plain", t0 + 1min, {"a.txt"}), item("root", t0 + 1min, {"docs://"}), item("many", t0 + 1min, many),
            item("none", t0 + 1min, json::array()), item("nostate", t0 + 1min, {"docs://b.txt"}),
            item("big", t0 + 1min, {"docs://a.txt"}, "stamp", {{"x", std::string(17000, 'x')}}),
            item("reserved", t0 + 1min, {" docs:\\\\a.txt"}, "stamp",
                 {{"__output", {{"mode", "folder"}, {"dir_storage_id", 2}}}, {"__root", "x://"}, {"keep", 1}})}}});
  ASSERT_EQ(reg->RunDueSchedule(ctx, t0).value(), 1);

  auto rows = schedule(ticker);
  std::vector<std::string> keys;
  for (const auto& [k, _] : rows) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "edge", "ok1", "past", "reserved"}));
  EXPECT_EQ(rows["past"].DueAt, t0);
  EXPECT_EQ(rows["edge"].DueAt, end);
  EXPECT_EQ(rows["ok1"].DueAt, t0 + 1min);
  EXPECT_EQ(rows["reserved"].ParamsJSON, R"({"keep":1})");
  EXPECT_EQ(rows["reserved"].PathsJSON, R"(["a.txt"])");
  EXPECT_EQ(rows["reserved"].StorageID, docs);
  EXPECT_EQ(rows[""].Status, "due");
  EXPECT_EQ(rows[""].DueAt, end);
  EXPECT_EQ(rows[""].Attempts, 1);
  EXPECT_EQ(rows[""].ClaimedBy, "");
  const std::string keyRule = "key must be 1 to 64 characters of letters, digits and _.:@-";
  EXPECT_EQ(LocalizeNote(rows[""].Error, "en"), "4 scheduled, 1 beyond this window, 12 refused (" + keyRule + ")");

  auto log = appLog(*reg, ticker);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"_bad", keyRule},
      {"ok1", "the same key was returned twice in one answer"},
      {"noact", "this app has no action nope"},
      {"nodue", "due_at is missing"},
      {"two", "one item's files must all live on one storage"},
      {"dis", "the storage offline is switched off"},
      {"plain", "paths must be adapter-qualified, as state_list answers them (docs://reports/nda.pdf): a.txt"},
      {"root", "a path names no file: docs://"},
      {"many", "an item may name at most 16 files"},
      {"none", "an item must name at least one file (a job runs on files)"},
      {"nostate",
       "a scheduled item may only name files this app keeps state on (as state_list answers them): docs://b.txt"},
      {"big", "params must be JSON of at most 16 KiB"},
  };
  for (const auto& [key, why] : refused) {
    EXPECT_TRUE(hasLine(log, "warn schedule item " + key + " refused: " + why)) << key << "\n" << testing::PrintToString(log);
  }
  EXPECT_TRUE(hasLine(log, "info wake-up: 4 scheduled, 1 beyond this window, 12 refused")) << testing::PrintToString(log);

  // The next wake-up, at the window's end: 70 items in the window store
  // 64, refuse 6; items beyond it count apart; a key named again moves.
  json seventy = {item("later", end + 2h), item("ok1", end + 30min, {"docs://c.txt"})};
  for (int i = 0; i < 70; ++i) seventy.push_back(item("k" + std::to_string(i), end + 1min));
  answer({{"items", seventy}, {"note", {{"en", "Sent reminders"}}}});
  // The four items due by then run too (before and after the wake-up, by
  // due time).
  ASSERT_EQ(reg->RunDueSchedule(ctx, end).value(), 5);
  rows = schedule(ticker);
  EXPECT_EQ(rows.count("k62"), 1u);
  EXPECT_EQ(rows.count("k63"), 0u);
  EXPECT_EQ(LocalizeNote(rows[""].Error, "en"),
            "Sent reminders - 64 scheduled, 1 beyond this window, 7 refused (a wake-up may schedule at most 64 items)");
  // The items due by the window's end had no queue: failed; ok1, named
  // again, is due anew.
  EXPECT_EQ(rows["past"].Status, "failed");
  EXPECT_EQ(rows["past"].Error, "no ops queue is wired on this instance");
  EXPECT_EQ(rows["edge"].Status, "failed");
  EXPECT_EQ(rows["ok1"].Status, "due");
  EXPECT_EQ(rows["ok1"].DueAt, end + 30min);
}

TEST_F(ScheduleTest, WorkComesDueAsAJobNobodyQueuedOrSaysWhyNot) {
  queueOn(reg);
  answer({{"items",
           {item("run", t0 + 1min, {"docs://a.txt"}, "stamp", {{"x", 1}}), item("offed", t0 + 1min, {"docs://a.txt"}, "mark"),
            item("lost", t0 + 1min, {"docs://c.txt"})}}});
  ASSERT_EQ(reg->RunDueSchedule(ctx, t0).value(), 1);
  ASSERT_EQ(schedule(ticker).size(), 4u);
  // Meanwhile the administrator switches mark off and the app lets go of
  // c.txt.
  model::AppPluginOverride off;
  off.PluginID = ticker;
  off.ActionID = "mark";
  off.Enabled = false;
  ASSERT_TRUE(store->PutAppPluginOverrides(ctx, ticker, {off}));
  ASSERT_TRUE(store->DeleteAppPluginState(ctx, ticker, docs, PathHashOf(docs, "c.txt"), "seen"));

  ASSERT_EQ(reg->RunDueSchedule(ctx, t0 + 1min).value(), 3);
  auto rows = schedule(ticker);
  EXPECT_EQ(rows["offed"].Status, "skipped");
  EXPECT_EQ(rows["offed"].Error, "the administrator switched mark off");
  EXPECT_EQ(rows["lost"].Status, "skipped");
  EXPECT_EQ(rows["lost"].Error,
            "a scheduled item may only name files this app keeps state on (as state_list answers them): docs://c.txt");
  ASSERT_EQ(rows["run"].Status, "queued");
  const std::string job = rows["run"].JobID;
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].Kind, ops::KindPluginAction);
  EXPECT_EQ(submitted[0].StorageID, docs);
  EXPECT_EQ(submitted[0].Sources, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(submitted[0].Dest, job);
  auto row = store->GetAppPluginJob(ctx, job).value();
  EXPECT_FALSE(row.ActorID);
  EXPECT_EQ(row.Locale, "");
  EXPECT_EQ(row.Label, "Stamp");
  EXPECT_EQ(row.Status, "pending");
  EXPECT_EQ(row.OpID, 1);
  EXPECT_EQ(row.ParamsJSON, R"({"x":1})");
  EXPECT_TRUE(hasLine(appLog(*reg, ticker), "info scheduled stamp ran on time (run, job " + job + ", op 1)"));
}

TEST_F(ScheduleTest, TheWakeUpFollowsTheAppsStateItsGrantAndItsAnswer) {
  // A malformed answer: re-armed at the window's end with the reason.
  answer(json("not json at all"));
  ASSERT_EQ(reg->RunDueSchedule(ctx, t0).value(), 1);
  auto wake = schedule(ticker)[""];
  EXPECT_EQ(wake.Status, "due");
  EXPECT_EQ(wake.DueAt, NextTickBoundary(t0));
  EXPECT_EQ(wake.Error, "tick returned malformed JSON");
  EXPECT_TRUE(hasLine(appLog(*reg, ticker), "warn wake-up failed: tick returned malformed JSON"));

  // Switched off at its time: due again the hour after.
  ASSERT_TRUE(reg->SetEnabled(ctx, ticker, false));
  const base::Time later = NextTickBoundary(t0);
  ASSERT_EQ(reg->RunDueSchedule(ctx, later).value(), 1);
  wake = schedule(ticker)[""];
  EXPECT_EQ(wake.Status, "due");
  EXPECT_EQ(wake.DueAt, later + 1h);
  EXPECT_EQ(wake.Error, "the app was not running at its time");

  // An app without the grant is no longer woken.
  int64_t plain = insertApp("plain", R"(["files:read","files:write","state"])");
  auto second = open(dir("b"), "bbbbbbbbbbbbbbbb");
  model::AppPluginScheduleItem w;
  w.PluginID = plain;
  w.DueAt = t0;
  w.Status = "due";
  ASSERT_TRUE(store->PutAppPluginScheduleItem(ctx, w));
  ASSERT_EQ(second->RunDueSchedule(ctx, t0).value(), 1);
  auto gone = schedule(plain)[""];
  EXPECT_EQ(gone.Status, "skipped");
  EXPECT_EQ(gone.Error, "the schedule permission was withdrawn");
  EXPECT_TRUE(hasLine(appLog(*second, plain), "info the schedule permission is gone; this app is no longer woken"));
  auto refused = second->Tick(ctx, *second->ByID(plain).value(), t0, NextTickBoundary(t0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tick (refused): this app was not granted the schedule permission");

  // A demo instance runs nothing and its tick refuses.
  auto demo = open(dir("c"), "cccccccccccccccc", true);
  EXPECT_EQ(demo->RunDueSchedule(ctx, later + 2h).value(), 0);
  auto off = demo->Tick(ctx, *demo->ByID(ticker).value(), t0, NextTickBoundary(t0));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "tick (refused): the schedule is off on this instance");
}

TEST_F(ScheduleTest, TwoSchedulersOnOneCatalogueRunEveryRowOnceAndTakeBackLapsedClaims) {
  auto b = open(dir("b"), "bbbbbbbbbbbbbbbb");
  queueOn(reg);
  queueOn(b);
  json items = json::array();
  for (int i = 0; i < 30; ++i) items.push_back(item("w" + std::to_string(i), t0 + 1min));
  answer({{"items", items}});
  ASSERT_EQ(reg->RunDueSchedule(ctx, t0).value(), 1);

  std::atomic<int64_t> ran{0};
  auto pass = [&](Registry& r) {
    auto n = r.RunDueSchedule(ctx, t0 + 1min);
    ran += n ? *n : -100;
  };
  std::thread ta([&] { pass(*reg); });
  std::thread tb([&] { pass(*b); });
  ta.join();
  tb.join();
  EXPECT_EQ(ran.load(), 30);
  EXPECT_EQ(submitted.size(), 30u);
  std::set<std::string> jobs;
  for (const auto& [key, row] : schedule(ticker)) {
    if (key.empty()) continue;
    EXPECT_EQ(row.Status, "queued") << key;
    EXPECT_EQ(row.Attempts, 1) << key;
    EXPECT_TRUE(row.ClaimedBy == "aaaaaaaaaaaaaaaa" || row.ClaimedBy == "bbbbbbbbbbbbbbbb") << key;
    jobs.insert(row.JobID);
  }
  EXPECT_EQ(jobs.size(), 30u);

  // A claim its process never finished is taken back after the lease, by
  // whichever scheduler looks first, and then run once.
  model::AppPluginScheduleItem stuck;
  stuck.PluginID = ticker;
  stuck.Key = "stuck";
  stuck.DueAt = t0 - 20min;
  stuck.ActionID = "stamp";
  stuck.StorageID = docs;
  stuck.PathsJSON = R"(["a.txt"])";
  stuck.Status = "due";
  ASSERT_TRUE(store->PutAppPluginScheduleItem(ctx, stuck));
  ASSERT_TRUE(store->ClaimAppPluginScheduleItem(ctx, ticker, "stuck", "dead-server", t0 - 11min).value());
  EXPECT_EQ(reg->ReleaseScheduleClaims(ctx, t0 - 2min, false).value(), 0);
  EXPECT_EQ(b->ReleaseScheduleClaims(ctx, t0 + 2min, false).value(), 1);
  EXPECT_EQ(reg->ReleaseScheduleClaims(ctx, t0 + 2min, false).value(), 0);
  EXPECT_EQ(reg->RunDueSchedule(ctx, t0 + 2min).value(), 1);
  EXPECT_EQ(b->RunDueSchedule(ctx, t0 + 2min).value(), 0);
  EXPECT_EQ(schedule(ticker)["stuck"].Status, "queued");
  EXPECT_EQ(schedule(ticker)["stuck"].Attempts, 2);
  EXPECT_EQ(submitted.size(), 31u);
}

}  // namespace
}  // namespace tavmo::runtime
