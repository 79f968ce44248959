// The caller record: who calls, as every door onto files sees it. The
// signed-in account, its tenant, the API token it came with (its scopes)
// and the folder it is held to (a token's root, an S3 access key's bucket
// and prefix, an NFS export's prefix), with the caller's access sets on
// the storages. The file protocols build one when a connection signs in
// (protocols/protocolauth); an HTTP request's is built from what its
// sign-in middleware put on the request's context (FromRequest).
//
// The credential fields are fixed when the record is built; the account is
// replaced (atomically) when a revalidator reloads it, so read it through
// User(). A record belongs to one connection or request; its account and
// access-set cache are safe to read concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "access/acl/acl.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "kit/tenant/tenant.h"
#include "signin/confine/confine.h"

namespace tavmo::principal {

// A caller's access sets could not be loaded (no resolver).
inline const base::Sentinel ErrNoAccess{"principal: no access resolver"};

class Principal {
 public:
  Principal(model::User user, std::shared_ptr<const acl::Resolver> acl, base::Duration acl_ttl);
  Principal(const Principal&) = delete;
  Principal& operator=(const Principal&) = delete;

  std::optional<model::APIToken> Token;
  // The caller's tenant (multi-tenant mode only): the platform's own
  // tenant reaches every storage, another only the storages linked to it,
  // and a scope of no tenant at all none.
  std::optional<tenant::Scope> Scope;
  std::optional<confine::Root> Confine;
  // The protocol credential used; at most one is set.
  std::optional<model::S3AccessKey> AccessKey;
  std::optional<model::SSHPublicKey> SSHKey;
  std::optional<model::NFSExport> Export;

  std::shared_ptr<const model::User> User() const { return user_.load(); }
  void SetUser(model::User u) { user_.store(std::make_shared<const model::User>(std::move(u))); }

  // The context every file operation of this caller runs under: the
  // signed-in account, the tenant scope (noted in the request's log line).
  base::Context WithContext(const base::Context& ctx) const;
  // The caller's access set on storage (nullptr: no storage), cached per
  // storage id for the lifetime given at construction (0: the record's
  // life). A caller held to a folder gets a set held to it.
  base::Result<acl::Set> ACL(const base::Context& ctx, const model::Storage* storage);
  void ForgetACL();
  // True without an API token; else whether the token holds scope.
  bool HasScope(std::string_view scope) const;
  // Whether the caller's tenant reaches the storage.
  bool InTenant(int64_t storage_id) const;
  // Whether the tenant and the confinement root let the caller reach path
  // rel of storage st; storage_only checks only the storage (what a root
  // listing shows of a confined caller).
  bool Reaches(const model::Storage& st, std::string_view rel, bool storage_only) const;
  // Whether the account's permissions hold name (no permission result at
  // all allows; a failed load refuses).
  bool Allows(const base::Context& ctx, std::string_view name) const;

  // The password hash the caller signed in with, for password principals
  // (the revalidator cuts them when it changes); empty otherwise.
  std::string SignedHash;

 private:
  struct aclEntry {
    acl::Set set;
    base::Time exp;
  };
  std::atomic<std::shared_ptr<const model::User>> user_;
  std::shared_ptr<const acl::Resolver> acl_;
  base::Duration aclTTL_;
  std::mutex mu_;
  std::map<int64_t, aclEntry> sets_;
};
using PrincipalPtr = std::shared_ptr<Principal>;

// The record of a signed-in HTTP request: the account, API token and
// tenant scope its sign-in put on ctx and the root it is confined to
// (confine::CallerRoot); nullptr when no account signed in.
PrincipalPtr FromRequest(const base::Context& ctx, std::shared_ptr<const acl::Resolver> acl);

}  // namespace tavmo::principal
