#include "access/acl/acl.h"

#include <algorithm>
#include <mutex>

#include "access/linkscope/linkscope.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "kit/syspath/syspath.h"

namespace tavmo::acl {

namespace {

constexpr std::string_view kDraftsFolder = ".tavmo-drafts";

}  // namespace

Level NeededLevel(std::string_view key) {
  static const std::map<std::string, Level, std::less<>> kNeeds = {
      {"files.download", LevelViewer}, {"files.tag", LevelViewer},       {"files.create", LevelEditor},
      {"files.modify", LevelEditor},   {"files.rename", LevelEditor},    {"files.move", LevelEditor},
      {"files.delete", LevelEditor},   {"files.purge", LevelEditor},     {"files.encrypt", LevelEditor},
      {"share.links", LevelEditor},    {"share.upload_links", LevelEditor}, {"share.users", LevelOwner},
  };
  auto it = kNeeds.find(key);
  return it == kNeeds.end() ? LevelNone : it->second;
}

bool HeldBackByExtension(std::string_view key) {
  return key == "files.create" || key == "files.modify" || key == "files.rename" || key == "files.move";
}

namespace {

// prefix is an ancestor of path, or the path itself, or the whole storage.
bool aclCovers(std::string_view prefix, std::string_view path) {
  if (prefix.empty() || prefix == path) return true;
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

std::string_view aclTrimDotsSpaces(std::string_view s) { return base::TrimRight(s, ". "); }

// The names some file systems store for name: itself, without trailing dots
// and spaces, and the part before a stream colon.
std::vector<std::string> aclSavedForms(std::string_view name) {
  std::vector<std::string> forms{std::string(name)};
  std::string_view trimmed = aclTrimDotsSpaces(name);
  if (trimmed != name) forms.emplace_back(trimmed);
  size_t colon = name.find(':');
  if (colon != std::string_view::npos && colon > 0) forms.emplace_back(aclTrimDotsSpaces(name.substr(0, colon)));
  return forms;
}

Level aclMin(Level a, Level b) { return a < b ? a : b; }

}  // namespace

std::string String(Level l) {
  switch (l) {
    case LevelViewer: return "viewer";
    case LevelEditor: return "editor";
    case LevelOwner: return "owner";
    default: return "none";
  }
}

Level GrantLevel(std::string_view text) {
  if (text == "viewer") return LevelViewer;
  if (text == "editor") return LevelEditor;
  if (text == "owner") return LevelOwner;
  return LevelNone;
}

Level RoleCeiling(std::string_view role) {
  if (role == "admin" || role == "user") return LevelOwner;
  if (role == "viewer") return LevelViewer;
  return LevelNone;
}

Level RoleOpenLevel(std::string_view role) {
  if (role == "admin") return LevelOwner;
  if (role == "user") return LevelEditor;
  if (role == "viewer") return LevelViewer;
  return LevelNone;
}

std::string CleanRel(std::string_view path) {
  std::string cleaned = base::CleanPath("/" + std::string(path));
  return std::string(base::Trim(cleaned, "/"));
}

base::Result<std::vector<model::FileGrant>> UserGrants(const base::Context& ctx, db::AccessStore& store,
                                                       int64_t storage_id, const model::User& user) {
  std::vector<model::FileGrant> out = TRY(store.ListFileGrantsByStorageUser(ctx, storage_id, user.ID));
  std::vector<model::FileGrant> group_grants = TRY(store.ListGroupFileGrantsByStorageUser(ctx, storage_id, user.ID));
  std::map<int64_t, bool> counts;  // group id -> whether its grants count for user
  for (auto& g : group_grants) {
    auto it = counts.find(g.GroupID);
    if (it == counts.end()) {
      model::Group group = TRY(store.GetGroup(ctx, g.GroupID));
      bool counted = !group.ProviderID || (user.ProviderID && *user.ProviderID == *group.ProviderID);
      it = counts.emplace(g.GroupID, counted).first;
    }
    if (it->second) out.push_back(std::move(g));
  }
  return out;
}

struct Resolver::keptLocks {
  // Storages past this many make the whole table start over.
  static constexpr size_t kStorages = 1024;
  struct entry {
    int64_t counter = 0;
    std::shared_ptr<const std::vector<model::AppPluginLock>> rows;
  };
  std::mutex mu;
  std::map<int64_t, entry> byStorage;
};

Resolver::Resolver(std::shared_ptr<db::Store> store, std::shared_ptr<perm::Loader> perms)
    : store_(std::move(store)),
      perms_(std::move(perms)),
      changes_(std::dynamic_pointer_cast<db::ChangeWatch>(store_)),
      kept_(std::make_shared<keptLocks>()) {}

std::map<std::string, model::AppPluginLock> Resolver::readLocks(const base::Context& ctx, int64_t storage_id) const {
  std::map<std::string, model::AppPluginLock> out;
  // The counter is read before the rows: a lock changed in between moves
  // it past the one the rows are kept with, so they are read again.
  std::optional<int64_t> counter;
  if (changes_) {
    if (auto c = changes_->Changes(ctx)) counter = c->AppLocks;
  }
  std::shared_ptr<const std::vector<model::AppPluginLock>> rows;
  if (counter) {
    std::lock_guard lock(kept_->mu);
    if (auto it = kept_->byStorage.find(storage_id); it != kept_->byStorage.end() && it->second.counter == *counter)
      rows = it->second.rows;
  }
  if (!rows) {
    auto locks = store_->ListAppPluginLocks(ctx, storage_id);
    if (!locks) {
      base::DefaultLogger().Warn("acl: app plugin locks unavailable, continuing without them",
                                 {{"storage_id", storage_id}, {"err", locks.error()}});
      return out;
    }
    rows = std::make_shared<const std::vector<model::AppPluginLock>>(std::move(*locks));
    if (counter) {
      std::lock_guard lock(kept_->mu);
      if (kept_->byStorage.size() >= keptLocks::kStorages) kept_->byStorage.clear();
      kept_->byStorage[storage_id] = {*counter, rows};
    }
  }
  // A lock's end is judged now, whenever its row was read.
  base::Time now = base::Now();
  for (const auto& l : *rows) {
    if (!l.Live(now)) continue;
    out.insert_or_assign(CleanRel(l.Rel), l);
  }
  return out;
}

void Resolver::bindVaults(Set& s, const base::Context& ctx, int64_t storage_id) const {
  if (!vaults_) return;
  s.vaults_ = [finder = vaults_, ctx, storage_id](std::string_view path) {
    return finder->VaultRoot(ctx, storage_id, CleanRel(path));
  };
}

void Resolver::bindReach(Set& s, int64_t storage_id) const {
  if (!drivers_) return;
  // The driver is looked up once per set, on the first question that needs
  // it (a storage that cannot be opened is not dialled again and again); no
  // request's context is kept, as a set may outlive the request.
  struct found {
    std::once_flag once;
    storage::DriverPtr drv;
  };
  s.reach_ = [drivers = drivers_, storage_id, at = std::make_shared<found>()](std::string_view path) {
    std::call_once(at->once, [&] {
      if (auto d = drivers(storage_id)) at->drv = std::move(*d);
    });
    return linkscope::Of(base::Background(), at->drv.get(), path);
  };
}

base::Result<Set> Resolver::LoadSet(const base::Context& ctx, const model::User* user,
                                    const model::Storage* storage) const {
  if (!store_) return base::Fail("acl: no resolver");
  if (!perms_) return base::Fail("acl: no permission loader");
  Set s;
  if (user) {
    s.user_ = *user;
    s.ceiling_ = RoleCeiling(user->Role);
    std::shared_ptr<const perm::Result> r = TRY(perms_->Load(ctx, user));
    if (!r) return base::Fail("acl: no permission result");
    s.perms_ = std::move(r);
  }
  if (storage) {
    s.storage_ = *storage;
    s.locks_ = readLocks(ctx, storage->ID);
    bindVaults(s, ctx, storage->ID);
    bindReach(s, storage->ID);
  }
  if (user && user->Role != "admin" && storage && storage->RBACEnabled) {
    s.grants_ = TRY(UserGrants(ctx, *store_, storage->ID, *user));
  }
  return s;
}

std::optional<Set> Resolver::Locks(const base::Context& ctx, int64_t storage_id) const {
  if (!store_) return std::nullopt;
  Set s;
  s.locks_ = readLocks(ctx, storage_id);
  bindVaults(s, ctx, storage_id);
  return s;
}

base::Result<std::shared_ptr<const perm::Result>> Resolver::Perms(const base::Context& ctx,
                                                                  const model::User* user) const {
  if (!perms_) return std::shared_ptr<const perm::Result>();
  return perms_->Load(ctx, user);
}

base::Result<std::optional<perm::Result>> Resolver::PermsPreview(const base::Context& ctx, const model::User* user,
                                                                 const std::function<void(perm::Input&)>& edit) const {
  if (!perms_) return std::optional<perm::Result>();
  perm::Result r = TRY(perms_->Preview(ctx, user, edit));
  return std::optional<perm::Result>(std::move(r));
}

std::pair<std::string, bool> Resolver::VaultRoot(const base::Context& ctx, int64_t storage_id,
                                                 std::string_view path) const {
  if (!vaults_) return {"", false};
  return vaults_->VaultRoot(ctx, storage_id, CleanRel(path));
}

void Set::HoldTo(std::string_view folder) { heldTo_ = CleanRel(folder); }

Set::reached Set::reachOf(std::string_view path) const {
  reached out;
  bool judges = heldTo_ || (rbac() && user_ && user_->Role != "admin");
  if (!reach_ || !judges) return out;
  std::string p = CleanRel(path);
  auto got = reach_(p);
  if (!got) {
    out.refused = true;
    return out;
  }
  storage::Reach& r = *got;
  // Nothing opens through a link out of the storage: the driver answers it
  // as missing, as every door does.
  if (!r.Linked || r.Nowhere) return out;
  if (heldTo_) {
    base::Result<storage::Reach> top = storage::Reach{};
    if (!heldTo_->empty()) top = reach_(*heldTo_);
    if (!top || top->Nowhere || !linkscope::Inside(r, top->Content, p == *heldTo_)) {
      out.refused = true;
      return out;
    }
  }
  for (std::string* real : {&r.Entry, &r.Content}) {
    if (*real != p && std::find(out.also.begin(), out.also.end(), *real) == out.also.end()) {
      out.also.push_back(std::move(*real));
    }
  }
  return out;
}

Level Set::effectiveIgnoringLocksAt(std::string_view path) const {
  if (!answers()) return LevelNone;
  std::vector<std::string> segs = syspath::Segments(path);
  if (!segs.empty() && segs[0] == kDraftsFolder) {
    std::optional<int64_t> owner = syspath::DraftOwner(path);
    if (owner && *owner == user_->ID) return aclMin(ceiling_, LevelEditor);
    return LevelNone;
  }
  if (user_->Role == "admin") return LevelOwner;
  if (rbac()) {
    std::string p = CleanRel(path);
    Level best = LevelNone;
    for (const auto& g : grants_) {
      if (aclCovers(CleanRel(g.PathPrefix), p)) best = std::max(best, GrantLevel(g.Level));
    }
    return aclMin(best, ceiling_);
  }
  return aclMin(RoleOpenLevel(user_->Role), ceiling_);
}

Level Set::effectiveAt(std::string_view path) const {
  Level l = effectiveIgnoringLocksAt(path);
  if (l <= LevelViewer) return l;
  if (locks_.contains(CleanRel(path))) return LevelViewer;
  return l;
}

bool Set::canSeeAt(std::string_view path) const {
  if (!answers()) return false;
  if (user_->Role == "admin") return true;
  if (effectiveAt(path) > LevelNone) return true;
  if (!rbac()) return false;
  std::string p = CleanRel(path);
  if (p.empty()) return !grants_.empty();
  for (const auto& g : grants_) {
    std::string prefix = CleanRel(g.PathPrefix);
    if (prefix == p || (prefix.size() > p.size() && prefix.starts_with(p) && prefix[p.size()] == '/')) return true;
  }
  return false;
}

bool Set::allowsAt(std::string_view path, std::string_view key) const {
  if (!answers()) return false;
  return perms_->CanAt(storage_ ? storage_->ID : 0, CleanRel(path), key);
}

Level Set::leastReached(std::string_view path, Level (Set::*at)(std::string_view) const) const {
  Level l = (this->*at)(path);
  if (l == LevelNone) return l;
  reached r = reachOf(path);
  if (r.refused) return LevelNone;
  for (const auto& p : r.also) l = aclMin(l, (this->*at)(p));
  return l;
}

bool Set::holdsReached(std::string_view path, const std::function<bool(std::string_view)>& at) const {
  if (!at(path)) return false;
  reached r = reachOf(path);
  if (r.refused) return false;
  return std::all_of(r.also.begin(), r.also.end(), [&](const std::string& p) { return at(p); });
}

Level Set::EffectiveIgnoringLocks(std::string_view path) const {
  return leastReached(path, &Set::effectiveIgnoringLocksAt);
}

Level Set::Effective(std::string_view path) const { return leastReached(path, &Set::effectiveAt); }

bool Set::CanSee(std::string_view path) const {
  return holdsReached(path, [this](std::string_view p) { return canSeeAt(p); });
}

bool Set::StorageVisible() const {
  if (!answers()) return false;
  if (user_->Role == "admin") return true;
  if (!rbac()) return true;
  return !grants_.empty();
}

bool Set::Can(std::string_view path, std::string_view key) const {
  if (!answers()) return false;
  Level need = NeededLevel(key);
  if (HeldBackByExtension(key) && !BlockedExtension(path).empty()) return false;
  return holdsReached(path, [&](std::string_view p) {
    return (need == LevelNone || effectiveAt(p) >= need) && allowsAt(p, key);
  });
}

bool Set::AllowsAt(std::string_view path, std::string_view key) const {
  return holdsReached(path, [&](std::string_view p) { return allowsAt(p, key); });
}

perm::Source Set::WhyAt(std::string_view path, std::string_view key) const {
  if (!perms_) return {};
  return perms_->WhyAt(storage_ ? storage_->ID : 0, CleanRel(path), key);
}

bool Set::Allows(std::string_view key) const {
  if (!answers()) return false;
  return perms_->Can(key);
}

std::string Set::BlockedExtension(std::string_view path) const {
  if (!perms_ || perms_->Settings.BlockedExtensions.empty()) return "";
  std::string name = base::ToLower(base::PathBase("/" + CleanRel(path)));
  if (name == "/") return "";
  for (const std::string& form : aclSavedForms(name)) {
    for (const std::string& ext : perms_->Settings.BlockedExtensions) {
      std::string suffix = "." + ext;
      if (form.size() >= suffix.size() && form.ends_with(suffix)) return ext;
    }
  }
  return "";
}

std::optional<model::AppPluginLock> Set::Lock(std::string_view path) const {
  auto it = locks_.find(CleanRel(path));
  if (it == locks_.end()) return std::nullopt;
  return it->second;
}

std::optional<model::AppPluginLock> Set::LockWithin(std::string_view path) const {
  if (locks_.empty()) return std::nullopt;
  std::string p = CleanRel(path);
  if (auto it = locks_.find(p); it != locks_.end()) return it->second;
  if (p.empty()) return locks_.begin()->second;
  std::string below = p + "/";
  auto it = locks_.lower_bound(below);
  if (it != locks_.end() && it->first.starts_with(below)) return it->second;
  return std::nullopt;
}

std::pair<std::string, bool> Set::VaultRoot(std::string_view path) const {
  if (!vaults_) return {"", false};
  return vaults_(path);
}

std::optional<std::string> GateView::VaultRoot(std::string_view path) const {
  auto [root, found] = s_.VaultRoot(path);
  if (!found) return std::nullopt;
  return root;
}

std::shared_ptr<const writegate::Locks> GateLocks(Set s) {
  struct owned {
    Set set;
    GateView view;
    explicit owned(Set in) : set(std::move(in)), view(set) {}
  };
  auto o = std::make_shared<owned>(std::move(s));
  return std::shared_ptr<const writegate::Locks>(o, &o->view);
}

}  // namespace tavmo::acl
