// Test doubles and a fixture shared by this package's tests: a catalogue
// with storages and rows, a Manager over it, and an access resolver whose
// answers each test sets.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "signin/auth/user.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/fm/manager_access.h"
#include "access/perm/catalogue.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::handlers::fm::test {

// A set with one level everywhere on its storage.
class FlatSet final : public kit::AccessSet {
 public:
  std::optional<model::User> user;
  int level = 0;
  bool grants = false;
  std::map<std::string, model::AppPluginLock> locks;
  std::map<std::string, std::string> vaults;
  std::set<std::string> denied;  // permission keys refused

  const model::User* User() const override { return user ? &*user : nullptr; }
  bool HasGrants() const override { return grants; }
  int Effective(std::string_view path) const override {
    int l = EffectiveIgnoringLocks(path);
    return l > 1 && locks.contains(kit::CleanRel(path)) ? 1 : l;
  }
  int EffectiveIgnoringLocks(std::string_view) const override { return user ? level : 0; }
  bool CanSee(std::string_view path) const override { return user && (user->Role == "admin" || Effective(path) > 0); }
  bool Can(std::string_view path, std::string_view key) const override {
    return user && Effective(path) > 0 && !denied.contains(std::string(key));
  }
  bool AllowsAt(std::string_view, std::string_view key) const override {
    return user && !denied.contains(std::string(key));
  }
  perm::Source WhyAt(std::string_view, std::string_view) const override { return {}; }
  std::string BlockedExtension(std::string_view) const override { return {}; }
  const perm::Result* Perms() const override { return nullptr; }
  std::optional<model::AppPluginLock> Lock(std::string_view path) const override {
    auto it = locks.find(kit::CleanRel(path));
    if (it == locks.end()) return std::nullopt;
    return it->second;
  }
  bool HasLocks() const override { return !locks.empty(); }
  std::optional<std::string> VaultRoot(std::string_view path) const override {
    for (const auto& [root, _] : vaults) {
      std::string p = kit::CleanRel(path);
      if (p == root || p.starts_with(root + "/")) return root;
    }
    return std::nullopt;
  }
};

// Per storage name: the level a signed-in caller gets and whether it
// holds a grant. Unknown storages give level 0.
class TableACL final : public kit::ACLResolver {
 public:
  std::map<std::string, std::pair<int, bool>> levels;
  std::set<std::string> denied;
  bool fail = false;
  int loads = 0;

  base::Result<kit::SetPtr> LoadSet(const base::Context&, const model::User* user, const model::Storage& st) override {
    ++loads;
    if (fail) return base::Fail(base::Error("acl: store down"));
    auto s = std::make_shared<FlatSet>();
    if (user != nullptr) s->user = *user;
    auto it = levels.find(st.Name);
    if (it != levels.end()) std::tie(s->level, s->grants) = it->second;
    s->denied = denied;
    return kit::SetPtr(s);
  }
  // Every catalogue key but the denied ones.
  base::Result<std::optional<perm::Result>> Perms(const base::Context&, const model::User*) override {
    perm::Result r;
    r.Allowed = perm::allSet();
    for (const auto& k : denied) r.Allowed = r.Allowed.Without(k);
    return std::optional<perm::Result>(std::move(r));
  }
  base::Result<std::optional<perm::Result>> PermsPreview(const base::Context& ctx, const model::User* u,
                                                         const std::function<void(perm::Input&)>&) override {
    return Perms(ctx, u);
  }
  // App locks by storage-relative path, on every storage.
  std::map<std::string, model::AppPluginLock> locks;
  kit::SetPtr Locks(const base::Context&, int64_t) override {
    if (locks.empty()) return nullptr;
    auto s = std::make_shared<FlatSet>();
    s->locks = locks;
    return s;
  }
};

class ManagerTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    m = std::make_shared<Manager>();
    m->Store = store;
  }

  model::User Caller(int64_t id = 7, std::string role = "user") {
    model::User u;
    u.ID = id;
    u.Role = std::move(role);
    u.Username = "user" + std::to_string(id);
    return u;
  }

  // Serves a GET through fn with an optional signed-in caller.
  http::ResponseRecorder Get(void (Manager::*fn)(http::ResponseWriter&, http::Request&), const std::string& target,
                             const std::optional<model::User>& user = std::nullopt,
                             std::function<base::Context(base::Context)> decorate = {}) {
    auto r = http::NewRequest("GET", target);
    base::Context c = r.Context();
    if (user) c = auth::WithUser(c, *user);
    if (decorate) c = decorate(c);
    r.SetContext(c);
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { ((*m).*fn)(w, rq); }, r);
  }

  // The answer's JSON (a template so that only the tests reading one parse
  // the library).
  template <class J = nlohmann::json>
  static J Body(const http::ResponseRecorder& rec) {
    return J::parse(rec.body);
  }

  std::shared_ptr<Manager> m;
};

}  // namespace tavmo::handlers::fm::test
