#include "access/perm/loader.h"

#include <atomic>

#include "base/noblock.h"
#include "lib/http/request.h"
#include "access/perm/apps.h"
#include "access/perm/rolelists.h"
#include "catalogue/db/store.h"

namespace tavmo::perm {
namespace {

std::atomic<uint64_t> gGeneration{0};

struct hookSlot {
  std::mutex mu;
  std::shared_ptr<const InvalidateHook> hook;
};
hookSlot& hooks() {
  static hookSlot* s = new hookSlot();
  return *s;
}

bool cancelled(const base::Error& e) { return base::Is(e, base::kErrCanceled) || base::Is(e, base::kErrDeadlineExceeded); }

}  // namespace

std::shared_ptr<const Result> Loader::finish(Result r, uint64_t gen) {
  r.gen_ = gen;
  return std::make_shared<const Result>(std::move(r));
}

uint64_t Generation() { return gGeneration.load(std::memory_order_acquire); }

void SetInvalidateHook(InvalidateHook hook) {
  auto& s = hooks();
  std::lock_guard lk(s.mu);
  s.hook = hook ? std::make_shared<const InvalidateHook>(std::move(hook)) : nullptr;
}

void InvalidateFor(const base::Context& ctx, const std::vector<int64_t>& ids) {
  gGeneration.fetch_add(1, std::memory_order_acq_rel);
  std::shared_ptr<const InvalidateHook> h;
  {
    auto& s = hooks();
    std::lock_guard lk(s.mu);
    h = s.hook;
  }
  if (h) (*h)(ctx, ids);
}

void Invalidate() { InvalidateFor(base::Background(), {}); }

struct Loader::flight {
  uint64_t gen = 0;
  bool done = false;
  std::shared_ptr<const installSnapshot> snap;
  std::optional<base::Error> err;
};

Loader::Loader(std::shared_ptr<db::Store> store, Clock clock) : store_(std::move(store)), clock_(std::move(clock)) {}

std::shared_ptr<Loader> NewLoader(std::shared_ptr<db::Store> store) { return std::make_shared<Loader>(std::move(store)); }

base::Result<std::map<int64_t, std::vector<model::Group>>> loadUserGroups(const base::Context& ctx, db::AccessStore& store) {
  auto groups = store.ListGroups(ctx);
  if (!groups) return base::Fail(base::Wrap(groups.error(), "perm: groups"));
  std::map<int64_t, const model::Group*> byID;
  for (const auto& g : *groups) byID.emplace(g.ID, &g);
  auto members = store.ListAllGroupMembers(ctx);
  if (!members) return base::Fail(base::Wrap(members.error(), "perm: group members"));
  std::map<int64_t, std::vector<model::Group>> out;
  for (const auto& m : *members) {
    auto it = byID.find(m.GroupID);
    if (it != byID.end()) out[m.UserID].push_back(*it->second);
  }
  return out;
}

base::Result<std::shared_ptr<const installSnapshot>> Loader::loadSnapshot(const base::Context& ctx, uint64_t gen) {
  auto s = std::make_shared<installSnapshot>();
  s->defaults = TRY(LoadDefaults(ctx, *store_));
  s->viewer = TRY(LoadRoleBase(ctx, *store_, "viewer"));
  auto rules = store_->ListPermissionRules(ctx);
  if (!rules) return base::Fail(base::Wrap(rules.error(), "perm: rules"));
  s->rules = std::move(*rules);
  auto members = store_->ListUserCustomRoles(ctx);
  if (!members) return base::Fail(base::Wrap(members.error(), "perm: custom roles"));
  s->members = std::move(*members);
  s->apps = TRY(LoadAppDecisions(ctx, *store_));
  s->groups = TRY(loadUserGroups(ctx, *store_));
  static std::atomic<uint64_t> serials{0};
  s->gen = gen;
  s->at = clock_();
  s->serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::shared_ptr<const installSnapshot>(std::move(s));
}

// One reload at a time: a caller that finds the snapshot stale either starts
// the reload or waits for the one in flight and shares its answer. A reload
// that began before the caller's generation cannot answer it, so the caller
// waits for it to end and looks again.
base::Result<std::shared_ptr<const installSnapshot>> Loader::snapshot(const base::Context& ctx) {
  for (;;) {
    uint64_t gen = Generation();
    std::unique_lock lk(mu_);
    if (snap_ && snap_->gen >= gen && clock_() - snap_->at < kSnapshotLife) return snap_;
    // Waiting for a load, or leading one, waits for the catalogue.
    base::AboutToBlock();
    if (flight_) {
      auto f = flight_;
      while (!f->done) {
        if (ctx.Done()) return base::Fail(ctx.Err().error());
        cv_.wait_for(lk, std::chrono::milliseconds(50));
      }
      if (f->gen >= gen) {
        if (f->snap) return f->snap;
        // Another caller's cancellation is not this caller's failure.
        if (!cancelled(*f->err) || ctx.Done()) return base::Fail(*f->err);
      }
      continue;
    }
    auto f = std::make_shared<flight>();
    f->gen = gen;
    flight_ = f;
    lk.unlock();
    auto loaded = loadSnapshot(ctx, gen);
    lk.lock();
    f->done = true;
    if (loaded) {
      f->snap = *loaded;
      snap_ = *loaded;
    } else {
      f->err = loaded.error();
    }
    flight_.reset();
    cv_.notify_all();
    if (!loaded) return base::Fail(loaded.error());
    return f->snap;
  }
}

base::Result<std::shared_ptr<const Result>> Loader::Load(const base::Context& ctx, const model::User* account) {
  if (account == nullptr) return finish(Resolve(Input{}), 0);
  if (account->Role == "admin") {
    // The role alone decides an administrator's result (every key, from
    // the role): one result serves them all, and the role is read with the
    // account on every request.
    static const std::shared_ptr<const Result> kAdministrator = [] {
      Input in;
      in.Role = "admin";
      return finish(Resolve(in), 0);
    }();
    return kAdministrator;
  }
  std::shared_ptr<memo> m;
  if (const auto* p = base::Value(ctx, memoKey)) m = *p;
  std::unique_lock<std::mutex> held;
  if (m) {
    held = std::unique_lock(m->mu);
    auto it = m->table.find(account->ID);
    if (it != m->table.end() && it->second->role() == account->Role && it->second->gen() == Generation())
      return it->second;
  }
  auto snap = TRY(snapshot(ctx));
  // The overrides read with the account are used where they are.
  std::shared_ptr<const std::map<std::string, std::string>> known_map;
  if (const auto* known = base::Value(ctx, knownOverridesKey); known && known->UserID == account->ID)
    known_map = known->Overrides;
  std::map<std::string, std::string> read_map;
  if (!known_map) {
    auto read = store_->GetUserPermissionOverrides(ctx, account->ID);
    if (!read) return base::Fail(base::Wrap(read.error(), "perm: overrides"));
    read_map = std::move(*read);
  }
  const std::map<std::string, std::string>& overrides = known_map ? *known_map : read_map;
  {
    std::lock_guard lk(resolved_mu_);
    auto it = resolved_.find(account->ID);
    if (it != resolved_.end() && it->second.serial == snap->serial && it->second.role == account->Role &&
        it->second.provider == account->ProviderID && it->second.overrides == overrides) {
      if (m) m->table[account->ID] = it->second.result;
      return it->second.result;
    }
  }

  Input in;
  in.UserID = account->ID;
  in.Role = account->Role;
  in.ProviderID = account->ProviderID;
  int64_t own = 0;
  if (auto it = snap->members.find(account->ID); it != snap->members.end()) own = it->second;
  static const std::vector<model::Group> kNoGroups;
  auto g = snap->groups.find(account->ID);
  const auto& groups = g == snap->groups.end() ? kNoGroups : g->second;
  auto eff = EffectiveRole(own, groups, snap->rules, account->ProviderID);
  in.CustomRoleID = eff.RoleID;
  if (eff.Group) in.ViaGroup = GroupRef{eff.Group->ID, eff.Group->Name};
  if (auto it = snap->apps.find(account->Role); it != snap->apps.end()) in.AppDecisions = it->second;
  in.Defaults = snap->defaults;
  in.ViewerBase = snap->viewer;
  in.Rules = snap->rules;
  in.Overrides = overrides;

  // The result belongs to the generation its snapshot was loaded at.
  auto r = finish(Resolve(in), snap->gen);
  if (m) m->table[account->ID] = r;
  {
    std::lock_guard lk(resolved_mu_);
    if (resolved_.size() >= kResolvedMax && !resolved_.contains(account->ID)) resolved_.clear();
    resolved_[account->ID] = resolved{snap->serial, account->Role, account->ProviderID, overrides, r};
  }
  return r;
}

base::Result<Result> Loader::Preview(const base::Context& ctx, const model::User* account,
                                     const std::function<void(Input&)>& edit) {
  Input in;
  if (account != nullptr) {
    in.UserID = account->ID;
    in.Role = account->Role;
    in.ProviderID = account->ProviderID;
  }
  auto snap = TRY(snapshot(ctx));
  in.Defaults = snap->defaults;
  in.ViewerBase = snap->viewer;
  in.Rules = snap->rules;
  if (in.UserID != 0) {
    if (auto it = snap->members.find(in.UserID); it != snap->members.end()) in.CustomRoleID = it->second;
    if (auto it = snap->groups.find(in.UserID); it != snap->groups.end()) in.Groups = it->second;
    auto overrides = store_->GetUserPermissionOverrides(ctx, in.UserID);
    if (!overrides) return base::Fail(base::Wrap(overrides.error(), "perm: overrides"));
    in.Overrides = std::move(*overrides);
  }
  if (edit) edit(in);
  if (in.UserID != 0) {
    auto eff = EffectiveRole(in.CustomRoleID, in.Groups, in.Rules, in.ProviderID);
    in.CustomRoleID = eff.RoleID;
    in.ViaGroup.reset();
    if (eff.Group) {
      in.ViaGroup = GroupRef{eff.Group->ID, eff.Group->Name};
      if (in.Role != "admin") {
        for (const auto& rule : in.Rules)
          if (rule.ID == eff.RoleID) in.Role = LevelUnderGroups(in.Role, &rule, "");
      }
    }
  }
  if (in.AppDecisions.empty())
    if (auto it = snap->apps.find(in.Role); it != snap->apps.end()) in.AppDecisions = it->second;
  return Resolve(in);
}

base::Context WithMemo(const base::Context& ctx) { return base::WithValue(ctx, memoKey, std::make_shared<memo>()); }

base::Context WithOverrides(const base::Context& ctx, int64_t user_id, std::map<std::string, std::string> overrides) {
  return WithOverrides(ctx, user_id, std::make_shared<const std::map<std::string, std::string>>(std::move(overrides)));
}

base::Context WithOverrides(const base::Context& ctx, int64_t user_id,
                            std::shared_ptr<const std::map<std::string, std::string>> overrides) {
  if (!overrides) return ctx;
  return base::WithValue(ctx, knownOverridesKey, knownOverrides{user_id, std::move(overrides)});
}

http::Handler Middleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    r.SetContext(WithMemo(r.Context()));
    next(w, r);
  };
}

}  // namespace tavmo::perm
