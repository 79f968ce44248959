// The storage administration handlers on a real catalogue with the real
// drivers registered: what is saved and what is refused (with nothing
// saved), credentials sealed at rest and masked in every answer, kept
// across a change only to the same address, the order, deletion, what a
// tenant's administrator may add, the interval advice, the sync runs and
// the driver list.
#include "httpapi/handlers/storagesadmin/storagesadmin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/local/local.h"
#include "backends/storage/drivers/sftp/sftp.h"
#include "backends/storage/drivers/webdav/webdav.h"
#include "backends/storage/sealed.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/tenantstore/tenantstore.h"
#include "content/sync/worker.h"
#include "edge/outbound/outbound.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "signin/audit/audit.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::storagesadmin {
namespace {

void registerDriversOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    storage::local::Register();
    storage::webdav::Register();
    storage::sftp::Register();
  });
}

struct answer {
  int code = 0;
  nlohmann::json body;
  std::string text;
  nlohmann::json audit;
};

class StoragesAdminTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    registerDriversOnce();
    root = std::filesystem::path(dir_) / "files";
    std::filesystem::create_directories(root / "docs");
    for (const char* name : {"a.txt", "b.txt", "docs/c.txt"}) std::ofstream(root / name) << name;
    data = std::filesystem::path(dir_) / "data";
    std::filesystem::create_directories(data);
    admin.ID = 1;
    admin.Email = "root@example.test";
    admin.Role = "admin";
    confined = std::make_shared<tenantstore::Store>(store);
    h.Store = confined;
    h.Box = secretbox::Box::New("the secret key of these tests, long enough").value();
    h.DataDir = data.string();
    h.TenantGuard = outbound::Policy{}.Guard();
    h.ForgetStorage = [this](int64_t id) { forgotten.push_back(id); };
    runs.Store = confined;
  }
  void TearDown() override {
    if (worker) worker->Stop();
    StoreTest::TearDown();
  }

  answer Serve(const http::Handler& fn, const std::string& method, const std::string& path, const std::string& body,
               int64_t id = 0, const std::optional<tenant::Scope>& scope = std::nullopt) {
    auto r = http::NewRequest(method, path, body);
    if (id != 0) r.SetPathValue("id", std::to_string(id));
    base::Context rc = auth::WithUser(r.Context(), admin);
    if (scope) rc = tenant::WithScope(rc, *scope);
    auto [audited, detail] = audit::WithAuditDetail(rc);
    r.SetContext(audited);
    auto rec = http::Serve(fn, r);
    auto [target, meta] = audit::ApplyTarget(detail.get(), "", audit::Into(detail.get(), audit::Metadata::object()));
    meta["target_id"] = target;
    return {rec.code, nlohmann::json::parse(rec.body, nullptr, false), rec.body, meta};
  }
  using Op = void (Storages::*)(http::ResponseWriter&, http::Request&) const;
  answer Call(Op op, const std::string& method, const std::string& path, const nlohmann::json& body, int64_t id = 0,
              const std::optional<tenant::Scope>& scope = std::nullopt, const Storages* with = nullptr) {
    const Storages& s = with ? *with : h;
    return Serve([&](http::ResponseWriter& w, http::Request& r) { (s.*op)(w, r); }, method, path,
                 body.is_null() ? "" : body.dump(), id, scope);
  }
  answer Create(const nlohmann::json& body, const std::optional<tenant::Scope>& scope = std::nullopt) {
    return Call(&Storages::Create, "POST", "/api/admin/storages", body, 0, scope);
  }
  answer Patch(int64_t id, const nlohmann::json& body) {
    return Call(&Storages::Update, "PATCH", "/api/admin/storages/" + std::to_string(id), body, id);
  }
  answer List(const std::string& query = "") { return Call(&Storages::List, "GET", "/api/admin/storages" + query, nullptr); }
  std::string StoredConfig(int64_t id) { return store->GetStorage(ctx, id).value().ConfigJSON.text; }
  size_t Count() { return store->ListStorages(ctx).value().size(); }
  nlohmann::json Local(const std::string& name, const std::filesystem::path& folder) {
    return {{"name", name}, {"driver", "local"}, {"config", {{"path", folder.string()}}}};
  }
  nlohmann::json DAV(const std::string& name, const std::string& url, const std::string& password) {
    return {{"name", name},
            {"driver", "webdav"},
            {"enabled", false},
            {"config", {{"url", url}, {"user", "amy"}, {"password", password}, {"root", "files"}}}};
  }

  std::filesystem::path root, data;
  model::User admin;
  std::shared_ptr<tenantstore::Store> confined;
  std::unique_ptr<sync::Worker> worker;
  std::vector<int64_t> forgotten;
  Storages h;
  SyncAdmin runs;
};

// The probes and the per-storage lists.
class StorageProbesTest : public StoragesAdminTest {
 protected:
  void SetUp() override {
    StoragesAdminTest::SetUp();
    p.Store = confined;
    p.Box = h.Box;
    p.TenantGuard = h.TenantGuard;
  }
  using ProbeOp = void (StoragesAdmin::*)(http::ResponseWriter&, http::Request&) const;
  answer Probe(ProbeOp op, const nlohmann::json& body, int64_t id = 0,
               const std::optional<tenant::Scope>& scope = std::nullopt, const std::string& query = "") {
    return Serve([&](http::ResponseWriter& w, http::Request& r) { (p.*op)(w, r); }, "POST", "/x" + query,
                 body.is_null() ? "" : body.dump(), id, scope);
  }
  StoragesAdmin p;
};

TEST_F(StoragesAdminTest, ALocalStorageIsSavedWithItsDefaultsAndListed) {
  EXPECT_EQ(List().body, nlohmann::json::array());
  auto created = Create(Local("loc", root));
  ASSERT_EQ(created.code, 200) << created.text;
  EXPECT_EQ(created.body["sync_mode"], "lazy");
  EXPECT_EQ(created.body["sync_interval_s"], 900);
  EXPECT_EQ(created.body["enabled"], true);
  EXPECT_EQ(created.body["interval_advice"]["state"], "lazy");
  EXPECT_EQ(created.body["interval_advice"]["mode"], "lazy");
  EXPECT_TRUE(created.body["sort_order"].is_null());
  EXPECT_EQ(created.audit["target_name"], "loc") << created.audit.dump();
  int64_t id = created.body["id"];
  EXPECT_EQ(created.audit["target_id"], std::to_string(id));
  auto row = store->GetStorage(ctx, id).value();
  EXPECT_EQ(row.SyncMode, "lazy");
  EXPECT_EQ(row.SyncIntervalS, 900);
  EXPECT_TRUE(row.Enabled);
  EXPECT_FALSE(row.UID.empty());

  // In poll mode the same driver is told lazy would suit it; an s3-like
  // remote storage is not.
  auto polled = Create({{"name", "polled"}, {"driver", "local"}, {"sync_mode", "poll"}, {"sync_interval_s", 60},
                        {"config", {{"path", (root / "docs").string()}}}});
  ASSERT_EQ(polled.code, 200) << polled.text;
  EXPECT_EQ(polled.body["interval_advice"]["state"], "unmeasured");
  auto dav = Create(DAV("dav", "https://dav.example.test/", "hunter2"));
  ASSERT_EQ(dav.code, 200) << dav.text;
  EXPECT_EQ(dav.body["sync_mode"], "poll");
  EXPECT_EQ(dav.body["enabled"], false);

  auto listed = List();
  ASSERT_EQ(listed.code, 200);
  ASSERT_EQ(listed.body.size(), 3u);
  EXPECT_EQ(listed.body[0]["name"], "loc");
  EXPECT_FALSE(listed.body[0].contains("sync_suggestion"));
  EXPECT_EQ(listed.body[1]["sync_suggestion"], "lazy");
  EXPECT_FALSE(listed.body[2].contains("sync_suggestion"));
  EXPECT_EQ(listed.body[0]["stats"], (nlohmann::json{{"file_count", 0}, {"total_size_bytes", 0}}));
  EXPECT_EQ(listed.body[0]["running"], false);
  EXPECT_EQ(List("?role=primary").body.size(), 3u);
  EXPECT_EQ(List("?role=replica").body.size(), 0u);

  auto got = Call(&Storages::Get, "GET", "/api/admin/storages/x", nullptr, id);
  ASSERT_EQ(got.code, 200);
  EXPECT_EQ(got.body["name"], "loc");
  EXPECT_FALSE(got.body.contains("running"));
  EXPECT_EQ(Call(&Storages::Get, "GET", "/api/admin/storages/x", nullptr, 9999).code, 404);
}

TEST_F(StoragesAdminTest, CredentialsAreSealedAtRestAndMaskedInEveryAnswer) {
  auto created = Create(DAV("dav", "https://dav.example.test/", "hunter2"));
  ASSERT_EQ(created.code, 200) << created.text;
  int64_t id = created.body["id"];
  EXPECT_EQ(created.body["config"]["password"], "***");
  EXPECT_EQ(created.body["config"]["user"], "amy");
  EXPECT_EQ(created.text.find("hunter2"), std::string::npos);
  std::string stored = StoredConfig(id);
  EXPECT_EQ(stored.find("hunter2"), std::string::npos) << stored;
  auto opened = storage::OpenSecrets(stored, h.Box);
  ASSERT_TRUE(opened);
  EXPECT_EQ(nlohmann::json::parse(*opened)["password"], "hunter2");
  for (const auto& a : {List(), List("?stats=none"), Call(&Storages::Get, "GET", "/x", nullptr, id)}) {
    EXPECT_EQ(a.text.find("hunter2"), std::string::npos);
    EXPECT_EQ(a.text.find("enc:v1:"), std::string::npos);
  }

  // Without a key the configuration is kept as typed, still masked.
  Storages plain = h;
  plain.Box = secretbox::Box();
  auto typed = Call(&Storages::Create, "POST", "/x", DAV("dav2", "https://dav.example.test/", "pw2"), 0, std::nullopt,
                    &plain);
  ASSERT_EQ(typed.code, 200) << typed.text;
  EXPECT_EQ(typed.body["config"]["password"], "***");
  EXPECT_NE(StoredConfig(typed.body["id"]).find("pw2"), std::string::npos);
}

TEST_F(StoragesAdminTest, ARefusedStorageSavesNothing) {
  ASSERT_EQ(Create(Local("loc", root)).code, 200);
  struct Case {
    const char* name;
    std::string body;
    int code;
    const char* error;
    const char* field;
  } cases[] = {
      {"not json", "{", 400, "bad json", nullptr},
      {"a wrong type", R"({"name":5,"driver":"local"})", 400, "bad json", nullptr},
      {"no name", Local("", root).dump(), 400, "name and driver required", nullptr},
      {"no driver", R"({"name":"x"})", 400, "name and driver required", nullptr},
      {"the whole disk", Local("x", "/").dump(), 400, "ROOT_PATH_FORBIDDEN", "path"},
      {"the data folder", Local("x", data).dump(), 400, "DATA_FOLDER_FORBIDDEN", "path"},
      {"inside the data folder", Local("x", data / "sub").dump(), 400, "DATA_FOLDER_FORBIDDEN", "path"},
      {"a folder holding the data folder", Local("x", data.parent_path()).dump(), 400, "DATA_FOLDER_FORBIDDEN", "path"},
      {"the data folder written oddly", Local("x", data.string() + "/./").dump(), 400, "DATA_FOLDER_FORBIDDEN", "path"},
      {"an exclusion of everything",
       nlohmann::json{{"name", "x"}, {"driver", "local"}, {"config", {{"path", root.string()}, {"scan_exclude", "**"}}}}
           .dump(),
       400, "SCAN_EXCLUDE_INVALID", "scan_exclude"},
      {"a taken name", Local("loc", root / "docs").dump(), 409, "NAME_TAKEN", "name"},
      {"an unknown driver", R"({"name":"x","driver":"tape","config":{"path":"a"}})", 400, "unknown driver", nullptr},
      {"a plug-in driver",
       R"({"name":"x","driver":"plugin:box","config":{"path":"a"}})", 400,
       "the plugin providing \"plugin:box\" is not running - start it on the Plugins page and try again", nullptr},
      {"lazy on a remote driver",
       nlohmann::json{{"name", "x"}, {"driver", "webdav"}, {"sync_mode", "lazy"},
                      {"config", {{"url", "https://d.test/"}, {"root", "f"}}}}
           .dump(),
       400, "sync_mode \"lazy\" is only available on local storages; a \"webdav\" storage can use \"poll\" or \"ondemand\"",
       nullptr},
      {"a lazy setting out of range",
       nlohmann::json{{"name", "x"}, {"driver", "local"}, {"config", {{"path", root.string()}, {"lazy_watch_ttl", 0}}}}
           .dump(),
       400, "lazy_watch_ttl must be between 1 and 10080", nullptr},
      {"a negative interval",
       nlohmann::json{{"name", "x"}, {"driver", "local"}, {"sync_interval_s", -5}, {"config", {{"path", root.string()}}}}
           .dump(),
       400, "sync_interval_s must be a whole number of seconds", nullptr},
      {"an unknown replication target",
       nlohmann::json{{"name", "x"}, {"driver", "local"}, {"replica_target_id", 7}, {"config", {{"path", root.string()}}}}
           .dump(),
       400, "replication target 7 does not exist", nullptr},
  };
  for (const auto& c : cases) {
    auto a = Serve([&](http::ResponseWriter& w, http::Request& r) { h.Create(w, r); }, "POST", "/x", c.body);
    EXPECT_EQ(a.code, c.code) << c.name << ": " << a.text;
    EXPECT_EQ(a.body["error"], c.error) << c.name << ": " << a.text;
    if (c.field) {
      EXPECT_EQ(a.body["field"], c.field) << c.name;
      EXPECT_FALSE(a.body["message"].get<std::string>().empty()) << c.name;
    }
  }
  EXPECT_EQ(Count(), 1u);

  // A replication target of 0 is no target and needs nothing more.
  auto none = Create({{"name", "zero"}, {"driver", "local"}, {"replica_target_id", 0},
                      {"config", {{"path", (root / "docs").string()}}}});
  ASSERT_EQ(none.code, 200) << none.text;
  EXPECT_FALSE(none.body.contains("replica_target_id"));
}

TEST_F(StoragesAdminTest, APublicDemoRefusesOtherBackendsAndTheServersDisk) {
  Storages demo = h;
  demo.DemoMode = true;
  auto remote = Call(&Storages::Create, "POST", "/x", DAV("d", "https://d.test/", "x"), 0, std::nullopt, &demo);
  EXPECT_EQ(remote.code, 403);
  EXPECT_EQ(remote.body["error"],
            "this is a public demo: connecting the server to another storage backend is disabled here - run your own "
            "tavmo to attach a bucket or a share");
  auto local = Call(&Storages::Create, "POST", "/x", Local("l", root), 0, std::nullopt, &demo);
  EXPECT_EQ(local.code, 403);
  EXPECT_EQ(local.body["error"], "this is a public demo: a storage on the server's own filesystem cannot be added here");
  EXPECT_EQ(Count(), 0u);
}

TEST_F(StoragesAdminTest, AChangeKeepsASavedPasswordOnlyForTheSameAddress) {
  auto created = Create(DAV("dav", "https://dav.example.test/", "hunter2"));
  ASSERT_EQ(created.code, 200) << created.text;
  int64_t id = created.body["id"];
  const std::string before = StoredConfig(id);
  nlohmann::json config = created.body["config"];  // as the form got it: the password "***"

  // Unchanged: the stored text stays byte for byte and nothing restarts.
  auto same = Patch(id, nlohmann::json::object());
  ASSERT_EQ(same.code, 200) << same.text;
  EXPECT_EQ(StoredConfig(id), before);
  auto resent = Patch(id, {{"config", config}});
  ASSERT_EQ(resent.code, 200) << resent.text;
  EXPECT_EQ(StoredConfig(id), before);
  EXPECT_TRUE(forgotten.empty());
  // A rename restarts nothing either.
  ASSERT_EQ(Patch(id, {{"name", "dav renamed"}}).code, 200);
  EXPECT_TRUE(forgotten.empty());

  struct Case {
    const char* name;
    nlohmann::json change;
    const char* error;
    const char* field;
    const char* says;
  } cases[] = {
      {"another address", {{"url", "https://elsewhere.example.test/"}}, "SECRET_NEEDED", "password", "address changed"},
      {"the certificate check off", {{"insecure_skip_tls_verify", true}}, "SECRET_NEEDED", "password",
       "certificate check off"},
  };
  for (const auto& c : cases) {
    nlohmann::json next = config;
    next.update(c.change);
    auto a = Patch(id, {{"config", next}});
    EXPECT_EQ(a.code, 400) << c.name << ": " << a.text;
    EXPECT_EQ(a.body["error"], c.error) << c.name;
    EXPECT_EQ(a.body["field"], c.field) << c.name;
    EXPECT_NE(a.body["message"].get<std::string>().find(c.says), std::string::npos) << c.name << ": " << a.text;
    EXPECT_EQ(StoredConfig(id), before) << c.name;
  }
  auto driver = Patch(id, {{"driver", "local"}});
  EXPECT_EQ(driver.code, 400);
  EXPECT_EQ(driver.body["error"], "DRIVER_FIXED");
  EXPECT_EQ(StoredConfig(id), before);

  // The password typed again goes to the new address; the answer masks it.
  nlohmann::json moved = config;
  moved["url"] = "https://elsewhere.example.test/";
  moved["password"] = "n3w";
  auto changed = Patch(id, {{"config", moved}});
  ASSERT_EQ(changed.code, 200) << changed.text;
  EXPECT_EQ(changed.body["config"]["password"], "***");
  auto opened = nlohmann::json::parse(storage::OpenSecrets(StoredConfig(id), h.Box).value());
  EXPECT_EQ(opened["password"], "n3w");
  EXPECT_EQ(opened["url"], "https://elsewhere.example.test/");
  EXPECT_EQ(forgotten, std::vector<int64_t>{id});
  // What only the server sets is not the body's to change: refused with
  // the member's name, and nothing of the body is stored.
  auto row = store->GetStorage(ctx, id).value();
  const std::pair<const char*, nlohmann::json> fixedMembers[] = {
      {"id", 99}, {"uid", "x"}, {"sort_order", 4}, {"last_sync_token", "t"}, {"created_at", "2026-01-01T00:00:00Z"}};
  for (const auto& [fixed, value] : fixedMembers) {
    auto refused = Patch(id, {{"name", "renamed"}, {fixed, value}});
    EXPECT_EQ(refused.code, 400) << fixed << ": " << refused.text;
    EXPECT_EQ(refused.body.value("field", ""), fixed) << refused.text;
  }
  auto after = store->GetStorage(ctx, id).value();
  EXPECT_EQ(after.Name, row.Name);
  EXPECT_EQ(after.UID, row.UID);
  EXPECT_EQ(after.SortOrder, row.SortOrder);
  EXPECT_EQ(after.LastSyncToken, row.LastSyncToken);
  EXPECT_EQ(Patch(9999, nlohmann::json::object()).code, 404);
}

TEST_F(StoragesAdminTest, SyncingFollowsTheRecord) {
  worker = std::make_unique<sync::Worker>(store, base::seconds(900));
  h.Worker = worker.get();
  auto created = Create(Local("loc", root));
  ASSERT_EQ(created.code, 200) << created.text;
  int64_t id = created.body["id"];
  EXPECT_TRUE(worker->Known(id));
  ASSERT_EQ(Patch(id, {{"enabled", false}}).code, 200);
  EXPECT_FALSE(worker->Known(id));
  ASSERT_EQ(Patch(id, {{"enabled", true}, {"sync_mode", "poll"}}).code, 200);
  EXPECT_TRUE(worker->Known(id));
  auto disabled = Create({{"name", "off"}, {"driver", "local"}, {"enabled", false}, {"config", {{"path", (root / "docs").string()}}}});
  ASSERT_EQ(disabled.code, 200);
  EXPECT_FALSE(worker->Known(disabled.body["id"]));

  // Deleting stops the syncing and takes the catalogue's rows, never the
  // files.
  // The loop's first pass catalogues the folder.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (store->CountNodesByStorage(ctx, id).value_or(0) < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(store->CountNodesByStorage(ctx, id).value_or(0), 4);
  auto gone = Call(&Storages::Delete, "DELETE", "/x", nullptr, id);
  ASSERT_EQ(gone.code, 200) << gone.text;
  EXPECT_EQ(gone.body, (nlohmann::json{{"ok", true}}));
  EXPECT_FALSE(worker->Known(id));
  EXPECT_EQ(store->CountNodesByStorage(ctx, id).value_or(0), 0);
  EXPECT_TRUE(std::filesystem::exists(root / "docs/c.txt"));
  auto again = Call(&Storages::Delete, "DELETE", "/x", nullptr, id);
  EXPECT_EQ(again.code, 404);
  EXPECT_EQ(again.body["error"], "storage not found");
}

TEST_F(StoragesAdminTest, TheOrderIsSavedAndChecked) {
  int64_t a = Create(Local("a", root)).body["id"];
  int64_t b = Create(Local("b", root / "docs")).body["id"];
  auto order = [&](const std::string& body) {
    return Serve([&](http::ResponseWriter& w, http::Request& r) { h.SetOrder(w, r); }, "PUT", "/x", body);
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& st : List().body) out.push_back(st["name"]);
    return out;
  };
  auto ok = order(nlohmann::json{{"ids", {b, a}}}.dump());
  ASSERT_EQ(ok.code, 200) << ok.text;
  EXPECT_EQ(ok.body, (nlohmann::json{{"ok", true}, {"ids", {b, a}}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "a"}));
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {nlohmann::json{{"ids", {a, a}}}.dump(), "duplicate storage id " + std::to_string(a)},
      {R"({"ids":[99]})", "unknown storage id 99"},
      {R"({})", "ids required"},
      {R"({"ids":null})", "ids required"},
      {R"({"ids":"1"})", "bad json"},
      {R"([1])", "bad json"},
  };
  for (const auto& c : cases) {
    auto got = order(c.body);
    EXPECT_EQ(got.code, 400) << c.body;
    EXPECT_EQ(got.body["error"], c.error) << c.body;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(order(R"({"ids":[]})").code, 200);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StoragesAdminTest, ATenantsAdministratorAddsOnlyRemoteStoragesOnPublicAddresses) {
  Exec("INSERT INTO providers (slug, name) VALUES ('acme', 'Acme')");
  int64_t acme = 0;
  auto providers = store->ListProviders(ctx).value();
  for (const auto& p : providers)
    if (p.Slug == "acme") acme = p.ID;
  ASSERT_NE(acme, 0);
  int64_t mine = Create(Local("platform", root)).body["id"];
  tenant::Scope scope{acme, "acme", false, {}};

  struct Case {
    const char* name;
    nlohmann::json body;
    int code;
    const char* error;
  } cases[] = {
      {"the server's disk", Local("x", root / "docs"), 403, "supertenant_only"},
      {"loopback", DAV("x", "http://127.0.0.1:8080/dav", "pw"), 400, "ADDRESS_REFUSED"},
      {"a private network", DAV("x", "http://10.1.2.3/dav", "pw"), 400, "ADDRESS_REFUSED"},
      {"loopback by name", DAV("x", "http://localhost:8080/dav", "pw"), 400, "ADDRESS_REFUSED"},
      {"a key file of the server",
       {{"name", "x"}, {"driver", "sftp"}, {"config", {{"host", "203.0.113.9"}, {"user", "u"}, {"key_path", "/etc/k"}, {"root", "r"}}}},
       403, "supertenant_only"},
  };
  for (const auto& c : cases) {
    auto a = Create(c.body, scope);
    EXPECT_EQ(a.code, c.code) << c.name << ": " << a.text;
    EXPECT_EQ(a.body["error"], c.error) << c.name << ": " << a.text;
  }
  EXPECT_EQ(Count(), 1u);

  // A public address passes; the storage joins the tenant, which sees it
  // and nothing of the platform's.
  auto ok = Create(DAV("theirs", "https://93.184.216.34/dav", "pw"), scope);
  ASSERT_EQ(ok.code, 200) << ok.text;
  int64_t theirs = ok.body["id"];
  EXPECT_EQ(store->ListProviderStorageIDs(ctx, acme).value(), std::vector<int64_t>{theirs});
  scope.StorageIDs = {theirs};
  auto listed = Call(&Storages::List, "GET", "/x", nullptr, 0, scope);
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0]["name"], "theirs");
  EXPECT_EQ(Call(&Storages::Get, "GET", "/x", nullptr, mine, scope).code, 404);
  auto del = Call(&Storages::Delete, "DELETE", "/x", nullptr, mine, scope);
  EXPECT_EQ(del.code, 404);
  EXPECT_EQ(del.body["error"], "storage not found");
  auto order = Serve([&](http::ResponseWriter& w, http::Request& r) { h.SetOrder(w, r); }, "PUT", "/x",
                     nlohmann::json{{"ids", {mine}}}.dump(), 0, scope);
  EXPECT_EQ(order.body["error"], "unknown storage id " + std::to_string(mine));
}

TEST_F(StoragesAdminTest, TheIntervalAdvice) {
  auto advice = [&](const std::string& query, int64_t id = 0) {
    return Call(&Storages::IntervalAdvice, "GET", "/api/admin/storages/interval-advice" + query, nullptr, id);
  };
  auto s3 = advice("?driver=s3");
  ASSERT_EQ(s3.code, 200) << s3.text;
  EXPECT_EQ(s3.body["state"], "unmeasured");
  EXPECT_EQ(s3.body["mode"], "poll");
  EXPECT_EQ(s3.body["interval_s"], 900);
  EXPECT_EQ(s3.body["default_interval"], true);
  EXPECT_EQ(advice("?driver=local").body["state"], "lazy");
  EXPECT_EQ(advice("?mode=ondemand&interval_s=60").body["state"], "unused");
  EXPECT_EQ(advice("?interval_s=0").body["default_interval"], true);
  for (const char* bad : {"?interval_s=-5", "?interval_s=abc", "?interval_s=", "?interval_s=1.5"}) {
    auto a = advice(bad);
    EXPECT_EQ(a.code, 400) << bad;
    EXPECT_EQ(a.body["error"], "interval_s must be a whole number of seconds") << bad;
  }

  // A poll storage whose last measured scan took 300 s of 600.
  auto created = Create({{"name", "p"}, {"driver", "local"}, {"sync_mode", "poll"}, {"sync_interval_s", 600},
                         {"config", {{"path", root.string()}}}});
  ASSERT_EQ(created.code, 200) << created.text;
  int64_t id = created.body["id"];
  Exec("INSERT INTO sync_runs (storage_id, started_at, finished_at, seen_count, status) VALUES (" + std::to_string(id) +
       ", '2024-01-01 10:00:00', '2024-01-01 10:05:00', 12, 'ok')");
  auto busy = advice("", id);
  ASSERT_EQ(busy.code, 200) << busy.text;
  EXPECT_EQ(busy.body["state"], "busy");
  EXPECT_EQ(busy.body["busy_percent"], 50);
  EXPECT_EQ(busy.body["suggested_interval_s"], 3000);
  EXPECT_EQ(busy.body["last_scan"]["duration_s"], 300);
  EXPECT_EQ(busy.body["last_scan"]["entries"], 12);
  EXPECT_EQ(advice("?interval_s=900", id).body["busy_percent"], 33);
  EXPECT_EQ(advice("", 9999).code, 404);
  // The saved answer carries the same advice.
  EXPECT_EQ(Patch(id, nlohmann::json::object()).body["interval_advice"]["state"], "busy");
}

TEST_F(StoragesAdminTest, TheSyncRunsOfEveryStorage) {
  int64_t a = Create(Local("a", root)).body["id"];
  int64_t b = Create(Local("b", root / "docs")).body["id"];
  for (int64_t id : {a, b, b}) {
    auto run = store->CreateSyncRun(ctx, id, "", "");
    ASSERT_TRUE(run);
  }
  auto list = [&](const std::string& query, const std::optional<tenant::Scope>& scope = std::nullopt) {
    return Serve([&](http::ResponseWriter& w, http::Request& r) { runs.List(w, r); }, "GET", "/x" + query, "", 0, scope);
  };
  auto paged = list("?limit=0&offset=-1");
  ASSERT_EQ(paged.code, 200) << paged.text;
  EXPECT_EQ(paged.body["limit"], 50);
  EXPECT_EQ(paged.body["offset"], 0);
  EXPECT_EQ(paged.body["total"], 3);
  EXPECT_EQ(list("?limit=501").body["limit"], 50);
  EXPECT_EQ(list("?limit=x&storage_id=abc").body["entries"].size(), 3u);
  EXPECT_EQ(list("?storage_id=" + std::to_string(b)).body["total"], 2);
  EXPECT_EQ(list("?limit=1").body["entries"].size(), 1u);
  Exec("INSERT INTO providers (slug, name) VALUES ('acme', 'Acme')");
  tenant::Scope scope{2, "acme", false, {a}};
  auto theirs = list("", scope);
  EXPECT_EQ(theirs.body["total"], 1);
  ASSERT_EQ(theirs.body["entries"].size(), 1u);
  int64_t runID = theirs.body["entries"][0]["id"];

  auto detail = [&](int64_t id, const std::optional<tenant::Scope>& s = std::nullopt) {
    return Serve([&](http::ResponseWriter& w, http::Request& r) { runs.Detail(w, r); }, "GET", "/x", "", id, s);
  };
  auto one = detail(runID);
  ASSERT_EQ(one.code, 200) << one.text;
  EXPECT_EQ(one.body["run"]["storage_id"], a);
  EXPECT_TRUE(one.body["conflicts"].is_array());
  EXPECT_EQ(detail(9999).code, 404);
  int64_t other = list("?storage_id=" + std::to_string(b)).body["entries"][0]["id"];
  EXPECT_EQ(detail(other, scope).code, 404);
}

TEST_F(StoragesAdminTest, TheDriverListDrawsEveryForm) {
  auto a = Serve([](http::ResponseWriter& w, http::Request& r) { StorageDrivers{}.List(w, r); }, "GET", "/x", "");
  ASSERT_EQ(a.code, 200);
  std::map<std::string, nlohmann::json> by;
  for (const auto& d : a.body) by[d["driver"]] = d;
  ASSERT_TRUE(by.contains("local") && by.contains("webdav") && by.contains("sftp")) << a.text;
  EXPECT_EQ(by["local"]["default_sync_mode"], "lazy");
  ASSERT_EQ(by["local"]["lazy_fields"].size(), 3u);
  EXPECT_EQ(by["local"]["lazy_fields"][0]["key"], "lazy_fill");
  for (const char* remote : {"webdav", "sftp"}) {
    EXPECT_EQ(by[remote]["default_sync_mode"], "poll") << remote;
    EXPECT_FALSE(by[remote].contains("lazy_fields")) << remote;
    bool secret = false;
    for (const auto& f : by[remote]["fields"]) secret = secret || f.value("secret", false);
    EXPECT_TRUE(secret) << remote;
  }
}

TEST(ChildRoot, PutsTheFolderUnderTheBaseWithItsSeparator) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"data/", "data/photos"},        {"C:\\share\\", "C:\\share\\photos"}, {"", "photos"},
      {"  /srv/files//  ", "/srv/files/photos"}, {"/", "photos"},            {"a\\b/c", "a\\b/c/photos"},
      {"\\\\nas\\share", "\\\\nas\\share\\photos"},
  };
  for (const auto& c : cases) EXPECT_EQ(childRoot(c.base, "photos"), c.want) << c.base;
}

TEST_F(StorageProbesTest, DiscoveryListsFoldersWithoutDotFoldersAndFiles) {
  for (const char* d : {"zeta", "alpha", ".cache", "Beta"}) std::filesystem::create_directories(root / d);
  auto found = Probe(&StoragesAdmin::Discover, {{"driver", "local"}, {"config", {{"root", root.string() + "/"}}}});
  ASSERT_EQ(found.code, 200) << found.text;
  nlohmann::json want = nlohmann::json::array();
  for (const char* d : {"Beta", "alpha", "docs", "zeta"}) want.push_back({{"name", d}, {"root", (root / d).string()}});
  EXPECT_EQ(found.body, (nlohmann::json{{"ok", true}, {"root_key", "path"}, {"folders", want}})) << found.text;

  struct Case {
    nlohmann::json body;
    int code;
    const char* error;
  } cases[] = {
      {{{"driver", "nosuch"}}, 400, "unknown driver"},
      {{{"driver", "local"}, {"config", 5}}, 400, "bad json"},
      {{{"driver", "local"}, {"id", 4242}}, 404, "not found"},
  };
  for (const auto& c : cases) {
    auto a = Probe(&StoragesAdmin::Discover, c.body);
    EXPECT_EQ(a.code, c.code) << c.body;
    EXPECT_EQ(a.body, (nlohmann::json{{"error", c.error}})) << c.body;
  }
  auto gone = Probe(&StoragesAdmin::Discover, {{"driver", "local"}, {"config", {{"path", (root / "a.txt").string()}}}});
  ASSERT_EQ(gone.code, 200);
  EXPECT_EQ(gone.body["ok"], false);
  EXPECT_FALSE(gone.body.value("error", "").empty());
}

TEST_F(StorageProbesTest, ASavedPasswordFillsOnlyTheSameAddress) {
  auto saved = Create(DAV("dav", "https://dav.example.test/", "hunter2"));
  ASSERT_EQ(saved.code, 200) << saved.text;
  int64_t id = saved.body["id"];
  nlohmann::json cfg = saved.body["config"];
  cfg["url"] = "https://elsewhere.example.test/";
  auto moved = Probe(&StoragesAdmin::Test, {{"driver", "webdav"}, {"config", cfg}, {"id", id}});
  EXPECT_EQ(moved.code, 400) << moved.text;
  EXPECT_EQ(moved.body["error"], "SECRET_NEEDED");
  EXPECT_EQ(moved.body["field"], "password");
  // The platform's storage is none of a tenant's business.
  Exec("INSERT INTO providers (slug, name) VALUES ('acme', 'Acme')");
  tenant::Scope scope{2, "acme", false, {}};
  auto theirs = Probe(&StoragesAdmin::Test, {{"driver", "webdav"}, {"config", saved.body["config"]}, {"id", id}}, 0, scope);
  EXPECT_EQ(theirs.code, 404) << theirs.text;
}

TEST_F(StorageProbesTest, TheRunsAndDriftOfOneStorage) {
  int64_t a = Create(Local("a", root)).body["id"];
  int64_t b = Create(Local("b", root / "docs")).body["id"];
  std::vector<int64_t> runIDs;
  for (int i = 0; i < 3; i++) runIDs.push_back(store->CreateSyncRun(ctx, a, "", "").value().ID);
  (void)store->CreateSyncRun(ctx, b, "", "");
  ASSERT_TRUE(store->SetSyncRunPeakMemory(ctx, runIDs[1], 123456));
  model::SyncConflict c;
  c.StorageID = a;
  c.StorageKey = "docs/c.txt";
  c.DBEtag = "one";
  c.BackendEtag = "two";
  ASSERT_TRUE(store->CreateSyncConflict(ctx, c));
  auto get = [&](ProbeOp op, int64_t id, const std::string& query, const std::optional<tenant::Scope>& scope = std::nullopt) {
    return Serve([&](http::ResponseWriter& w, http::Request& r) { (p.*op)(w, r); }, "GET", "/x" + query, "", id, scope);
  };
  auto all = get(&StoragesAdmin::SyncRuns, a, "");
  ASSERT_EQ(all.code, 200) << all.text;
  EXPECT_EQ(all.body["total"], 3);
  ASSERT_EQ(all.body["entries"].size(), 3u);
  int peaks = 0;
  for (const auto& e : all.body["entries"]) {
    EXPECT_EQ(e["storage_id"], a);
    if (e.contains("peak_mem_bytes")) {
      EXPECT_EQ(e["id"], runIDs[1]);
      EXPECT_EQ(e["peak_mem_bytes"], 123456);
      peaks++;
    }
  }
  EXPECT_EQ(peaks, 1);
  for (const char* q : {"?limit=0", "?limit=501", "?limit=x"}) EXPECT_EQ(get(&StoragesAdmin::SyncRuns, a, q).body["entries"].size(), 3u) << q;
  EXPECT_EQ(get(&StoragesAdmin::SyncRuns, a, "?limit=2").body["entries"].size(), 2u);
  auto drift = get(&StoragesAdmin::Drift, a, "?limit=1001");
  ASSERT_EQ(drift.code, 200) << drift.text;
  ASSERT_EQ(drift.body["entries"].size(), 1u) << drift.text;
  EXPECT_EQ(drift.body["entries"][0]["storage_key"], "docs/c.txt");
  EXPECT_EQ(get(&StoragesAdmin::Drift, b, "").body, (nlohmann::json{{"entries", nlohmann::json::array()}}));

  Exec("INSERT INTO providers (slug, name) VALUES ('acme', 'Acme')");
  tenant::Scope scope{2, "acme", false, {b}};
  EXPECT_EQ(get(&StoragesAdmin::SyncRuns, a, "", scope).body,
            (nlohmann::json{{"entries", nlohmann::json::array()}, {"total", 0}}));
  EXPECT_EQ(get(&StoragesAdmin::Drift, a, "", scope).body, (nlohmann::json{{"entries", nlohmann::json::array()}}));
  EXPECT_EQ(get(&StoragesAdmin::SyncRuns, b, "", scope).body["total"], 1);
  auto bad = Serve([&](http::ResponseWriter& w, http::Request& r) { p.SyncRuns(w, r); }, "GET", "/x", "");
  EXPECT_EQ(bad.code, 400);
}

TEST_F(StorageProbesTest, SyncNowWithoutAWorkerOrForAnUnknownStorage) {
  int64_t id = Create(Local("loc", root)).body["id"];
  auto sync = [&](const Storages& with, int64_t sid, const std::string& query) {
    return Serve([&](http::ResponseWriter& w, http::Request& r) { with.TriggerSync(w, r); }, "POST", "/x" + query, "",
                 sid);
  };
  auto offline = sync(h, id, "");
  EXPECT_EQ(offline.code, 503);
  EXPECT_EQ(offline.body, (nlohmann::json{{"error", "worker offline"}}));
  worker = std::make_unique<sync::Worker>(store, base::seconds(900));
  Storages live = h;
  live.Worker = worker.get();
  struct Case {
    int64_t id;
    const char* query;
    int code;
    const char* error;
  } cases[] = {
      {id, "", 404, "storage not found"},  // the worker does not run it
      {id, "?path=/docs", 404, "storage not found"},
      {id, "?path=/a/../b", 400, nullptr},
      {4242, "", 404, "storage not found"},
  };
  for (const auto& c : cases) {
    auto a = sync(live, c.id, c.query);
    EXPECT_EQ(a.code, c.code) << c.query << ": " << a.text;
    if (c.error) EXPECT_EQ(a.body, (nlohmann::json{{"error", c.error}})) << c.query;
    else EXPECT_FALSE(a.body.value("error", "").empty()) << c.query;
  }
}

}  // namespace
}  // namespace tavmo::handlers::storagesadmin
