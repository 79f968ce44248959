// Where handlers raise realtime notices: whose access may have changed
// and what happened to a vault's lock or index. The router installs the
// realtime hub at start; before that, and in a server without one, raising
// a notice does nothing.
//
// Thread safety: the installed emitters are read and replaced atomically;
// every function may be called from any request thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "catalogue/db/store_fwd.h"
#include "content/realtime/emitter.h"

namespace tavmo::handlers::kit {

// Installs the access emitter; none removes it.
void SetAccessEmitter(std::shared_ptr<realtime::AccessEmitter> emitter);
// The accounts concerned (nothing for an empty list).
void EmitAccessChanged(const std::vector<int64_t>& user_ids);
// A tenant concerned (ids below 1: nothing).
void EmitTenantAccessChanged(int64_t tenant_id);
// The request's tenant: the whole instance for a request of no tenant or
// of the platform's own, else that tenant.
void EmitAccessChangedIn(const base::Context& ctx);
// The accounts when there are any, else the request's tenant.
void EmitAccessChangedFor(const base::Context& ctx, const std::vector<int64_t>& user_ids);
// The members of a group; when they cannot be listed, the request's tenant.
void EmitGroupAccessChanged(const base::Context& ctx, db::Store& store, int64_t group_id);

// Installs the vault emitter; none removes it.
void SetVaultEmitter(std::shared_ptr<realtime::VaultEmitter> emitter);
// A vault's notice to the clients that show its folder.
void EmitVault(int64_t storage_id, std::string_view folder, const realtime::VaultEvent& ev);

}  // namespace tavmo::handlers::kit
