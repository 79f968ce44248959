// The account decorators and the usage recount, each beside its reference
// in the same run:
//   - 100,000 CreateNode calls through the username and quota stores (a
//     signed-in owner, so every file is stamped and charged against a
//     quota in the write's transaction) against the bare SQLite store, in
//     batches of 1,000 per transaction, rounds alternating;
//   - RecomputeUserUsage of an account owning 1,000,000 files against the
//     same sum stepped on the raw sqlite3 C API.
//
// bench-deps: tavmo_db_drivers_sqlite tavmo_db tavmo_lib_sql tavmo_quotastore tavmo_quota tavmo_identitystore tavmo_identity tavmo_auth tavmo_pathkey tavmo_model

#include <sqlite3.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "signin/auth/user.h"
#include "base/context.h"
#include "best_time.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/migrate.h"
#include "catalogue/identitystore/identitystore.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "kit/pathkey/pathkey.h"
#include "content/quota/quota.h"
#include "content/quotastore/quotastore.h"

namespace {

namespace db = tavmo::db;
namespace base = tavmo::base;
using Clock = std::chrono::steady_clock;

constexpr int kCreates = 100'000;
constexpr int kBatch = 1'000;
constexpr int kRounds = 2;
constexpr int64_t kRecountRows = 1'000'000;

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// kCreates files in a fresh storage through s, kBatch per transaction.
void createAll(const base::Context& ctx, db::Store& s, db::Store& bare, const std::string& name) {
  tavmo::model::Storage st;
  st.Name = name;
  st.Driver = "local";
  st.SyncMode = "poll";
  st.Enabled = true;
  auto made = bare.CreateStorage(ctx, st);
  if (!made) die("storage: " + made.error().message());
  tavmo::model::Node n;
  n.StorageID = made->ID;
  n.Type = "file";
  n.Size = 100;
  for (int b = 0; b < kCreates / kBatch; ++b) {
    auto st2 = s.WithTx(ctx, [&](const base::Context& tx) -> base::Status {
      for (int i = 0; i < kBatch; ++i) {
        n.Name = "f" + std::to_string(b * kBatch + i);
        n.Path = "/" + n.Name;
        n.PathHash = tavmo::pathkey::Hash(n.StorageID, n.Path);
        n.StorageKey = n.Path;
        auto r = s.CreateNode(tx, n);
        if (!r) return base::Fail(r.error());
        benchmark::DoNotOptimize(r);
      }
      return base::Ok();
    });
    if (!st2) die("create: " + st2.error().message());
  }
}

}  // namespace

int main() {
  auto ctx = base::Background();
  char tmpl[] = "/tmp/tavmo-accounts-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string file = dir + "/instance.sqlite";
  db::sqlite::Driver driver;
  auto handle = driver.Open(ctx, file);
  if (!handle || !db::Migrate(ctx, driver, *handle)) die("open or migrate failed");
  std::shared_ptr<db::Store> bare = db::sqlstore::newStore(*handle, db::sqlstore::Engine::kSQLite);
  auto svc = std::make_shared<tavmo::quota::Service>(bare, nullptr);
  auto qs = std::make_shared<tavmo::quotastore::Store>(bare, svc);
  auto top = std::make_shared<tavmo::identitystore::Store>(qs);

  auto user = top->CreateUser(ctx, "bench@x.test", "", "user", "en", "UTC");
  if (!user) die("user: " + user.error().message());
  // A quota large enough for every round, so each write is checked and passes.
  if (!svc->SetQuota(ctx, user->ID, int64_t{1} << 50)) die("quota");
  base::Context as = tavmo::auth::WithUser(ctx, *user);

  // ---- CreateNode through the decorators vs the bare store ----
  double ours = 1e100, ref = 1e100;
  for (int r = 0; r < kRounds; ++r) {
    ref = std::min(ref, tavmo::bench::BestSeconds(1, [&] { createAll(ctx, *bare, *bare, "bare" + std::to_string(r)); }));
    ours = std::min(ours, tavmo::bench::BestSeconds(1, [&] { createAll(as, *top, *bare, "deco" + std::to_string(r)); }));
  }
  auto usage = bare->GetUserUsage(ctx, user->ID);
  if (!usage || usage->UsageBytes != int64_t{kRounds} * kCreates * 100) die("usage did not follow the writes");
  std::printf("%d CreateNode: decorated %.0f/s, bare store %.0f/s, decorated/bare rate %.2f\n", kCreates,
              kCreates / ours, kCreates / ref, ref / ours);

  // ---- usage recount over 1M nodes ----
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) die("raw open");
  sqlite3_busy_timeout(raw, 5000);
  auto t0 = Clock::now();
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO nodes (storage_id, name, path, path_hash, type, size, owner_id)"
                     " VALUES (?1, ?2, ?3, ?4, 'file', ?5, ?6)",
                     -1, &ins, nullptr);
  auto storage = bare->GetStorageByName(ctx, "bare0");
  if (!storage) die("storage");
  auto owner = top->CreateUser(ctx, "many@x.test", "", "user", "en", "UTC");
  if (!owner) die("owner");
  for (int64_t i = 0; i < kRecountRows; ++i) {
    std::string path = "/many/" + std::to_string(i);
    std::string hash = tavmo::pathkey::Hash(storage->ID, path);
    sqlite3_bind_int64(ins, 1, storage->ID);
    sqlite3_bind_text(ins, 2, path.c_str() + 6, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 5, i % 5000);
    sqlite3_bind_int64(ins, 6, owner->ID);
    if (sqlite3_step(ins) != SQLITE_DONE) die(std::string("insert: ") + sqlite3_errmsg(raw));
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  std::printf("fixture: %lld owned files in %.1f s\n", static_cast<long long>(kRecountRows),
              std::chrono::duration<double>(Clock::now() - t0).count());

  sqlite3_stmt* sum = nullptr;
  sqlite3_prepare_v2(raw, "SELECT COALESCE(SUM(size), 0) FROM nodes WHERE owner_id=? AND type='file'", -1, &sum,
                     nullptr);
  int64_t raw_total = 0, our_total = 0;
  double recount_ref = 1e100, recount_ours = 1e100;
  for (int r = 0; r < 3; ++r) {
    recount_ref = std::min(recount_ref, tavmo::bench::BestSeconds(1, [&] {
      sqlite3_bind_int64(sum, 1, owner->ID);
      if (sqlite3_step(sum) == SQLITE_ROW) raw_total = sqlite3_column_int64(sum, 0);
      sqlite3_reset(sum);
    }));
    recount_ours = std::min(recount_ours, tavmo::bench::BestSeconds(1, [&] {
      auto n = svc->Recompute(ctx, owner->ID);
      if (!n) die("recompute: " + n.error().message());
      our_total = *n;
    }));
  }
  sqlite3_finalize(sum);
  sqlite3_close(raw);
  if (raw_total != our_total) die("recount differs from the raw sum");
  std::printf("usage recount over %lld files: ours %.1f ms, raw sqlite3 sum %.1f ms, ours/raw time %.2f\n",
              static_cast<long long>(kRecountRows), recount_ours * 1e3, recount_ref * 1e3,
              recount_ours / recount_ref);

  (void)bare->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
