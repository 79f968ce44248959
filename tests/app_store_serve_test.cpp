// The app store service in the real executable: what the start says of
// the configured stores and keys (never a key's text), no service while
// app plug-ins are off, and the instance id made once in the catalogue and
// kept across restarts.
//
// test-peer: store
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "catalogue/db/database.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/store.h"
#include "content/appstore/patterns.h"
#include "content/appstore/service.h"
#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace tavmo::appstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testproc::CatalogueSQL;
using testproc::Process;

constexpr std::string_view kNamesNoStore =
    "app-store: TAVMO_APP_STORE_URLS is set but names no store; no store is trusted";
constexpr std::string_view kKeyIgnored = "app-store: TAVMO_APP_STORE_KEYS entry ignored";

// Starts the executable, waits until it serves and stops it with SIGTERM;
// answers its log.
std::string runOnce(std::vector<std::string> env, std::optional<fs::path> data = std::nullopt) {
  testproc::Options o;
  o.env = std::move(env);
  o.name = "appstore_serve";
  o.data_dir = data;
  Process p(TAVMO_BIN, o);
  EXPECT_TRUE(p.WaitReady()) << p.Log();
  p.Signal(SIGTERM);
  EXPECT_TRUE(p.Exited(20s)) << p.Log();
  EXPECT_EQ(p.ExitCode(), 0) << p.Log();
  return p.Log();
}

TEST(AppStoreServe, StartSaysWhatTheConfigurationTrusts) {
  std::string log = runOnce({"TAVMO_APP_STORE_URLS=,", "TAVMO_APP_STORE_KEYS=garbage-key-text"});
  EXPECT_NE(log.find(kNamesNoStore), std::string::npos) << log;
  EXPECT_NE(log.find(kKeyIgnored), std::string::npos) << log;
  EXPECT_NE(log.find("not a 32-byte ed25519 public key in hex or base64"), std::string::npos) << log;
  EXPECT_EQ(log.find("garbage-key-text"), std::string::npos) << log;

  std::string named = runOnce({"TAVMO_APP_STORE_URLS=https://store.example.test,ftp://x.test",
                               "TAVMO_APP_STORE_KEYS=index:" + std::string(64, 'a')});
  EXPECT_EQ(named.find(kNamesNoStore), std::string::npos) << named;
  EXPECT_EQ(named.find(kKeyIgnored), std::string::npos) << named;
  EXPECT_NE(named.find("app-store: TAVMO_APP_STORE_URLS entry ignored"), std::string::npos) << named;
  EXPECT_NE(named.find("ftp://x.test"), std::string::npos) << named;

  // With app plug-ins off there is no store client to say anything.
  std::string off = runOnce({"TAVMO_APP_PLUGINS_DISABLED=1", "TAVMO_APP_STORE_URLS=,"});
  EXPECT_EQ(off.find("app-store:"), std::string::npos) << off;
}

TEST(AppStoreServe, TheInstanceIDIsKeptAcrossRestarts) {
  fs::path data = testproc::FreshDir("appstore_instance_data");
  runOnce({}, data);
  const fs::path db = data / "instance.sqlite";
  ASSERT_TRUE(fs::exists(db));
  const std::string query = "SELECT state_value FROM app_store_state WHERE state_key = 'instance_id'";
  EXPECT_EQ(CatalogueSQL(db, query), "");

  // One store call's worth: the service over the server's catalogue makes
  // the id.
  const base::Context ctx = base::Background();
  db::sqlite::Register();
  std::string id;
  {
    auto cat = db::Database::Open(ctx, "sqlite", db.string());
    ASSERT_TRUE(cat) << cat.error().message();
    Options o;
    o.Store = CatalogueState(cat->NewStore().value());
    auto made = New(o)->InstanceID(ctx);
    ASSERT_TRUE(made) << made.error().message();
    id = *made;
    ASSERT_TRUE(cat->Close());
  }
  EXPECT_EQ(CatalogueSQL(db, query), id);
  ASSERT_EQ(id.size(), 35u);
  EXPECT_TRUE(id.starts_with("tv-"));
  EXPECT_TRUE(matchTokenID(id.substr(3, 16)) && matchTokenID(id.substr(19, 16))) << id;

  // The executable starts again over the same catalogue: the id stays.
  runOnce({}, data);
  EXPECT_EQ(CatalogueSQL(db, query), id);
  {
    auto cat = db::Database::Open(ctx, "sqlite", db.string());
    ASSERT_TRUE(cat) << cat.error().message();
    Options o;
    o.Store = CatalogueState(cat->NewStore().value());
    EXPECT_EQ(New(o)->InstanceID(ctx).value(), id);
    ASSERT_TRUE(cat->Close());
  }
  fs::remove_all(data);
}

// Who sees the store screen, stored in the executable's own catalogue and
// audited there.
TEST(AppStoreServe, StoreScreenSettingsInTheCatalogue) {
  fs::path data = testproc::FreshDir("appstore_view_data");
  runOnce({}, data);
  const fs::path db = data / "instance.sqlite";
  const std::string A = "https://a-store.example", B = "https://b-store.example";
  for (const std::string& o : {A, B}) {
    CatalogueSQL(db, "INSERT INTO app_store_state (state_key, state_value) VALUES ('trust:" + o +
                         "', '{\"origin\":\"" + o + "\",\"source\":\"admin\",\"keys\":[]}')");
  }
  const base::Context ctx = base::Background();
  db::sqlite::Register();
  {
    auto cat = db::Database::Open(ctx, "sqlite", db.string());
    ASSERT_TRUE(cat) << cat.error().message();
    Options o;
    o.Store = CatalogueState(cat->NewStore().value());
    auto svc = New(o);
    ViewSettings v;
    v.Enabled = true;
    v.Stores = {B, A, B};
    v.Audience = "groups";
    v.Roles = {" user", "admin", "user"};
    v.Groups = {3, 0, -2, 3, 1};
    auto stored = svc->SetView(ctx, "default", std::nullopt, "root@serve.test", v);
    ASSERT_TRUE(stored) << stored.error().message();
    v.Groups = {0};
    auto refused = svc->SetView(ctx, "default", std::nullopt, "root@serve.test", v);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "store_invalid: name at least one group, or show the screen to everyone");
    ASSERT_TRUE(cat->Close());
  }
  auto row = nlohmann::json::parse(
      CatalogueSQL(db, "SELECT state_value FROM app_store_state WHERE state_key = 'view:default'"), nullptr, false);
  EXPECT_EQ(row["stores"], nlohmann::json::array({B, A})) << row;
  EXPECT_EQ(row["roles"], nlohmann::json::array({"admin", "user"}));
  EXPECT_EQ(row["groups"], nlohmann::json::array({1, 3}));
  EXPECT_EQ(row["audience"], "groups");
  EXPECT_EQ(row["updated_by_name"], "root@serve.test");
  EXPECT_EQ(CatalogueSQL(db, "SELECT count(*) FROM audit_log WHERE action = 'app_store.view' AND target_id = 'default'"),
            "1");
  fs::remove_all(data);
}

}  // namespace
}  // namespace tavmo::appstore
