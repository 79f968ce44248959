// Test doubles of the handler kit's tests: an access set whose answers a
// test sets, and a resolver that resolves each account's permission input
// with the real permission rules.
//
// Each test builds its own and changes it only before the handler under
// test runs; the doubles do no locking of their own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "access/perm/resolve.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/access.h"

namespace tavmo::handlers::kit::test {

// One level everywhere; keys in refused are refused by the permission
// layer with the source why; blocked is the blocked file type of every path.
class KitSet final : public AccessSet {
 public:
  std::optional<model::User> user;
  int level = 0;
  std::set<std::string> refused;
  perm::Source why;
  std::string blocked;
  std::map<std::string, model::AppPluginLock> locks;
  std::map<std::string, std::string> vaults;  // root -> root

  const model::User* User() const override { return user ? &*user : nullptr; }
  bool HasGrants() const override { return false; }
  int Effective(std::string_view path) const override {
    int l = EffectiveIgnoringLocks(path);
    return l > kLevelViewer && LockWithin(path) ? kLevelViewer : l;
  }
  int EffectiveIgnoringLocks(std::string_view) const override { return user ? level : kLevelNone; }
  bool CanSee(std::string_view path) const override { return Effective(path) > kLevelNone; }
  bool Can(std::string_view path, std::string_view key) const override {
    if (!user || Effective(path) < NeededLevel(key)) return false;
    if (heldBackByExtension(key) && !blocked.empty()) return false;
    return AllowsAt(path, key);
  }
  bool AllowsAt(std::string_view, std::string_view key) const override {
    return user && !refused.contains(std::string(key));
  }
  perm::Source WhyAt(std::string_view, std::string_view) const override { return why; }
  std::string BlockedExtension(std::string_view) const override { return blocked; }
  const perm::Result* Perms() const override { return nullptr; }
  std::optional<model::AppPluginLock> Lock(std::string_view path) const override {
    auto it = locks.find(CleanRel(path));
    if (it == locks.end()) return std::nullopt;
    return it->second;
  }
  std::optional<model::AppPluginLock> LockWithin(std::string_view path) const override {
    std::string p = CleanRel(path);
    for (const auto& [k, v] : locks)
      if (p.empty() || k == p || k.starts_with(p + "/")) return v;
    return std::nullopt;
  }
  bool HasLocks() const override { return !locks.empty(); }
  std::optional<std::string> VaultRoot(std::string_view path) const override {
    std::string p = CleanRel(path);
    for (const auto& [root, _] : vaults)
      if (p == root || p.starts_with(root + "/")) return root;
    return std::nullopt;
  }
};

// Accounts by id with their permission input; sets are copies of set with
// the caller filled in.
class KitACL final : public ACLResolver {
 public:
  std::map<int64_t, perm::Input> inputs;
  KitSet set;
  std::optional<KitSet> lockView;
  bool fail = false;
  bool answers = true;  // false: no permission layer

  base::Result<SetPtr> LoadSet(const base::Context&, const model::User* user, const model::Storage&) override {
    if (fail) return base::Fail(base::Error("acl: store down"));
    auto s = std::make_shared<KitSet>(set);
    if (user != nullptr) s->user = *user;
    return SetPtr(s);
  }
  base::Result<std::optional<perm::Result>> Perms(const base::Context& ctx, const model::User* user) override {
    return PermsPreview(ctx, user, nullptr);
  }
  base::Result<std::optional<perm::Result>> PermsPreview(const base::Context&, const model::User* user,
                                                         const std::function<void(perm::Input&)>& edit) override {
    if (fail) return base::Fail(base::Error("acl: store down"));
    if (!answers) return std::optional<perm::Result>();
    perm::Input in;
    if (user != nullptr) {
      if (auto it = inputs.find(user->ID); it != inputs.end()) in = it->second;
      in.UserID = user->ID;
      if (in.Role.empty()) in.Role = user->Role;
    }
    if (edit) edit(in);
    return std::optional<perm::Result>(perm::Resolve(in));
  }
  SetPtr Locks(const base::Context&, int64_t) override {
    if (!lockView) return nullptr;
    return std::make_shared<KitSet>(*lockView);
  }
};

// An enabled custom role holding perms, with a Turkish name of its own.
inline model::PermissionRule KitRule(int64_t id, std::string name, std::vector<std::string> perms) {
  model::PermissionRule r;
  r.ID = id;
  r.Names = {{"tr", name + " (tr)"}};
  r.Name = std::move(name);
  r.Enabled = true;
  r.Permissions = std::move(perms);
  return r;
}

inline model::User KitUser(int64_t id, std::string role, std::string locale = "") {
  model::User u;
  u.ID = id;
  u.Role = std::move(role);
  u.Locale = std::move(locale);
  u.Enabled = true;
  return u;
}

// A request carrying the account (none for anonymous) and extra headers.
inline http::Request KitRequest(const std::optional<model::User>& user,
                                std::initializer_list<std::pair<std::string, std::string>> headers = {},
                                std::string target = "/x") {
  http::Request r = http::NewRequest("GET", target);
  for (const auto& [k, v] : headers) r.header.Set(k, v);
  if (user) r.SetContext(auth::WithUser(r.Context(), *user));
  return r;
}

// The answer of fn over r, and whether fn let the request go on.
template <class F>
std::pair<http::ResponseRecorder, bool> KitServe(http::Request& r, F fn) {
  bool went = false;
  auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& rq) { went = fn(w, rq); }, r);
  return {rec, went};
}

// The answer's body as JSON (discarded when it is none). J is a parameter so
// that this header only declares the library: the tests include it.
template <class J = nlohmann::json>
J KitBody(const http::ResponseRecorder& rec) {
  return J::parse(rec.body, nullptr, false);
}

}  // namespace tavmo::handlers::kit::test
