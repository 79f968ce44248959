// The permission loader: one shared snapshot of what is the same for every
// account, each account's exceptions read fresh, results remembered for the
// rest of a request, and a process-wide generation that makes every cached
// piece stale at once.
//
// Thread safety: a Loader is used by every request thread at once. mu_
// guards the snapshot and the reload in flight (one reload at a time, the
// others wait on cv_ for its answer); resolved_mu_ guards the table of
// last results; neither is held while the catalogue is read. Snapshots and
// results are immutable once published. The generation and its hook are
// safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/areas/access.h"
#include "catalogue/db/store_fwd.h"
#include "lib/http/handler.h"
#include "catalogue/model/accounts.h"
#include "access/perm/resolve.h"

namespace tavmo::perm {

// The invalidation generation: starts at 0, moved by every change to roles,
// role lists, exceptions, group roles or app decisions.
uint64_t Generation();

// Passes a change on as an access-changed event for the given accounts
// (none: every account).
using InvalidateHook = std::function<void(const base::Context&, const std::vector<int64_t>&)>;
// Replaces the hook; an empty function clears it.
void SetInvalidateHook(InvalidateHook hook);
// Moves the generation for every account, then calls the hook.
void InvalidateFor(const base::Context& ctx, const std::vector<int64_t>& account_ids);
void Invalidate();

struct installSnapshot {
  Set defaults;
  Set viewer;
  AppDecisions apps;
  std::vector<model::PermissionRule> rules;  // ascending id
  std::map<int64_t, int64_t> members;        // account id -> own custom role id
  std::map<int64_t, std::vector<model::Group>> groups;
  uint64_t gen = 0;
  base::Time at;
  uint64_t serial = 0;  // unique per loaded snapshot
};

// A snapshot is reused for this long unless the generation moves.
inline constexpr base::Duration kSnapshotLife = std::chrono::seconds(3);

class Loader {
 public:
  using Clock = std::function<base::Time()>;
  explicit Loader(std::shared_ptr<db::Store> store, Clock clock = base::Now);

  // An account's result (nullptr account: the empty input). Within a
  // context carrying a memo, one result per account and generation.
  base::Result<std::shared_ptr<const Result>> Load(const base::Context& ctx, const model::User* account);
  // The result the account would have after edit; never memoised.
  base::Result<Result> Preview(const base::Context& ctx, const model::User* account,
                               const std::function<void(Input&)>& edit = {});

  db::Store& Store() const { return *store_; }

 private:
  struct flight;
  static std::shared_ptr<const Result> finish(Result r, uint64_t gen);
  base::Result<std::shared_ptr<const installSnapshot>> snapshot(const base::Context& ctx);
  base::Result<std::shared_ptr<const installSnapshot>> loadSnapshot(const base::Context& ctx, uint64_t gen);

  // The last result of each account with what it was resolved from: the
  // snapshot, role, tenant and exceptions. The same inputs give the same
  // result, so it is reused instead of resolved again.
  struct resolved {
    uint64_t serial = 0;
    std::string role;
    std::optional<int64_t> provider;
    std::map<std::string, std::string> overrides;
    std::shared_ptr<const Result> result;
  };
  static constexpr size_t kResolvedMax = 4096;

  std::shared_ptr<db::Store> store_;  // set at construction
  Clock clock_;                       // set at construction
  std::mutex mu_;
  std::condition_variable cv_;                  // mu_: a reload finished
  std::shared_ptr<const installSnapshot> snap_;  // mu_
  std::shared_ptr<flight> flight_;              // mu_: the reload in progress, if any
  std::mutex resolved_mu_;
  std::map<int64_t, resolved> resolved_;  // resolved_mu_
};

std::shared_ptr<Loader> NewLoader(std::shared_ptr<db::Store> store);

base::Result<std::map<int64_t, std::vector<model::Group>>> loadUserGroups(const base::Context& ctx, db::AccessStore& store);

// The per-request memo.
struct memo {
  std::mutex mu;
  std::map<int64_t, std::shared_ptr<const Result>> table;
};
inline const base::ValueKey<std::shared_ptr<memo>> memoKey{"perm.memo"};

base::Context WithMemo(const base::Context& ctx);

// One account's permission overrides read earlier in the request (with its
// API token): Load uses them for that account instead of reading them.
struct knownOverrides {
  int64_t UserID = 0;
  std::shared_ptr<const std::map<std::string, std::string>> Overrides;  // never null
};
inline const base::ValueKey<knownOverrides> knownOverridesKey{"perm.overrides"};
base::Context WithOverrides(const base::Context& ctx, int64_t user_id, std::map<std::string, std::string> overrides);
// The same for overrides shared read-only (a kept sign-in answer's): not
// copied. Null: ctx.
base::Context WithOverrides(const base::Context& ctx, int64_t user_id,
                            std::shared_ptr<const std::map<std::string, std::string>> overrides);
// Gives each request a memo of its own.
http::Handler Middleware(http::Handler next);

}  // namespace tavmo::perm
