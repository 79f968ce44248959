// Tenant ownership and caller gates. A request of a tenant (not the
// platform's own) sees only that tenant's storages, nodes and accounts:
// anything else is answered 404 exactly like something that does not
// exist. The gates also keep operations to browser sessions, to the
// platform's own tenant, and give a ticket its minter's identity.
//
// A gate that refuses has written the answer. Everything here keeps no
// state and reads only the context and the store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "catalogue/db/areas/nodes.h"
#include "catalogue/db/areas/users.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "kit/tenant/tenant.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::kit {

// The request's tenant scope when it is a tenant's (not absent, not empty,
// not the platform's own tenant).
std::optional<tenant::Scope> ConfinedScope(const base::Context& ctx);
// An administrator (not held back by its token) of an unconfined request.
bool callerMayConfigureInstance(const http::Request& r);

// Ownership of storages, by the file layer's rule (callerfs::InTenant):
// true to go on; the answering forms answer 404 {"error": what + " not
// found"} otherwise. A request of no tenant scope or of the platform's own
// tenant owns every storage and reads nothing; a scope of no tenant owns
// none; a failed read counts as not found.
bool OwnsStorageQuiet(const http::Request& r, int64_t storage_id);
bool OwnsStorage(http::ResponseWriter& w, const http::Request& r, int64_t storage_id, std::string_view what);
bool OwnsNode(http::ResponseWriter& w, const http::Request& r, db::NodesStore* store, int64_t node_id,
              std::string_view what);
bool UserInTenant(const base::Context& ctx, const model::User* account);
bool OwnsUser(http::ResponseWriter& w, const http::Request& r, db::UsersStore* store, int64_t account_id,
              std::string_view what);

// A browser session goes on; with an API token 403 {"error":
// "session_required", "message": message, then extra's members (which
// replace those two when they share a name)}.
bool SessionOnly(http::ResponseWriter& w, const http::Request& r, std::string_view message);
bool SessionOnly(http::ResponseWriter& w, const http::Request& r, std::string_view message,
                 const nlohmann::ordered_json& extra);
// The refusal of an act that touches administrators to an API token: lead
// (naming the act) and the sentences saying what a key may still do.
std::string SessionMessage(std::string_view lead);
// Whether keys, or the keys effects set to "allow", hold an
// administration key of the permission catalogue.
bool allowsAdministration(const std::vector<std::string>& keys, const std::map<std::string, std::string>& effects);
// Requests without a tenant, or of the platform's own, go on; others get
// 403 with the envelope "supertenant_only" and detail.
bool RequireSupertenant(http::ResponseWriter& w, const http::Request& r, std::string_view detail);

// The account (and token) a ticket acts for, as they are now; failure is
// "account" or "token" when they cannot act.
struct TicketCaller {
  std::optional<model::User> account;
  std::shared_ptr<const model::APIToken> token;
  std::string failure;
};
TicketCaller TicketMinter(const base::Context& ctx, db::Store* store, bool multi_tenant, int64_t account_id,
                          int64_t token_id);
// The context of a request made by the minter: its account, its token and,
// in multi-tenant mode, its tenant scope.
base::Context AsTicketMinter(const base::Context& ctx, db::Store* store, bool multi_tenant,
                             const model::User& account, std::shared_ptr<const model::APIToken> token);

}  // namespace tavmo::handlers::kit
