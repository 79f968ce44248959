// A member's bell page over 20,000 broadcast rows: the page of 50 through
// the bell endpoint (the member's bell walks the broadcasts through the
// judge: access set, grants, paths), beside the sqlite3 program running the
// plain administrator list query (the newest 50 rows) on the same file, one
// run each. Goal: at most 10 times the program's time and under 100 ms.
//
// bench-deps: tavmo_handlers_notifications tavmo_handlers_kit tavmo_notify tavmo_db_drivers_sqlite tavmo_db tavmo_model tavmo_auth tavmo_lib_http

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/defer.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/sqlstore/store.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/notifications/notifications.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "result_line.h"
#include "catalogue/model/sharing.h"
#include "signin/auth/user.h"

namespace {

constexpr int kBroadcasts = 20'000;

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  namespace db = tavmo::db;
  using namespace tavmo;
  auto ctx = base::Background();
  char tmpl[] = "/tmp/tavmo-notify-bell-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  base::Defer cleanup{[dir] { std::filesystem::remove_all(dir); }};
  const std::string file = dir + "/instance.sqlite";

  db::sqlite::Driver driver;
  auto handle = driver.Open(ctx, file);
  if (!handle || !db::Migrate(ctx, driver, *handle)) {
    std::fprintf(stderr, "open or migrate failed\n");
    return 1;
  }
  std::shared_ptr<db::Store> store = db::sqlstore::newStore(*handle, db::sqlstore::Engine::kSQLite);
  model::Storage st;
  st.Name = "team";
  st.Driver = "local";
  st.MountPath = "/team";
  st.SyncMode = "poll";
  st.Enabled = true;
  st.RBACEnabled = true;
  auto made = store->CreateStorage(ctx, st);
  auto member = store->CreateUser(ctx, "member@bench.test", "", "user", "en", "UTC");
  if (!made || !member) return 1;
  model::FileGrant g;
  g.StorageID = made->ID;
  g.UserID = member->ID;
  g.PathPrefix = "shared";
  g.IsDir = true;
  g.Level = "viewer";
  if (!store->CreateFileGrant(ctx, g)) return 1;
  // Broadcast virus findings, one in ten inside the member's folder.
  std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(kBroadcasts) +
                    ") INSERT INTO notifications (event, severity, title, body, meta_json, created_at) SELECT "
                    "'file.infected', 'warn', 'file.infected', '', json_object('node', json_object('storage_id', " +
                    std::to_string(made->ID) +
                    ", 'path', CASE WHEN i % 10 = 0 THEN 'shared/' ELSE 'private/' END || i || '.exe', 'name', i || "
                    "'.exe')), datetime('2026-01-01', '+' || i || ' seconds') FROM n";
  std::string script = dir + "/fill.sql";
  std::FILE* f = std::fopen(script.c_str(), "w");
  std::fputs((sql + ";\n").c_str(), f);
  std::fclose(f);
  if (std::system(("sqlite3 " + file + " < " + script).c_str()) != 0) {
    std::fprintf(stderr, "sqlite3 could not fill the catalogue\n");
    return 1;
  }

  notify::Options o;
  o.Store = store;
  auto svc = notify::Notifications::New(std::move(o));
  auto h = std::make_shared<handlers::notifications::Notifications>();
  h->Service = svc;
  h->Store = store;
  h->ACL = handlers::kit::NewACL(store);

  // Where the time goes: one catalogue page of 500 broadcasts (its count
  // and rows), and the same page read and cleaned by the service; the
  // member's walk reads ten of them.
  {
    model::BroadcastFilter bf;
    bf.Only = {"file.infected", "file.upload_failed", "admin_test", "plugin.notice"};
    bf.ReaderID = member->ID;
    bf.BroadcastsOnly = true;
    for (int64_t off : {0, 2500, 4500}) {
      double t = seconds([&] { (void)store->ListNotifications(ctx, member->ID, false, {}, {}, bf, 500, off); });
      std::printf("catalogue page of 500 at offset %lld: %.2f ms\n", (long long)off, t * 1e3);
    }
    double t = seconds([&] { (void)svc->List(ctx, member->ID, notify::Bell::Member, false, 500, 4500); });
    std::printf("service page of 500 at offset 4500: %.2f ms\n", t * 1e3);
  }
  size_t items = 0;
  double ours = seconds([&] {
    http::Request r = http::NewRequest("GET", "/api/notifications/?limit=50");
    r.SetContext(auth::WithUser(r.Context(), *member));
    auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& rq) { h->List(w, rq); }, r);
    items = nlohmann::json::parse(rec.body)["items"].size();
  });
  std::string query = dir + "/list.sql";
  f = std::fopen(query.c_str(), "w");
  std::fputs(
      "SELECT id, event, severity, title, body, meta_json, user_id, read_at, webhook_status, webhook_error, "
      "created_at FROM notifications ORDER BY created_at DESC, id DESC LIMIT 50;\n",
      f);
  std::fclose(f);
  double ref = seconds([&] { (void)std::system(("sqlite3 " + file + " < " + query + " > /dev/null").c_str()); });
  svc->Stop();

  std::printf("member's bell page (%zu rows)  ours %8.2f ms   sqlite3 admin list %8.2f ms   ours/ref %.2f\n", items,
              ours * 1e3, ref * 1e3, ours / ref);
  bench::ResultLine("notify_bell member page / sqlite3 admin list", ours / ref, "<= 10x", 10, true);
  bench::ResultLine("notify_bell member page, ms / 100 ms", ours * 1e3 / 100, "<= 1 (under 100 ms)", 1, true);
  return items == 50 ? 0 : 1;
}
