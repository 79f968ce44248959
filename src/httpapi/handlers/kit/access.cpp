#include "httpapi/handlers/kit/access.h"

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::kit {

namespace {

class accessSetView final : public AccessSet {
 public:
  explicit accessSetView(acl::Set s) : s_(std::move(s)) {}
  const model::User* User() const override { return s_.User(); }
  bool HasGrants() const override { return !s_.Grants().empty(); }
  int Effective(std::string_view path) const override { return s_.Effective(path); }
  int EffectiveIgnoringLocks(std::string_view path) const override { return s_.EffectiveIgnoringLocks(path); }
  bool CanSee(std::string_view path) const override { return s_.CanSee(path); }
  bool Can(std::string_view path, std::string_view key) const override { return s_.Can(path, key); }
  bool AllowsAt(std::string_view path, std::string_view key) const override { return s_.AllowsAt(path, key); }
  perm::Source WhyAt(std::string_view path, std::string_view key) const override { return s_.WhyAt(path, key); }
  std::string BlockedExtension(std::string_view path) const override { return s_.BlockedExtension(path); }
  const perm::Result* Perms() const override { return s_.Perms(); }
  std::optional<model::AppPluginLock> Lock(std::string_view path) const override { return s_.Lock(path); }
  std::optional<model::AppPluginLock> LockWithin(std::string_view path) const override { return s_.LockWithin(path); }
  bool HasLocks() const override { return s_.LockWithin("").has_value(); }
  std::optional<std::string> VaultRoot(std::string_view path) const override {
    auto [root, found] = s_.VaultRoot(path);
    if (!found) return std::nullopt;
    return root;
  }
  const acl::Set* ACLSet() const override { return &s_; }

 private:
  acl::Set s_;
};

class accessResolverView final : public ACLResolver {
 public:
  explicit accessResolverView(std::shared_ptr<acl::Resolver> r) : r_(std::move(r)) {}
  base::Result<SetPtr> LoadSet(const base::Context& ctx, const model::User* user,
                               const model::Storage& storage) override {
    auto s = r_->LoadSet(ctx, user, &storage);
    if (!s) return base::Fail(s.error());
    // A request confined to a folder reaches nothing outside it through a
    // link either.
    if (auto root = confine::CallerRoot(ctx); root && !root->Nothing && !root->Rel.empty() &&
                                              root->Adapter == storage.Name) {
      s->HoldTo(root->Rel);
    }
    return SetPtr(std::make_shared<accessSetView>(std::move(*s)));
  }
  base::Result<std::optional<perm::Result>> Perms(const base::Context& ctx, const model::User* user) override {
    auto p = r_->Perms(ctx, user);
    if (!p) return base::Fail(p.error());
    // No result means no loader could answer: refused, never "all allowed".
    if (!*p) return base::Fail("acl: no permission result");
    return std::optional<perm::Result>(**p);
  }
  base::Result<std::optional<perm::Result>> PermsPreview(const base::Context& ctx, const model::User* user,
                                                         const std::function<void(perm::Input&)>& edit) override {
    return r_->PermsPreview(ctx, user, edit);
  }
  SetPtr Locks(const base::Context& ctx, int64_t storage_id) override {
    auto s = r_->Locks(ctx, storage_id);
    if (!s) return nullptr;
    return std::make_shared<accessSetView>(std::move(*s));
  }

 private:
  std::shared_ptr<acl::Resolver> r_;
};

}  // namespace

std::string RightsName(int level) {
  switch (level) {
    case kLevelViewer: return "viewer";
    case kLevelEditor: return "editor";
    case kLevelOwner: return "owner";
    default: return "none";
  }
}

int NeededLevel(std::string_view key) { return acl::NeededLevel(key); }

bool heldBackByExtension(std::string_view key) { return acl::HeldBackByExtension(key); }

std::string CleanRel(std::string_view path) {
  std::string c = base::CleanPath("/" + std::string(path));
  std::string out(base::Trim(c, "/"));
  return out == "." ? std::string() : out;
}

std::shared_ptr<ACLResolver> NewACLOver(std::shared_ptr<acl::Resolver> resolver) {
  return std::make_shared<accessResolverView>(std::move(resolver));
}

std::shared_ptr<ACLResolver> NewACL(std::shared_ptr<db::Store> store) {
  auto loader = std::make_shared<perm::Loader>(store);
  return NewACLOver(std::make_shared<acl::Resolver>(store, loader));
}

}  // namespace tavmo::handlers::kit
