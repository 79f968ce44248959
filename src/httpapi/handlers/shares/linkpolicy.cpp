#include "httpapi/handlers/shares/linkpolicy.h"

#include "catalogue/db/not_found.h"
#include "httpapi/handlers/kit/access.h"

#include <map>
#include <mutex>

#include "access/acl/acl.h"
#include "access/linkscope/linkscope.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/writepath/writepath.h"
#include "kit/pathkey/pathkey.h"
#include "kit/tenant/tenant.h"
#include "lib/crypto/random.h"
#include "files/doorperm/doorperm.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::shares {

base::Result<model::Share> linkAt(const base::Context& ctx, db::Store* store, std::string_view token,
                                  model::LinkDoor door) {
  if (store == nullptr) return base::Fail(db::ErrNotFound);
  model::Share link = TRY(store->GetShareByToken(ctx, base::ToLower(base::TrimSpace(token))));
  bool opens = (door == model::ShareDoor && !link.IsDrop()) || (door == model::DropDoor && link.IsDrop());
  if (!opens) return base::Fail(kErrLinkDoor);
  return link;
}

std::optional<model::User> ruledLinkCreator(const base::Context& ctx, acl::Resolver* access, db::Store* store,
                                            const model::Share* link) {
  if (access == nullptr || store == nullptr || link == nullptr || link->IsApp()) return std::nullopt;
  if (!link->CreatedBy || *link->CreatedBy <= 0) return std::nullopt;
  auto u = store->GetUser(ctx, *link->CreatedBy);
  if (!u) return std::nullopt;
  return *u;
}

linkTarget linkCreatorSet(const base::Context& ctx, acl::Resolver* access, db::Store* store,
                          const model::User& creator, int64_t node_id) {
  linkTarget t;
  auto n = store->GetNode(ctx, node_id);
  if (!n) return t;
  auto s = store->GetStorage(ctx, n->StorageID);
  if (!s) return t;
  t.node = *n;
  t.storage = *s;
  t.found = true;
  if (auto set = access->LoadSet(ctx, &creator, &t.storage)) t.set = std::make_shared<acl::Set>(std::move(*set));
  return t;
}

bool linkCreatorAllows(const base::Context& ctx, acl::Resolver* access, db::Store* store, const model::Share& link,
                       bool multi_tenant) {
  std::optional<model::User> creator = ruledLinkCreator(ctx, access, store, &link);
  if (!creator) return true;
  if (!kit::TicketMinter(ctx, store, multi_tenant, creator->ID, 0).failure.empty()) return false;
  linkTarget t = linkCreatorSet(ctx, access, store, *creator, link.NodeID);
  if (!t.found) return true;
  if (!t.set) return false;
  std::string rel = acl::CleanRel(t.node.Path);
  if (!t.set->Can(rel, link.IsDrop() ? "share.upload_links" : "share.links")) return false;
  if (link.IsDrop()) return true;
  return doorperm::CanRead(t.set.get(), rel);
}

std::pair<std::optional<model::User>, bool> linkCreator(const base::Context& ctx, db::Store* store,
                                                        const model::Share* link) {
  if (store == nullptr || link == nullptr) return {std::nullopt, false};
  if (!link->CreatedBy || *link->CreatedBy <= 0) return {std::nullopt, true};
  auto u = store->GetUser(ctx, *link->CreatedBy);
  if (!u || !u->Enabled) return {std::nullopt, false};
  return {*u, true};
}

namespace {

// The member rule: may the acting user (the creator) read a path of one
// storage through the link. Sets are cached per storage.
struct linkMemberRule {
  base::Context ctx;
  std::shared_ptr<acl::Resolver> access;
  std::shared_ptr<db::Store> store;
  model::User user;
  int64_t storage_id = 0;
  std::mutex mu;
  struct entry {
    std::optional<model::Storage> storage;
    std::shared_ptr<const acl::Set> set;
  };
  std::map<int64_t, entry> cache;

  bool allows(std::string_view path) {
    if (!access) return true;
    if (!tenant::CanAccessStorage(tenant::FromContext(ctx), storage_id)) return false;
    entry e;
    {
      std::lock_guard lk(mu);
      auto it = cache.find(storage_id);
      if (it == cache.end()) {
        auto st = store->GetStorage(ctx, storage_id);
        if (st) {
          e.storage = *st;
          if (auto set = access->LoadSet(ctx, &user, &*st)) e.set = std::make_shared<acl::Set>(std::move(*set));
        }
        it = cache.emplace(storage_id, std::move(e)).first;
      }
      e = it->second;
    }
    if (!e.storage || !e.set) return false;
    std::string rel = acl::CleanRel(path);
    if (auto root = fm::CallerRoot(ctx); root && !root->Within(e.storage->Name, rel)) return false;
    return doorperm::CanRead(e.set.get(), rel);
  }
};

}  // namespace

MemberFilter LinkMembers(const base::Context& ctx, std::shared_ptr<acl::Resolver> access,
                         std::shared_ptr<db::Store> store, const model::Share& link, int64_t storage_id) {
  std::optional<model::User> creator = ruledLinkCreator(ctx, access.get(), store.get(), &link);
  if (!creator) return nullptr;
  auto rule = std::make_shared<linkMemberRule>();
  rule->ctx = auth::WithUser(ctx, *creator);
  rule->access = std::move(access);
  rule->store = std::move(store);
  rule->user = *creator;
  rule->storage_id = storage_id;
  return [rule](std::string_view path) { return rule->allows(path); };
}

MemberFilter InsideFolder(MemberFilter keep, storage::DriverPtr drv, std::string folder) {
  return [keep = std::move(keep), drv = std::move(drv), folder = std::move(folder)](std::string_view path) {
    return linkscope::Within(base::Background(), drv.get(), folder, path) && (!keep || keep(path));
  };
}

bool InSharedFolder(const base::Context& ctx, storage::Driver& drv, std::string_view folder, std::string_view path) {
  return linkscope::Within(ctx, &drv, folder, path);
}

bool appLinkCopiesServed(const base::Context& ctx, acl::Resolver* access, db::Store* store, const model::Share& link) {
  if (access == nullptr || store == nullptr || !link.IsApp() || !link.CreatedBy || *link.CreatedBy <= 0) return true;
  auto creator = store->GetUser(ctx, *link.CreatedBy);
  if (!creator) return true;
  linkTarget t = linkCreatorSet(ctx, access, store, *creator, link.NodeID);
  if (!t.found) return true;
  return t.set && doorperm::CanRead(t.set.get(), acl::CleanRel(t.node.Path));
}

std::string linkCreatorBlocksName(const base::Context& ctx, acl::Resolver* access, db::Store* store,
                                  const model::Share& link, const model::Storage* storage, std::string_view name) {
  if (access == nullptr || store == nullptr || storage == nullptr || !link.CreatedBy || *link.CreatedBy <= 0) return "";
  auto creator = store->GetUser(ctx, *link.CreatedBy);
  if (!creator) return "";
  auto set = access->LoadSet(ctx, &*creator, storage);
  if (!set) return "";
  return set->BlockedExtension(name);
}

namespace {

template <class R>
model::PermRuleSettings linkSettingsOf(const base::Context& ctx, R* access) {
  if (access == nullptr) return {};
  auto p = access->Perms(ctx, auth::UserFrom(ctx));
  if (!p || !*p) return {};
  return (*p)->Settings;
}

}  // namespace

model::PermRuleSettings LinkSettings(const base::Context& ctx, acl::Resolver* access) {
  return linkSettingsOf(ctx, access);
}
model::PermRuleSettings LinkSettings(const base::Context& ctx, kit::ACLResolver* access) {
  return linkSettingsOf(ctx, access);
}

std::string ApplyLinkPolicy(share::CreateOpts& o, const model::PermRuleSettings& s, base::Time now) {
  if (s.ShareLinkMaxDays) {
    base::Time limit = now + std::chrono::hours(24) * *s.ShareLinkMaxDays;
    if (!o.ExpiresAt || *o.ExpiresAt > limit) o.ExpiresAt = limit;
  }
  if (s.ShareLinkPasswordRequired && o.PIN.empty()) {
    o.PIN = RandomPIN(8);
    return o.PIN;
  }
  return "";
}

namespace {

int linkCeilingOf(const base::Context& ctx, const std::shared_ptr<db::Store>& store, const model::PermRuleSettings& s) {
  int inst = store ? share::Service(store).MaxTTLDays(ctx) : 0;
  if (s.ShareLinkMaxDays && *s.ShareLinkMaxDays > 0 && (inst < 1 || *s.ShareLinkMaxDays < inst))
    return static_cast<int>(*s.ShareLinkMaxDays);
  return inst;
}

}  // namespace

int LinkCeilingDays(const base::Context& ctx, std::shared_ptr<db::Store> store, acl::Resolver* access) {
  return linkCeilingOf(ctx, store, LinkSettings(ctx, access));
}

int LinkCeilingDays(const base::Context& ctx, std::shared_ptr<db::Store> store, kit::ACLResolver* access) {
  return linkCeilingOf(ctx, store, LinkSettings(ctx, access));
}

std::string RandomPIN(int n) {
  auto bytes = crypto::RandomBytes(static_cast<size_t>(n));
  if (!bytes) {
    // The random source failing leaves no PIN rather than a guessable one.
    base::DefaultLogger().Error("share: no random bytes for a PIN", {{"err", bytes.error()}});
    return "";
  }
  std::string out;
  for (unsigned char b : *bytes) out.push_back(static_cast<char>('0' + b % 10));
  return out;
}

int64_t CatalogedFileSize(const base::Context& ctx, db::Store* store, int64_t storage_id, std::string_view path) {
  if (store == nullptr) return 0;
  std::string p = writepath::NormalizePath(path);
  auto n = store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, p));
  if (!n || n->Type != "file") return 0;
  return n->Size;
}

}  // namespace tavmo::handlers::shares
