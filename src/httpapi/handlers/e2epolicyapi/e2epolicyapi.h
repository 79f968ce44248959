// Who may encrypt, over HTTP: the administration's policy, tenant ceilings
// and the deciding of encryption requests (/api/admin/e2e), and the file
// side's questions (/api/files/e2e/allowed, /api/files/e2e/requests).
//
// Which policy an administrator sees follows the request's tenant scope:
// none (a single-tenant installation) is the instance's, any tenant scope
// is that tenant's, the platform's own included. Only the platform's
// administrators see the tenant list and switch ceilings; an administrator
// confined to one tenant sees and decides only that tenant's requests, and
// another tenant's request is "not found" to them.
//
// The records are filled at start and only read afterwards; their
// operations run on many request threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access/e2epolicy/e2epolicy.h"
#include "access/e2epolicy/requests.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::e2epolicyapi {

inline constexpr size_t kPatchBodyMax = 4096;
inline constexpr size_t kDecisionBodyMax = 16384;
inline constexpr size_t kFilingBodyMax = 16384;
inline constexpr size_t kAllowedBodyMax = 1 << 20;
inline constexpr size_t kAllowedItemsMax = 1000;

// The policy word as it counts once stored: one of the four words exactly,
// anything else "permitted".
std::string AppliedPolicy(std::string_view stored);

// A tenant named in an audit row.
struct TenantRef {
  int64_t ID = 0;
  std::string Name;
};

// Who made the request, for audit rows and decisions: the signed-in
// account (id above 0) and its name as shown, the API token, the client
// address.
e2epolicy::Caller ActorOf(const http::Request& r);

// Stores a policy word (one of the four, already checked) for a tenant or,
// without one, for the instance ("e2e.policy"). Nothing is written when
// the word is already the stored one; a change is audited
// ("e2e_policy.update", before and after) with actor. The settings
// endpoints set the instance policy through this too.
base::Status SetPolicy(const base::Context& ctx, db::Store& store, const std::optional<TenantRef>& tenant,
                       std::string_view word, const e2epolicy::Caller& actor);

// SetPolicy for the policy the request's caller works on: the tenant of
// its scope, else the instance; a scope of no tenant is refused.
base::Status SetRequestPolicy(const http::Request& r, db::Store& store, std::string_view word);

class E2EPolicyAdmin {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<const e2epolicy::Service> Policy;
  bool MultiTenant = false;
  std::shared_ptr<const e2epolicy::Requests> Requests;

  // GET /api/admin/e2e/: the policy view.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /api/admin/e2e/ {"policy": word}.
  void Patch(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/e2e/tenants.
  void Tenants(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /api/admin/e2e/tenants/{id} {"e2e_allowed": bool}.
  void PatchTenant(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/e2e/requests[?status=].
  void ListRequests(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/e2e/requests/{id}/approve, .../reject {"note"}.
  void ApproveRequest(http::ResponseWriter& w, http::Request& r) const;
  void RejectRequest(http::ResponseWriter& w, http::Request& r) const;

 private:
  void decide(http::ResponseWriter& w, http::Request& r, bool approve) const;
};

class E2EPolicyFiles {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<const e2epolicy::Service> Policy;
  std::shared_ptr<const e2epolicy::Requests> Requests;

  // GET /api/files/e2e/requests: the caller's own requests.
  void MyRequests(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/e2e/requests {"path", "kind", "reason"}.
  void CreateRequest(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/e2e/allowed {"items": [{"path", "kind"}]}.
  void Allowed(http::ResponseWriter& w, http::Request& r) const;
};

// Registers "E2EPolicyAdmin.*" and "E2EPolicyFiles.*".
void RegisterE2EPolicy(routes::HandlerSet& set, std::shared_ptr<const E2EPolicyAdmin> admin,
                       std::shared_ptr<const E2EPolicyFiles> files);

}  // namespace tavmo::handlers::e2epolicyapi
