// Emptying the trash: what an emptying of one storage, or of every storage
// a tenant reaches, purges (rows deleted before a cutoff), its count for
// the preview, and the interface the operations service runs it through.
//
// Plain values and an interface; the trash Service implements it and is
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/store_types.h"

namespace tavmo::trash {

inline const base::Sentinel ErrEmptyWithdrawn{"trash: the empty was withdrawn before it started"};

// The storage ids of the context's tenant scope; none (every storage)
// without a scope or for the platform's own tenant. An empty list reaches
// no storage.
db::OptIDs Reach(const base::Context& ctx);

struct EmptyJob {
  base::Time Before{};
  int64_t StorageID = 0;  // 0: every storage in reach
  db::OptIDs Reach;

  // The storages swept: the one storage when the reach allows it (else
  // none), or the reach itself.
  db::OptIDs Scope() const;
};

struct PurgeResult;

// After each swept row.
using EmptyProgress = std::function<void(const PurgeResult&)>;
// Whether the run may go ahead once it holds the sweep lock.
using EmptyBegin = std::function<bool()>;

class Emptier {
 public:
  virtual ~Emptier() = default;
  // Rows and bytes an emptying would purge now.
  virtual base::Result<std::pair<int64_t, int64_t>> Tally(const base::Context& ctx, const EmptyJob& job) = 0;
  virtual base::Result<PurgeResult> RunEmpty(const base::Context& ctx, const EmptyJob& job, const EmptyBegin& begin,
                                             const EmptyProgress& progress) = 0;
};

}  // namespace tavmo::trash
