#include "signin/principal/principal.h"

#include "access/perm/catalogue.h"
#include "edge/httpx/httpx.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::principal {

Principal::Principal(model::User user, std::shared_ptr<const acl::Resolver> acl, base::Duration acl_ttl)
    : user_(std::make_shared<const model::User>(std::move(user))), acl_(std::move(acl)), aclTTL_(acl_ttl) {}

base::Context Principal::WithContext(const base::Context& ctx) const {
  base::Context out = ctx;
  if (auto u = User()) out = auth::WithUser(out, *u);
  if (Scope) {
    out = tenant::WithScope(out, *Scope);
    if (!Scope->Slug.empty()) {
      if (httpx::RequestLog* log = httpx::RequestLogFrom(out)) log->NoteTenant(Scope->Slug);
    }
  }
  return out;
}

base::Result<acl::Set> Principal::ACL(const base::Context& ctx, const model::Storage* storage) {
  if (!acl_) return base::Fail(ErrNoAccess);
  int64_t key = storage != nullptr ? storage->ID : 0;
  // Held while a set loads, so concurrent operations of one connection on
  // one storage load it once.
  std::lock_guard lock(mu_);
  base::Time now = base::Now();
  if (auto it = sets_.find(key); it != sets_.end()) {
    if (aclTTL_ <= base::Duration::zero() || it->second.exp > now) return it->second.set;
  }
  auto user = User();
  acl::Set set = TRY(acl_->LoadSet(ctx, user.get(), storage));
  // A caller held to a folder (an access key's or an export's prefix, a
  // token's root) reaches nothing outside it through a link either.
  if (storage != nullptr && Confine && !Confine->Nothing && !Confine->Rel.empty() &&
      (Confine->Adapter.empty() || Confine->Adapter == storage->Name)) {
    set.HoldTo(Confine->Rel);
  }
  sets_[key] = aclEntry{set, now + aclTTL_};
  return set;
}

void Principal::ForgetACL() {
  std::lock_guard lock(mu_);
  sets_.clear();
}

bool Principal::HasScope(std::string_view scope) const { return !Token || Token->HasScope(scope); }

bool Principal::InTenant(int64_t storage_id) const { return tenant::CanAccessStorage(Scope, storage_id); }

bool Principal::Reaches(const model::Storage& st, std::string_view rel, bool storage_only) const {
  if (!InTenant(st.ID)) return false;
  if (!Confine) return true;
  if (Confine->Nothing) return false;
  if (!Confine->Adapter.empty() && Confine->Adapter != st.Name) return false;
  std::string_view root = Confine->Rel;
  while (!root.empty() && root.front() == '/') root.remove_prefix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || storage_only) return true;
  return rel == root || (rel.size() > root.size() && rel.starts_with(root) && rel[root.size()] == '/');
}

bool Principal::Allows(const base::Context& ctx, std::string_view name) const {
  if (!acl_) return false;
  auto user = User();
  auto perms = acl_->Perms(ctx, user.get());
  if (!perms) return false;
  if (!*perms) return true;
  return perm::Known(name) && (*perms)->Allowed.Has(name);
}

PrincipalPtr FromRequest(const base::Context& ctx, std::shared_ptr<const acl::Resolver> acl) {
  const model::User* user = auth::UserFrom(ctx);
  if (user == nullptr) return nullptr;
  auto p = std::make_shared<Principal>(*user, std::move(acl), base::Duration::zero());
  if (const model::APIToken* token = auth::TokenFrom(ctx)) p->Token = *token;
  p->Scope = tenant::FromContext(ctx);
  p->Confine = confine::CallerRoot(ctx);
  return p;
}

}  // namespace tavmo::principal
