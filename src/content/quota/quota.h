// Storage quotas and usage figures of accounts.
//
// Every account has a quota in bytes (0 = unlimited) and a usage figure:
// the bytes of the file rows it owns, trashed ones included. Service
// answers the questions the write paths ask before they write (is the file
// within the writer's per-file upload limit, is there quota room), moves
// and recomputes the figure, sets quotas and reports a snapshot. The quota
// store (quotastore) keeps the figure in step with every node write.
//
// Three context values say who acts: WithOwner (whose usage a new file
// counts against), WithActor (who changed it) and WithExternalUpload (it
// came through an anonymous file-request link). Service is safe for
// concurrent use; it holds no mutable state.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/users.h"
#include "catalogue/db/store_hooks.h"

namespace tavmo::quota {

inline const base::Sentinel kErrExceeded{"quota: exceeded"};
inline const base::Sentinel kErrUserNotFound{"quota: user not found"};

// Payload of the per-file limit error, which is also kErrExceeded.
struct FileTooLarge {};
// "quota: exceeded: the file is larger than your per-file upload limit".
base::Error ErrFileTooLarge();
bool IsFileTooLarge(const base::Error& err);

// The answer of Get.
struct Snapshot {
  int64_t UsedBytes = 0;
  int64_t QuotaBytes = 0;  // 0 or less: unlimited
  double PercentUsed = 0;
  bool Unlimited = true;
};
void to_json(nlohmann::json& j, const Snapshot& s);

// ---- who acts ----------------------------------------------------------------

base::Context WithOwner(const base::Context& ctx, int64_t account_id);
base::Context WithActor(const base::Context& ctx, int64_t account_id);
base::Context WithExternalUpload(const base::Context& ctx, bool external);

// The owner set with WithOwner (even 0); else the signed-in account's id;
// else 0.
int64_t OwnerFrom(const base::Context& ctx);
// The actor set with WithActor; else 0 for an external upload; else
// OwnerFrom.
int64_t ActorFrom(const base::Context& ctx);
bool ExternalUploadFrom(const base::Context& ctx);

// ---- the service ---------------------------------------------------------------

class Service {
 public:
  // store is the undecorated catalogue store; rules answers the per-file
  // upload limit (the permission loader). Either may be null: a missing
  // store makes every operation a no-op, a missing rule source fails the
  // per-file check of a real account with a real size.
  Service(std::shared_ptr<db::UsersStore> store, std::shared_ptr<db::RuleSettingsSource> rules);

  // CheckFileSize with size, then CheckCanWrite with growth.
  base::Status CheckFile(const base::Context& ctx, int64_t account, int64_t size, int64_t growth) const;
  // ErrFileTooLarge when the account's rules cap uploads below size.
  base::Status CheckFileSize(const base::Context& ctx, int64_t account, int64_t size) const;
  // kErrExceeded when adding bytes would pass a quota above 0.
  base::Status CheckCanWrite(const base::Context& ctx, int64_t account, int64_t bytes) const;
  base::Status AddUsage(const base::Context& ctx, int64_t account, int64_t bytes) const;
  base::Status SubUsage(const base::Context& ctx, int64_t account, int64_t bytes) const;
  // Adds bytes and, within the caller's transaction, refuses with
  // kErrExceeded when the figure now passes the quota: the check and the
  // change are one step, so concurrent writers under one quota cannot both
  // pass. The caller rolls the transaction back on the refusal.
  base::Status ChargeWrite(const base::Context& ctx, int64_t account, int64_t bytes) const;
  // Rebuilds the figure from the catalogue.
  base::Result<int64_t> Recompute(const base::Context& ctx, int64_t account) const;
  // A negative quota is refused; 0 means unlimited.
  base::Status SetQuota(const base::Context& ctx, int64_t account, int64_t bytes) const;
  base::Result<Snapshot> Get(const base::Context& ctx, int64_t account) const;

 private:
  // Whether the account exists: false for the no-rows error.
  base::Result<bool> exists(const base::Context& ctx, int64_t account) const;

  std::shared_ptr<db::UsersStore> store_;
  std::shared_ptr<db::RuleSettingsSource> rules_;
};

}  // namespace tavmo::quota
