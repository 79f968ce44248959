// Small records of collaboration features:
//   OfficeSessionSQL: the file state an office editor opened under each
//     document key (office_sessions), registered by the first live caller;
//   VaultLockSQL: each encrypted vault's write lock (vault_locks), written
//     only through a revision check, and each user's vault idle time
//     (vault_prefs);
//   E2ERequestSQL: requests to encrypt a folder, a new folder or a file,
//     with their decisions, expiry and use (e2e_requests).
//
// Races on one key resolve through the unique keys and revisions, also on
// engines that count only changed rows. Dialect-neutral; stateless and safe
// for concurrent use. Statements run on Conn and join a carried
// transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/sql_component.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db {

struct OfficeSessionSQL : ComponentSQL {
  base::Result<std::optional<model::OfficeSession>> GetOfficeSession(const base::Context& ctx,
                                                                     std::string_view doc_key) const;
  // Writes the row of the key, creating it when missing.
  base::Status PutOfficeSession(const base::Context& ctx, const model::OfficeSession* s) const;
  // Registers the session unless a live one (expiry after now, in whole seconds) holds
  // the key, and answers the session in force: of racing callers exactly
  // one registers.
  base::Result<model::OfficeSession> AddOfficeSession(const base::Context& ctx, const model::OfficeSession* s,
                                                      base::Time now) const;
  base::Status DeleteOfficeSession(const base::Context& ctx, std::string_view doc_key) const;
  // Removes sessions whose expiry lies before now; the count removed.
  base::Result<int64_t> PruneOfficeSessions(const base::Context& ctx, base::Time now) const;

 private:
  base::Result<int64_t> update(const base::Context& ctx, const model::OfficeSession& s) const;
};

struct VaultLockSQL : ComponentSQL {
  base::Result<std::optional<model::VaultLock>> GetVaultLock(const base::Context& ctx, int64_t tenant_id,
                                                             std::string_view vault_id) const;
  // Creates the vault's row at revision 1 unless one exists (false).
  base::Result<bool> InsertVaultLock(const base::Context& ctx, model::VaultLock* l) const;
  // Writes the row back if it is still at expected_rev.
  base::Result<bool> UpdateVaultLock(const base::Context& ctx, model::VaultLock* l, int64_t expected_rev) const;
  // 0 when the user stored none.
  base::Result<int64_t> GetVaultIdleMinutes(const base::Context& ctx, int64_t user_id) const;
  base::Status SetVaultIdleMinutes(const base::Context& ctx, int64_t user_id, int64_t minutes) const;

 private:
  base::Result<int64_t> updateIdle(const base::Context& ctx, int64_t user_id, int64_t minutes) const;
};

struct E2ERequestSQL : ComponentSQL {
  // Stores a request ("pending" unless another status is given) and reads
  // it back.
  base::Result<model::E2ERequest> CreateE2ERequest(const base::Context& ctx, const model::E2ERequest* r) const;
  // The no-rows error when missing.
  base::Result<model::E2ERequest> GetE2ERequest(const base::Context& ctx, int64_t id) const;
  // Newest first, or soonest-expiring first with ExpiresBefore; at most 500.
  base::Result<std::vector<model::E2ERequest>> ListE2ERequests(const base::Context& ctx,
                                                               const model::E2ERequestFilter& f) const;
  // The approved request for the target that is still valid at now and
  // expires first; the no-rows error when none.
  base::Result<model::E2ERequest> FindApprovedE2ERequest(const base::Context& ctx, int64_t user_id, int64_t storage_id,
                                                         std::string_view path, std::string_view kind,
                                                         base::Time now) const;
  // Writes the decision and use fields; with an expected status, only while
  // the request has it. True when a row was written.
  base::Result<bool> UpdateE2ERequest(const base::Context& ctx, const model::E2ERequest* r,
                                      std::string_view expected_status) const;
};

// A request key: 26 letters of the RFC 4648 Base32 alphabet, each from the
// low five bits of one random byte.
base::Result<std::string> NewE2ERequestKey();

}  // namespace tavmo::db
