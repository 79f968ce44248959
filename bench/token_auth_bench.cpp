// A request authenticated by API token against the same request
// authenticated by session cookie, both through the whole router (global
// chain, sign-in, verb guard, tenant step, audit) to GET /api/auth/me,
// rounds alternating; prints requests per second of each and the ratio
// (goal: token at least 90% of session).
//
// bench-deps: tavmo_routes tavmo_tokenguards tavmo_requestauth tavmo_auth tavmo_auth_drivers_local tavmo_auth_drivers_apitoken tavmo_db_drivers_sqlite tavmo_db

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "httpapi/routes/router.h"
#include "signin/auth/auth.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/token_guards.h"
#include "base/context.h"
#include "best_time.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/migrate.h"
#include "lib/http/recorder.h"
#include "httpapi/requestauth/requestauth.h"
#include "httpapi/tokenguards/tokenguards.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "token_auth_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

int main() {
  using namespace tavmo;
  base::Context ctx = base::Background();
  char tmpl[] = "/tmp/tavmo-token-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  std::string dir = tmpl;
  db::sqlite::Driver driver;
  auto handle = driver.Open(ctx, dir + "/instance.sqlite");
  if (!handle || !db::Migrate(ctx, driver, *handle)) die("open or migrate failed");
  std::shared_ptr<db::Store> store = db::sqlstore::newStore(*handle, db::sqlstore::Engine::kSQLite);

  auto user = store->CreateUser(ctx, "bench@x.test", "", "user", "en", "UTC");
  if (!user) die("create user");
  auto session = auth::local::IssueSession(ctx, *store, user->ID);
  if (!session) die("issue session");
  model::APIToken t;
  t.UserID = user->ID;
  t.Label = "bench";
  t.TokenHash = auth::apitoken::HashToken("bench-token");
  t.Scopes = "read,write";
  if (!store->CreateAPIToken(ctx, t)) die("create token");

  auth::SetEnabled({auth::local::New(store)});
  auth::SetPermissionStore(store);
  routes::Deps deps;
  deps.Store = store;
  deps.RouteGuards = tokenguards::New(requestauth::NewGuards(routes::RefusingGuards(false), store, false), store, nullptr);
  deps.Handlers.Set("AuthSelf.Me", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write("{}");
  });
  http::Handler router = routes::BuildRouter(deps);

  auto run = [&](const std::string& header, const std::string& value, int n) {
    for (int i = 0; i < n; ++i) {
      http::Request r = http::NewRequest("GET", "/api/auth/me");
      r.header.Set(header, value);
      auto rec = http::Serve(router, std::move(r));
      if (rec.code != 200) die("request refused");
    }
  };
  const int n = 2000;
  run("X-Tavmo-Token", "bench-token", 200);
  run("Cookie", "tavmo_session=" + *session, 200);
  double tok = 1e100, ses = 1e100;
  for (int round = 0; round < 5; ++round) {
    tok = std::min(tok, bench::BestSeconds(1, [&] { run("X-Tavmo-Token", "bench-token", n); }));
    ses = std::min(ses, bench::BestSeconds(1, [&] { run("Cookie", "tavmo_session=" + *session, n); }));
  }
  std::printf("api token:      %8.0f requests/s\n", n / tok);
  std::printf("session cookie: %8.0f requests/s\n", n / ses);
  std::printf("ratio token/session: %.2f (goal >= 0.90)\n", ses / tok);
  std::filesystem::remove_all(dir);
  return 0;
}
