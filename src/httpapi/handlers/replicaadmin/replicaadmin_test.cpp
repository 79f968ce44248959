// The replication administration, the targets and the duplicates report
// over a migrated catalogue: the tenant gate and missing services on every
// endpoint, secrets masked and kept (or refused) across edits with the
// change notices they send, rule and settings checks before anything is
// stored, failure listings and repairs, replica folders, and the grouping,
// order, totals and tenant filter of the duplicates.
#include "httpapi/handlers/replicaadmin/replicaadmin.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/queue/driver.h"
#include "backends/queue/drivers/sqlite/sqlite.h"
#include "backends/queue/registry.h"
#include "backends/storage/sealed.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::handlers::replicaadmin {
namespace {

using json = nlohmann::json;

struct notice {
  std::string kind;
  int64_t id = 0;
  std::vector<int64_t> storages;
  bool restart = false;
};

class recordedLinks final : public ReplicaLinks {
 public:
  std::vector<notice> got;
  void FolderChanged(const base::Context&, int64_t storageID) override { got.push_back({"folder", storageID, {}, false}); }
  void StorageLinkChanged(const base::Context&, int64_t storageID) override { got.push_back({"link", storageID, {}, false}); }
  void TargetChanged(const base::Context&, int64_t targetID, const std::vector<int64_t>& ids, bool restart) override {
    got.push_back({"target", targetID, ids, restart});
  }
};

tenant::Scope tenantScope(std::vector<int64_t> storages) {
  tenant::Scope s;
  s.ProviderID = 7;
  s.Slug = "acme";
  s.StorageIDs = std::move(storages);
  return s;
}

class AdminTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    links = std::make_shared<recordedLinks>();
    targets = std::make_shared<ReplicationTargets>();
    targets->Store = store;
    targets->Links = links;
    rep = std::make_shared<Replica>();
    rep->Store = store;
    rep->Links = links;
    dups = std::make_shared<Duplicates>();
    dups->Store = store;
  }

  http::ResponseRecorder Serve(const http::Handler& h, std::string method, std::string target, std::string body = "",
                               std::vector<std::pair<std::string, std::string>> params = {},
                               std::optional<tenant::Scope> scope = std::nullopt) {
    http::Request r = http::NewRequest(method, target, body);
    for (auto& [k, v] : params) r.SetPathValue(k, v);
    if (scope) r.SetContext(tenant::WithScope(r.Context(), *scope));
    return http::Serve(h, r);
  }
  template <class H, class Op>
  static http::Handler Bind(const std::shared_ptr<H>& h, Op op) {
    return [h, op](http::ResponseWriter& w, http::Request& r) { ((*h).*op)(w, r); };
  }
  static json Body(const http::ResponseRecorder& rec) { return json::parse(rec.body, nullptr, false); }

  int64_t Target(std::string config, bool enabled = true, std::string driver = "webdav") {
    model::ReplicationTarget t;
    t.Name = "dav" + std::to_string(++made_);
    t.Driver = std::move(driver);
    t.ConfigJSON = std::move(config);
    t.Mode = "async";
    t.Enabled = enabled;
    return store->CreateReplicationTarget(ctx, t).value().ID;
  }
  void Link(model::Storage& st, int64_t target) {
    st.ReplicaTargetID = target;
    ASSERT_TRUE(store->UpdateStorage(ctx, st));
  }
  std::string StoredConfig(int64_t id) { return store->GetReplicationTarget(ctx, id).value().ConfigJSON.text; }

  std::shared_ptr<recordedLinks> links;
  std::shared_ptr<ReplicationTargets> targets;
  std::shared_ptr<Replica> rep;
  std::shared_ptr<Duplicates> dups;
  int made_ = 0;
};

constexpr const char* kDav = R"({"url":"http://127.0.0.1:8080/dav/","username":"u","password":"pw"})";

TEST_F(AdminTest, CreatedTargetIsEnabledMaskedAndStoresNoMask) {
  auto rec = Serve(Bind(targets, &ReplicationTargets::Create), "POST", "/",
                   R"({"name":"dav","driver":"webdav","enabled":false,
                       "config":{"url":"http://127.0.0.1:1/dav/","username":"u","password":"pw","token":"***"}})");
  ASSERT_EQ(rec.code, 201) << rec.body;
  json j = Body(rec);
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(j["mode"], "async");
  EXPECT_EQ(j["config"]["password"], "***");
  EXPECT_EQ(j["config"]["username"], "u");
  EXPECT_FALSE(j["config"].contains("token"));
  json stored = json::parse(StoredConfig(j["id"]));
  EXPECT_EQ(stored["password"], "pw");
  EXPECT_FALSE(stored.contains("token"));
  EXPECT_EQ(rec.body.find("pw\""), std::string::npos) << rec.body;

  // A blank or null password is shown as stored; the list masks like Get.
  int64_t blank = Target(R"({"url":"http://h/","password":"","token":null})");
  auto got = Serve(Bind(targets, &ReplicationTargets::Get), "GET", "/", "", {{"id", std::to_string(blank)}});
  EXPECT_EQ(Body(got)["config"]["password"], "");
  EXPECT_TRUE(Body(got)["config"]["token"].is_null());
  auto list = Serve(Bind(targets, &ReplicationTargets::List), "GET", "/");
  ASSERT_EQ(list.code, 200);
  ASSERT_EQ(Body(list).size(), 2u);
  EXPECT_EQ(Body(list)[0]["config"]["password"], "***");
}

// Each case edits a fresh target (password "pw", linked to one storage);
// body gets the configuration as read back.
TEST_F(AdminTest, TargetEditsKeepOrRefuseSecretsAndSayWhetherToRestart) {
  struct editCase {
    const char* name;
    bool savedEnabled;
    std::function<json(json read)> body;
    int status;
    const char* field;            // SECRET_NEEDED field, or empty
    const char* storedPassword;   // after the request
    int restart;                  // -1: no notice
  };
  const editCase cases[] = {
      {"config as read", true, [](json r) { return json{{"config", r["config"]}}; }, 200, "", "pw", 0},
      {"rename only", true, [](json) { return json{{"name", "renamed"}}; }, 200, "", "pw", 0},
      {"config null", true, [](json) { return json{{"config", nullptr}}; }, 200, "", "pw", 0},
      {"address with mask", true,
       [](json r) {
         r["config"]["url"] = "http://127.0.0.1:9999/dav/";
         return json{{"config", r["config"]}};
       },
       400, "password", "pw", -1},
      {"address with password typed", true,
       [](json r) {
         r["config"]["url"] = "http://127.0.0.1:9999/dav/";
         r["config"]["password"] = "new";
         return json{{"config", r["config"]}};
       },
       200, "", "new", 1},
      {"other driver with mask", true, [](json r) { return json{{"driver", "sftp"}, {"config", r["config"]}}; }, 400,
       "password", "pw", -1},
      {"re-enabled", false, [](json) { return json{{"enabled", true}}; }, 200, "", "pw", 1},
      {"disabled", true, [](json) { return json{{"enabled", false}}; }, 200, "", "pw", 0},
      {"name emptied", true, [](json) { return json{{"name", ""}}; }, 400, "", "pw", -1},
  };
  auto st = MakeStorage("Docs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = Target(kDav, c.savedEnabled);
    Link(st, id);
    links->got.clear();
    std::string sid = std::to_string(id);
    json read = Body(Serve(Bind(targets, &ReplicationTargets::Get), "GET", "/", "", {{"id", sid}}));
    ASSERT_EQ(read["config"]["password"], "***");
    auto rec = Serve(Bind(targets, &ReplicationTargets::Update), "PATCH", "/", c.body(read).dump(), {{"id", sid}});
    EXPECT_EQ(rec.code, c.status) << rec.body;
    json j = Body(rec);
    if (*c.field) {
      EXPECT_EQ(j["error"], "SECRET_NEEDED");
      EXPECT_EQ(j["field"], c.field);
      EXPECT_FALSE(j["message"].get<std::string>().empty());
    }
    if (rec.code == 200) {
      EXPECT_EQ(j["config"]["password"], "***");
    }
    EXPECT_EQ(json::parse(StoredConfig(id))["password"], c.storedPassword);
    if (c.restart < 0) {
      EXPECT_TRUE(links->got.empty());
    } else {
      ASSERT_EQ(links->got.size(), 1u);
      EXPECT_EQ(links->got[0].kind, "target");
      EXPECT_EQ(links->got[0].storages, std::vector<int64_t>{st.ID});
      EXPECT_EQ(links->got[0].restart, c.restart == 1);
    }
    EXPECT_EQ(rec.body.find("\"pw\""), std::string::npos) << rec.body;
  }
}

TEST_F(AdminTest, SecretsAreSealedAtRestAndKeptAcrossEdits) {
  targets->Box = secretbox::Box::New("replication-targets-test-key-of-enough-length").value();
  auto rec = Serve(Bind(targets, &ReplicationTargets::Create), "POST", "/",
                   R"({"name":"dav","driver":"webdav","config":{"url":"http://127.0.0.1:1/dav/","password":"pw"}})");
  ASSERT_EQ(rec.code, 201) << rec.body;
  int64_t id = Body(rec)["id"];
  std::string stored = StoredConfig(id);
  EXPECT_EQ(stored.find("\"pw\""), std::string::npos) << stored;
  EXPECT_EQ(json::parse(storage::OpenSecrets(stored, targets->Box).value())["password"], "pw");
  // Sent back masked, the secret stays (sealed again) and nothing counts
  // as changed; a new password is sealed too.
  std::string sid = std::to_string(id);
  json read = Body(Serve(Bind(targets, &ReplicationTargets::Get), "GET", "/", "", {{"id", sid}}));
  ASSERT_EQ(read["config"]["password"], "***");
  auto kept = Serve(Bind(targets, &ReplicationTargets::Update), "PATCH", "/", json{{"config", read["config"]}}.dump(),
                    {{"id", sid}});
  ASSERT_EQ(kept.code, 200) << kept.body;
  ASSERT_EQ(links->got.size(), 1u);
  EXPECT_FALSE(links->got[0].restart);
  EXPECT_EQ(json::parse(storage::OpenSecrets(StoredConfig(id), targets->Box).value())["password"], "pw");
  read["config"]["password"] = "new";
  ASSERT_EQ(Serve(Bind(targets, &ReplicationTargets::Update), "PATCH", "/", json{{"config", read["config"]}}.dump(),
                  {{"id", sid}})
                .code,
            200);
  EXPECT_EQ(StoredConfig(id).find("\"new\""), std::string::npos);
  EXPECT_EQ(json::parse(storage::OpenSecrets(StoredConfig(id), targets->Box).value())["password"], "new");
  EXPECT_TRUE(links->got.back().restart);
}

TEST_F(AdminTest, DeletedTargetNamesItsStoragesOnce) {
  int64_t id = Target(kDav);
  auto a = MakeStorage("A"), b = MakeStorage("B"), c = MakeStorage("C");
  Link(a, id);
  Link(b, id);
  auto rec = Serve(Bind(targets, &ReplicationTargets::Delete), "DELETE", "/", "", {{"id", std::to_string(id)}});
  ASSERT_EQ(rec.code, 204) << rec.body;
  ASSERT_EQ(links->got.size(), 1u);
  EXPECT_EQ(links->got[0].storages, (std::vector<int64_t>{a.ID, b.ID}));
  EXPECT_FALSE(links->got[0].restart);
  EXPECT_FALSE(store->GetStorage(ctx, a.ID).value().ReplicaTargetID.has_value());
  // Gone now: reading or editing it is 404; deleting it again succeeds.
  EXPECT_EQ(Serve(Bind(targets, &ReplicationTargets::Get), "GET", "/", "", {{"id", std::to_string(id)}}).code, 404);
  EXPECT_EQ(Serve(Bind(targets, &ReplicationTargets::Update), "PATCH", "/", "{}", {{"id", std::to_string(id)}}).code,
            404);
  EXPECT_EQ(Serve(Bind(targets, &ReplicationTargets::Delete), "DELETE", "/", "", {{"id", std::to_string(id)}}).code,
            204);
}

TEST_F(AdminTest, TargetRefusals) {
  int64_t id = Target(kDav);
  std::string sid = std::to_string(id);
  struct refusal {
    http::Handler h;
    const char* body;
    std::string idParam;
    int status;
    const char* error;
  };
  const refusal cases[] = {
      {Bind(targets, &ReplicationTargets::Create), "{", "", 400, "bad json"},
      {Bind(targets, &ReplicationTargets::Create), R"({"name":"x"})", "", 400, "name and driver required"},
      {Bind(targets, &ReplicationTargets::Create), R"({"name":"x","driver":"webdav","enabled":"yes"})", "", 400,
       "bad json"},
      {Bind(targets, &ReplicationTargets::Get), "", "abc", 400, "bad id"},
      {Bind(targets, &ReplicationTargets::Get), "", "99999", 404, "not found"},
      {Bind(targets, &ReplicationTargets::Update), "[1]", sid, 400, "bad json"},
      {Bind(targets, &ReplicationTargets::Delete), "", "1x", 400, "bad id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto rec = Serve(c.h, "POST", "/", c.body, {{"id", c.idParam}});
    EXPECT_EQ(rec.code, c.status) << rec.body;
    EXPECT_EQ(Body(rec), (json{{"error", c.error}}));
  }
  EXPECT_EQ(json::parse(StoredConfig(id))["password"], "pw");
  EXPECT_TRUE(links->got.empty());
}

// Every replication endpoint refuses a tenant's administrator, also when
// its services are absent; without them it answers 503 naming what is off.
TEST_F(AdminTest, ReplicationIsThePlatformsOnlyAndSaysWhatIsOffline) {
  using ReplicaOp = void (Replica::*)(http::ResponseWriter&, http::Request&) const;
  using TargetOp = void (ReplicationTargets::*)(http::ResponseWriter&, http::Request&) const;
  struct op {
    ReplicaOp fn;
    const char* offline;
  };
  const op ops[] = {
      {&Replica::ListRules, "replica offline"},       {&Replica::CreateRule, "replica offline"},
      {&Replica::UpdateRule, "replica offline"},      {&Replica::DeleteRule, "replica offline"},
      {&Replica::ListFailures, "replica offline"},    {&Replica::CountFailures, "replica offline"},
      {&Replica::FixAll, "replica reconcile offline"}, {&Replica::FixOne, "replica reconcile offline"},
      {&Replica::InitialCopies, "replica offline"},   {&Replica::RestartInitialCopy, "replica offline"},
      {&Replica::ListLinks, "replica offline"},       {&Replica::SetLinkFolder, "replica offline"},
      {&Replica::GetReport, "replica offline"},       {&Replica::RunReportNow, "replica offline"},
      {&Replica::GetSettings, "replica offline"},     {&Replica::UpdateSettings, "replica offline"},
  };
  auto bare = std::make_shared<Replica>();
  for (const auto& o : ops) {
    auto tenantRec = Serve(Bind(bare, o.fn), "POST", "/", "{}", {{"id", "1"}, {"storage_id", "1"}}, tenantScope({}));
    EXPECT_EQ(tenantRec.code, 403) << o.offline;
    EXPECT_EQ(Body(tenantRec)["error"], "supertenant_only");
    EXPECT_EQ(Body(tenantRec)["detail"], "replication fans every tenant's writes at a shared sink");
    auto rec = Serve(Bind(bare, o.fn), "POST", "/", "{", {{"id", "x"}, {"storage_id", "0"}});
    EXPECT_EQ(rec.code, 503);
    EXPECT_EQ(Body(rec), (json{{"error", o.offline}}));
  }
  for (TargetOp fn : {&ReplicationTargets::List, &ReplicationTargets::Create, &ReplicationTargets::Get,
                      &ReplicationTargets::Update, &ReplicationTargets::Delete}) {
    auto rec = Serve(Bind(targets, fn), "POST", "/", "{}", {{"id", "1"}}, tenantScope({}));
    EXPECT_EQ(rec.code, 403);
    EXPECT_EQ(Body(rec)["detail"], "replication targets are instance-wide backup sinks");
  }
}

TEST_F(AdminTest, RulesAreCheckedByTheStoreAndReloadTheEngine) {
  auto [engine, reloader] = replica::NewRulesEngine(store);
  rep->Reloader = reloader;
  auto create = Bind(rep, &Replica::CreateRule);
  auto bad = Serve(create, "POST", "/", R"({"path_pattern":"a/*.txt","mode":"copy"})");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(Body(bad)["error"], R"(invalid mode "copy" (mirror | append_only | skip))");
  EXPECT_EQ(Body(Serve(create, "POST", "/", R"({"mode":"skip"})"))["error"], "path_pattern required");
  EXPECT_EQ(Serve(create, "POST", "/", R"({"priority":"high"})").code, 400);
  EXPECT_TRUE(store->ListReplicaRules(ctx).value().empty());
  EXPECT_EQ(Body(Serve(Bind(rep, &Replica::ListRules), "GET", "/"))["items"], json::array());

  auto ok = Serve(create, "POST", "/", R"({"path_pattern":"a/*.txt","mode":"append_only","enabled":true})");
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(engine->Match("a/x.txt"), "append_only");
  std::string id = std::to_string(Body(ok)["id"].get<int64_t>());
  // An update replaces the whole rule; a key left out is zero.
  auto upd = Serve(Bind(rep, &Replica::UpdateRule), "PATCH", "/", R"({"path_pattern":"a/*.txt","mode":"skip"})",
                   {{"id", id}});
  ASSERT_EQ(upd.code, 200) << upd.body;
  EXPECT_EQ(Body(upd)["enabled"], false);
  EXPECT_EQ(Serve(Bind(rep, &Replica::UpdateRule), "PATCH", "/", R"({"path_pattern":"b","mode":"skip"})",
                  {{"id", "424242"}})
                .code,
            400);
  EXPECT_EQ(Body(Serve(Bind(rep, &Replica::DeleteRule), "DELETE", "/", "", {{"id", "abc"}}))["error"], "bad id");
  EXPECT_EQ(Serve(Bind(rep, &Replica::DeleteRule), "DELETE", "/", "", {{"id", "424242"}}).code, 204);
  EXPECT_EQ(Serve(Bind(rep, &Replica::DeleteRule), "DELETE", "/", "", {{"id", id}}).code, 204);
  EXPECT_EQ(engine->Match("a/x.txt"), "mirror");
}

TEST_F(AdminTest, FailureListsEchoTheQueryAndCountOpenOnes) {
  auto a = MakeStorage("A");
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(store->UpsertReplicaFailure(ctx, a.ID, "f" + std::to_string(i), "write", "E", "boom"));
  }
  ASSERT_TRUE(store->ResolveReplicaFailure(ctx, a.ID, "f0", "write"));
  auto list = Bind(rep, &Replica::ListFailures);
  struct q {
    const char* target;
    size_t items;
    int64_t total, limit, offset;
  };
  const q cases[] = {
      {"/", 3, 3, 0, 0},
      {"/?limit=5000", 3, 3, 5000, 0},
      {"/?unresolved=true", 2, 2, 0, 0},
      {"/?unresolved=1", 3, 3, 0, 0},
      {"/?unresolved=TRUE&limit=1&offset=1", 1, 3, 1, 1},
      {"/?limit=abc&offset=-4", 3, 3, 0, -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    json j = Body(Serve(list, "GET", c.target));
    EXPECT_EQ(j["items"].size(), c.items);
    EXPECT_EQ(j["total"], c.total);
    EXPECT_EQ(j["limit"], c.limit);
    EXPECT_EQ(j["offset"], c.offset);
  }
  EXPECT_EQ(Body(Serve(Bind(rep, &Replica::CountFailures), "GET", "/"))["count"], 2);
}

class ServiceTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!OnSQLite()) GTEST_SKIP() << "the retries ride on the SQLite queue of the catalogue";
    queue::sqlite::Register();
    auto q = queue::Get("sqlite");
    ASSERT_TRUE(q) << q.error().message();
    queue_ = std::shared_ptr<queue::Driver>(std::move(*q));
    ASSERT_TRUE(queue_->Init(ctx, queue::Config{{"db", db_}}));
    rep->Service = std::make_shared<replica::Service>(store, replica::Wrappers{}, queue_, replica::Announcer{});
  }
  void TearDown() override {
    if (queue_) (void)queue_->Close();
    AdminTest::TearDown();
  }
  std::shared_ptr<queue::Driver> queue_;
};

TEST_F(ServiceTest, RepairsNeedAReplicaAndOneStorage) {
  auto fixOne = Bind(rep, &Replica::FixOne);
  auto fixAll = Bind(rep, &Replica::FixAll);
  auto a = MakeStorage("A"), b = MakeStorage("B");
  ASSERT_TRUE(store->UpsertReplicaFailure(ctx, a.ID, "a.txt", "put", "E", "x"));
  ASSERT_TRUE(store->UpsertReplicaFailure(ctx, b.ID, "a.txt", "put", "E", "x"));
  ASSERT_TRUE(store->UpsertReplicaFailure(ctx, b.ID, "b.txt", "put", "E", "x"));

  // Nothing replicates yet.
  EXPECT_EQ(Body(Serve(fixAll, "POST", "/"))["error"], "no replica configured");
  EXPECT_EQ(Serve(fixAll, "POST", "/").code, 503);
  EXPECT_EQ(Body(Serve(fixOne, "POST", "/", R"({"path":"b.txt","op":"put"})"))["error"], "no replica configured");

  int64_t t = Target(kDav);
  Link(a, t);
  Link(b, t);
  struct oneCase {
    const char* body;
    int status;
    json want;
  };
  const oneCase cases[] = {
      {R"({"path":"a.txt"})", 400, {{"error", "path and op required"}}},
      {R"({"path":"","op":"put"})", 400, {{"error", "path and op required"}}},
      {"nope", 400, {{"error", "path and op required"}}},
      {R"({"path":"a.txt","op":"put"})", 400,
       {{"error", "storage_id required: more than one storage has a failure at that path"}}},
      {R"({"path":"c.txt","op":"put"})", 400, {{"error", "no unresolved failure at that path and op"}}},
      {R"({"path":"b.txt","op":"put"})", 200, {{"ok", true}, {"queued", true}}},
      {R"({"path":"b.txt","op":"put"})", 200, {{"ok", true}, {"queued", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto rec = Serve(fixOne, "POST", "/", c.body);
    EXPECT_EQ(rec.code, c.status) << rec.body;
    EXPECT_EQ(Body(rec), c.want);
  }
  // With its storage named the list is not read: a path without a failure
  // is queued too.
  auto named = Serve(fixOne, "POST", "/", R"({"storage_id":)" + std::to_string(a.ID) + R"(,"path":"z","op":"put"})");
  EXPECT_EQ(Body(named), (json{{"ok", true}, {"queued", true}}));
  json all = Body(Serve(fixAll, "POST", "/"));
  EXPECT_EQ(all["queued"].get<int64_t>() + all["already_queued"].get<int64_t>(), 3);
  EXPECT_EQ(all["already_queued"], 1);
}

TEST_F(ServiceTest, FoldersCopiesReportAndSettings) {
  int64_t t = Target(kDav);
  auto a = MakeStorage("Alpha"), b = MakeStorage("Beta"), loose = MakeStorage("Loose");
  Link(a, t);
  Link(b, t);
  auto setFolder = Bind(rep, &Replica::SetLinkFolder);
  auto sa = std::to_string(a.ID), sb = std::to_string(b.ID);
  ASSERT_EQ(Serve(setFolder, "PUT", "/", R"({"folder":"Shared"})", {{"storage_id", sa}}).code, 200);
  ASSERT_EQ(links->got.size(), 1u);
  EXPECT_EQ(links->got[0].kind, "folder");
  struct folderCase {
    const char* body;
    std::string sid;
    int status;
    const char* error;
  };
  const folderCase cases[] = {
      {R"({"folder":""})", sb, 400, "folder required"},
      {R"({"folder":7})", sb, 400, "folder required"},
      {R"({"folder":"x"})", "0", 400, "bad storage id"},
      {R"({"folder":"sHARED"})", sb, 409, "replica: another storage on this target already uses that folder"},
      {R"({"folder":"Own"})", std::to_string(loose.ID), 409, "this storage is not linked to a replication target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto rec = Serve(setFolder, "PUT", "/", c.body, {{"storage_id", c.sid}});
    EXPECT_EQ(rec.code, c.status);
    EXPECT_EQ(Body(rec), (json{{"error", c.error}}));
  }
  EXPECT_EQ(links->got.size(), 1u);
  json listed = Body(Serve(Bind(rep, &Replica::ListLinks), "GET", "/"));
  ASSERT_GE(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["folder"], "Shared");
  EXPECT_EQ(listed["items"][0]["storage_name"], "Alpha");
  EXPECT_FALSE(listed["items"][0].contains("folder_key"));

  auto restart = Bind(rep, &Replica::RestartInitialCopy);
  EXPECT_EQ(Body(Serve(restart, "POST", "/", "", {{"storage_id", "0"}}))["error"], "bad storage id");
  int64_t off = Target(kDav, false);
  Link(loose, off);
  auto refused = Serve(restart, "POST", "/", "", {{"storage_id", std::to_string(loose.ID)}});
  EXPECT_EQ(refused.code, 409);
  EXPECT_EQ(Body(refused)["error"], "this storage is not linked to an enabled replication target");
  auto started = Serve(restart, "POST", "/", "", {{"storage_id", sa}});
  ASSERT_EQ(started.code, 200) << started.body;
  EXPECT_EQ(Body(started)["storage_id"], a.ID);
  EXPECT_FALSE(Body(started).contains("cursor"));
  EXPECT_TRUE(Body(Serve(Bind(rep, &Replica::InitialCopies), "GET", "/"))["items"].is_array());

  auto report = Bind(rep, &Replica::GetReport);
  auto none = Serve(report, "GET", "/");
  EXPECT_EQ(none.code, 204);
  EXPECT_TRUE(none.body.empty());
  ASSERT_EQ(Serve(Bind(rep, &Replica::RunReportNow), "POST", "/").code, 200);
  auto made = Serve(report, "GET", "/");
  EXPECT_EQ(made.code, 200);
  EXPECT_TRUE(Body(made).contains("summary"));

  auto update = Bind(rep, &Replica::UpdateSettings);
  EXPECT_EQ(Body(Serve(update, "PATCH", "/", "{}")),
            (json{{"report_cron", ""}, {"report_enabled", false}, {"default_mode", "mirror"}}));
  ASSERT_EQ(Serve(update, "PATCH", "/", R"({"report_cron":"0 3 * * *","report_enabled":true})").code, 200);
  // A schedule or mode the server cannot follow is refused and nothing changes.
  for (const char* body : {R"({"report_cron":"0 3 * * * *","report_enabled":true})",
                           R"({"report_cron":"0 3 * * *","default_mode":"copy"})", "[]"}) {
    SCOPED_TRACE(body);
    auto rec = Serve(update, "PATCH", "/", body);
    EXPECT_EQ(rec.code, 400);
    EXPECT_FALSE(Body(rec)["error"].get<std::string>().empty());
  }
  EXPECT_EQ(Body(Serve(Bind(rep, &Replica::GetSettings), "GET", "/")),
            (json{{"report_cron", "0 3 * * *"}, {"report_enabled", true}, {"default_mode", "mirror"}}));
}

class DuplicatesTest : public AdminTest {
 protected:
  model::Node File(int64_t storage, std::string path, int64_t size, std::string etag) {
    model::Node n = MakeNode(storage, path, "file", std::nullopt, size);
    Exec("UPDATE nodes SET etag=? WHERE id=?", etag, n.ID);
    return n;
  }
  json Report(std::string query = "", std::optional<tenant::Scope> scope = std::nullopt) {
    auto rec = Serve(Bind(dups, &Duplicates::Report), "GET", "/api/admin/duplicates" + query, "", {}, scope);
    EXPECT_EQ(rec.code, 200) << rec.body;
    return Body(rec);
  }
};

TEST_F(DuplicatesTest, GroupsInWasteOrderWithTotals) {
  EXPECT_EQ(Report(), (json{{"groups", json::array()},
                            {"total_groups", 0},
                            {"total_copies", 0},
                            {"total_waste", 0},
                            {"truncated", false}}));
  auto a = MakeStorage("A"), b = MakeStorage("B");
  File(a.ID, "s1.txt", 10, "e10");
  File(a.ID, "s2.txt", 10, "e10");
  File(b.ID, "s3.txt", 10, "e10");
  auto big1 = File(a.ID, "big.bin", 100, "e100");
  File(b.ID, "big copy.bin", 100, "e100");
  File(a.ID, "lone.bin", 100, "other");
  File(a.ID, "<img src=x onerror=alert(1)>", 0, "empty");
  File(b.ID, "e2", 0, "empty");
  File(a.ID, "no-tag-1", 5, "");
  File(b.ID, "no-tag-2", 5, "");

  json j = Report();
  ASSERT_EQ(j["groups"].size(), 2u) << j.dump();
  EXPECT_EQ(j["groups"][0]["key"], "100-e100");
  EXPECT_EQ(j["groups"][0]["count"], 2);
  EXPECT_EQ(j["groups"][0]["total_waste"], 100);
  EXPECT_EQ(j["groups"][0]["nodes"][0]["id"], big1.ID);
  EXPECT_EQ(j["groups"][1]["key"], "10-e10");
  EXPECT_EQ(j["groups"][1]["total_waste"], 20);
  EXPECT_EQ(j["total_copies"], 3);
  EXPECT_EQ(j["total_waste"], 120);
  EXPECT_EQ(j["truncated"], false);

  // min_size 0 takes in the empty files; the limit trims only the answer.
  struct q {
    const char* query;
    size_t shown;
    int64_t groups;
    bool truncated;
  };
  const q cases[] = {
      {"?min_size=0", 3, 3, false}, {"?min_size=0&limit=0", 1, 3, true}, {"?min_size=0&limit=abc", 3, 3, false},
      {"?limit=-3", 2, 2, false},   {"?limit=1", 1, 2, true},           {"?min_size=11", 1, 1, false},
      {"?limit=5000", 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json r = Report(c.query);
    EXPECT_EQ(r["groups"].size(), c.shown);
    EXPECT_EQ(r["total_groups"], c.groups);
    EXPECT_EQ(r["truncated"], c.truncated);
  }
  EXPECT_EQ(Report("?min_size=0")["groups"][2]["nodes"][0]["name"], "<img src=x onerror=alert(1)>");
}

TEST_F(DuplicatesTest, EqualWasteBreaksOnSizeThenKey) {
  auto a = MakeStorage("A");
  // Waste 20 each: 2 extra copies of 10 bytes, 1 extra copy of 20 bytes.
  for (const char* p : {"t1", "t2", "t3"}) File(a.ID, p, 10, "ten");
  for (const char* p : {"u1", "u2"}) File(a.ID, p, 20, "twenty");
  for (const char* p : {"v1", "v2"}) File(a.ID, p, 20, "aaa");
  json j = Report();
  ASSERT_EQ(j["groups"].size(), 3u);
  EXPECT_EQ(j["groups"][0]["key"], "20-aaa");
  EXPECT_EQ(j["groups"][1]["key"], "20-twenty");
  EXPECT_EQ(j["groups"][2]["key"], "10-ten");
}

TEST_F(DuplicatesTest, HiddenCopiesAndOtherTenantsStorageAreLeftOut) {
  auto own = MakeStorage("Own"), other = MakeStorage("Other");
  File(own.ID, "doc.txt", 50, "d");
  File(own.ID, ".versions/doc.txt/1", 50, "d");
  File(own.ID, "a.txt", 30, "a");
  File(own.ID, "b.txt", 30, "a");
  File(other.ID, "a.txt", 30, "a");
  File(own.ID, "mine.txt", 40, "m");
  File(other.ID, "theirs.txt", 40, "m");

  json all = Report();
  EXPECT_EQ(all["total_groups"], 2);  // the versioned pair is one file
  EXPECT_EQ(all["groups"][0]["key"], "30-a");
  EXPECT_EQ(all["groups"][0]["count"], 3);

  json mine = Report("", tenantScope({own.ID}));
  ASSERT_EQ(mine["groups"].size(), 1u) << mine.dump();
  EXPECT_EQ(mine["groups"][0]["count"], 2);
  for (const auto& n : mine["groups"][0]["nodes"]) EXPECT_EQ(n["storage_id"], own.ID);
  EXPECT_EQ(mine["total_copies"], 1);
  EXPECT_EQ(mine["total_waste"], 30);
}

}  // namespace
}  // namespace tavmo::handlers::replicaadmin
