// Permission resolution and the loader's snapshot, each beside its
// reference in the same run:
//   - Resolve of a user whose custom role has 20 folder rules, plus one
//     folder question per rule, against a hand-rolled decision over the same
//     inputs (start set, exceptions, first matching folder rule by prefix);
//   - the loader's snapshot reload over a catalogue of 10,000 accounts (one
//     Load right after an invalidation) against the same store reads done
//     bare, without building the snapshot.
//
// bench-deps: tavmo_perm tavmo_db_drivers_sqlite tavmo_db tavmo_lib_sql tavmo_model

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "best_time.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/migrate.h"
#include "access/perm/loader.h"
#include "access/perm/resolve.h"

namespace {

namespace db = tavmo::db;
namespace base = tavmo::base;
namespace perm = tavmo::perm;
namespace model = tavmo::model;

constexpr int kFolderRules = 20;
constexpr int kResolves = 20'000;
constexpr int kUsers = 10'000;
constexpr int kRoles = 20;
constexpr int kGroups = 50;

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A user whose custom role allows files.delete in 20 folders, among 20
// custom roles with folder conditions.
perm::Input folderInput() {
  perm::Input in;
  in.UserID = 42;
  in.Role = "user";
  for (int i = 1; i <= kFolderRules; ++i) {
    model::PermissionRule r;
    r.ID = i;
    r.Name = "Folder " + std::to_string(i);
    r.Enabled = true;
    r.Permissions = std::vector<std::string>{"files.download", "files.create", "share.links"};
    if (i == 1)
      for (int f = 1; f <= kFolderRules; ++f) r.Conditions.Paths.push_back("Projects/p" + std::to_string(f) + "/**");
    else
      r.Conditions.Paths = {"Other/o" + std::to_string(i) + "/**"};
    r.Effects = std::map<std::string, std::string>{{"files.delete", "allow"}, {"share.links", "deny"}};
    in.Rules.push_back(std::move(r));
  }
  in.CustomRoleID = 1;
  in.Overrides = {{"files.tag", "deny"}};
  return in;
}

// The reference: the least a resolver must do with the same inputs.
struct refDecision {
  uint64_t allowed = 0;
};
refDecision refResolve(const perm::Input& in, const std::vector<std::string>& keys, uint64_t start) {
  refDecision d;
  d.allowed = start;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto o = in.Overrides.find(keys[i]);
    if (o == in.Overrides.end()) continue;
    if (o->second == "deny") d.allowed &= ~(uint64_t{1} << i);
    else d.allowed |= uint64_t{1} << i;
  }
  return d;
}
bool refAt(const perm::Input& in, const std::string& path, const std::string& key) {
  for (const auto& r : in.Rules) {
    if (r.ID != in.CustomRoleID) continue;
    for (const auto& p : r.Conditions.Paths) {
      std::string_view prefix(p.data(), p.size() - 2);  // "Projects/pN/"
      if (path.compare(0, prefix.size(), prefix) == 0) {
        auto e = r.Effects->find(key);
        if (e != r.Effects->end()) return e->second == "allow";
      }
    }
  }
  return false;
}

void seed(const base::Context& ctx, db::Store& s) {
  auto st = s.WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    std::vector<int64_t> roles, groups;
    for (int i = 0; i < kRoles; ++i) {
      model::PermissionRule r;
      r.Name = "Role " + std::to_string(i);
      r.Enabled = true;
      r.Permissions = std::vector<std::string>{"files.download", "files.create"};
      r.Conditions.Paths = {"Team" + std::to_string(i)};
      r.Effects = std::map<std::string, std::string>{{"files.delete", "allow"}};
      roles.push_back(TRY(s.CreatePermissionRule(tx, r)).ID);
    }
    for (int i = 0; i < kGroups; ++i) {
      model::Group g;
      g.Name = "group" + std::to_string(i);
      g.RoleID = roles[i % kRoles];
      groups.push_back(TRY(s.CreateGroup(tx, g)).ID);
    }
    for (int i = 0; i < kUsers; ++i) {
      auto u = TRY(s.CreateUser(tx, "u" + std::to_string(i) + "@bench.test", "", i % 10 ? "user" : "viewer", "en", "UTC"));
      TRY(s.AddGroupMember(tx, groups[i % kGroups], u.ID));
      if (i % 2 == 0) TRY(s.SetUserCustomRole(tx, u.ID, roles[i % kRoles]));
    }
    return base::Ok();
  });
  if (!st) die("seed: " + st.error().message());
}

}  // namespace

int main() {
  // ---- Resolve with 20 folder rules ----
  perm::Input in = folderInput();
  std::vector<std::string> keys;
  for (const auto& d : perm::catalogueRows()) keys.push_back(d.Key);
  uint64_t start = perm::RoleSet(in.Rules[0]).Bits();
  std::vector<std::string> paths;
  for (int i = 1; i <= kFolderRules; ++i) paths.push_back("Projects/p" + std::to_string(i) + "/a/b.txt");

  int agree = 0;
  double ours = tavmo::bench::BestSeconds(5, [&] {
    for (int n = 0; n < kResolves; ++n) {
      perm::Result r = perm::Resolve(in);
      for (const auto& p : paths) agree += r.CanAt(1, p, "files.delete");
      benchmark::DoNotOptimize(r);
    }
  });
  int refAgree = 0;
  double ref = tavmo::bench::BestSeconds(5, [&] {
    for (int n = 0; n < kResolves; ++n) {
      perm::Input copy = in;  // Resolve receives its inputs the same way
      refDecision d = refResolve(copy, keys, start);
      for (const auto& p : paths) refAgree += refAt(copy, p, "files.delete");
      benchmark::DoNotOptimize(d);
    }
  });
  if (agree != refAgree) die("resolve and the reference disagree on the folder rules");
  if (agree != 5 * kResolves * kFolderRules) die("a folder rule was not applied");
  std::printf("Resolve + %d folder questions, %d folder rules: ours %.2f us, hand-rolled %.2f us, ours/ref time %.2f\n",
              kFolderRules, kFolderRules, ours / kResolves * 1e6, ref / kResolves * 1e6, ours / ref);

  // ---- snapshot reload over 10,000 accounts ----
  auto ctx = base::Background();
  char tmpl[] = "/tmp/tavmo-perm-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  db::sqlite::Driver driver;
  auto handle = driver.Open(ctx, dir + "/instance.sqlite");
  if (!handle || !db::Migrate(ctx, driver, *handle)) die("open or migrate failed");
  std::shared_ptr<db::Store> store = db::sqlstore::newStore(*handle, db::sqlstore::Engine::kSQLite);
  seed(ctx, *store);
  auto user = store->GetUserByEmail(ctx, "u3@bench.test");
  if (!user) die("user");

  auto loader = perm::NewLoader(store);
  double load = tavmo::bench::BestSeconds(5, [&] {
    perm::Invalidate();
    auto r = loader->Load(ctx, &*user);
    if (!r) die("load: " + r.error().message());
    benchmark::DoNotOptimize(r);
  });
  double bare = tavmo::bench::BestSeconds(5, [&] {
    auto a = store->GetSetting(ctx, "permissions.defaults");
    auto b = store->GetSetting(ctx, "permissions.viewer_defaults");
    auto c = store->ListPermissionRules(ctx);
    auto d = store->ListUserCustomRoles(ctx);
    auto e = store->GetSetting(ctx, "permissions.app_defaults");
    auto f = store->ListGroups(ctx);
    auto g = store->ListAllGroupMembers(ctx);
    auto h = store->GetUserPermissionOverrides(ctx, user->ID);
    if (!c || !d || !f || !g || !h) die("bare reads failed");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(e);
  });
  double memo = tavmo::bench::BestSeconds(5, [&] {
    base::Context req = perm::WithMemo(ctx);
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(loader->Load(req, &*user));
  });
  std::printf("Load after an invalidation, %d accounts: ours %.2f ms, bare store reads %.2f ms, ours/ref time %.2f\n",
              kUsers, load * 1e3, bare * 1e3, load / bare);
  std::printf("memoised Load within one request: %.3f us\n", memo / 1000 * 1e6);

  (void)store->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
