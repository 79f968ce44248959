// The access-set and confinement packages behind the file manager's
// ACLResolver and confinement hooks.
#include "access/acl/acl.h"
#include "signin/confine/confine.h"
#include "web/handlers/fm/manager.h"
#include "access/perm/loader.h"

namespace tavmo::handlers {

namespace {

class aclSetView final : public AccessSet {
 public:
  explicit aclSetView(acl::Set s) : s_(std::move(s)) {}
  const model::User* User() const override { return s_.User(); }
  bool HasGrants() const override { return !s_.Grants().empty(); }
  int Effective(std::string_view path) const override { return s_.Effective(path); }
  int EffectiveIgnoringLocks(std::string_view path) const override { return s_.EffectiveIgnoringLocks(path); }
  bool CanSee(std::string_view path) const override { return s_.CanSee(path); }
  bool Can(std::string_view path, std::string_view key) const override { return s_.Can(path, key); }
  std::optional<model::AppPluginLock> Lock(std::string_view path) const override { return s_.Lock(path); }
  std::optional<model::AppPluginLock> LockWithin(std::string_view path) const override { return s_.LockWithin(path); }
  bool HasLocks() const override { return s_.LockWithin("").has_value(); }
  std::optional<std::string> VaultRoot(std::string_view path) const override {
    auto [root, found] = s_.VaultRoot(path);
    if (!found) return std::nullopt;
    return root;
  }

 private:
  acl::Set s_;
};

class aclResolverView final : public ACLResolver {
 public:
  explicit aclResolverView(std::shared_ptr<acl::Resolver> r) : r_(std::move(r)) {}
  base::Result<SetPtr> LoadSet(const base::Context& ctx, const model::User* user,
                               const model::Storage& storage) override {
    auto s = r_->LoadSet(ctx, user, &storage);
    if (!s) return base::Fail(s.error());
    return SetPtr(std::make_shared<aclSetView>(std::move(*s)));
  }
  base::Result<std::optional<perm::Result>> Perms(const base::Context& ctx, const model::User* user) override {
    auto p = r_->Perms(ctx, user);
    if (!p) return base::Fail(p.error());
    // No result means no loader could answer: refused, never "all allowed".
    if (!*p) return base::Fail("acl: no permission result");
    return std::optional<perm::Result>(**p);
  }

 private:
  std::shared_ptr<acl::Resolver> r_;
};

}  // namespace

std::shared_ptr<ACLResolver> NewACLOver(std::shared_ptr<acl::Resolver> resolver) {
  return std::make_shared<aclResolverView>(std::move(resolver));
}

std::shared_ptr<ACLResolver> NewACL(std::shared_ptr<db::Store> store) {
  auto loader = std::make_shared<perm::Loader>(store);
  return NewACLOver(std::make_shared<acl::Resolver>(store, loader));
}

std::optional<ConfineRoot> confineRootOf(const base::Context& ctx) {
  auto root = confine::CallerRoot(ctx);
  if (!root) return std::nullopt;
  return ConfineRoot{root->Adapter, root->Rel, root->Nothing};
}

base::Result<std::string> confineBodyFor(const ConfineRoot& root, std::string_view body) {
  if (body.size() > confine::kMaxBody) return base::Fail(confine::ErrBodyTooLarge);
  return confine::confineBody(confine::Root{root.Adapter, root.Rel, root.Nothing}, body);
}

}  // namespace tavmo::handlers
