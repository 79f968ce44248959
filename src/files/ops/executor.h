// The executor of the operations service: runs one claimed row to its end
// (the steps of copies, moves, deletes, renames, restores, purges and
// upload commits, cross-storage transfers, in-memory archive jobs and
// plug-in actions), mirrors every change into the catalogue and writes the
// row's final status. A row that meets a judged storage part-way goes back
// to "pending" with what is left (Op::putBack) for its lane to announce.
//
// Runs on the lane's thread that claimed the row; the setters are called
// once while the server is assembled, before the first row runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "files/ops/op.h"
#include "files/ops/runstate.h"
#include "files/ops/service.h"
#include "backends/rowgate/rowgate.h"
#include "backends/storage/storage.h"
#include "content/writepath/writepath.h"

namespace tavmo::db {
class Store;
struct PendingOpUpdate;
}  // namespace tavmo::db

namespace tavmo::ops {

class Executor {
 public:
  struct Options {
    std::shared_ptr<db::Store> Store;
    StorageResolver Resolver;
    int DeleteWorkers = 4;
  };
  Executor(Options opts, RunState& state);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void SetSync(std::shared_ptr<DBSync> s) { dbsync_ = std::move(s); }
  // The write path of the operations' renames and moves (origin "ops");
  // none: one over the store alone.
  void SetRows(writepath::Syncer rows) { rows_ = std::move(rows); }
  void SetTenantGuard(ReachesFunc f) { reaches_ = std::move(f); }
  void SetUploadCommitter(std::shared_ptr<UploadCommitter> c) { uploadCommitter_ = std::move(c); }
  void SetPluginRunner(std::shared_ptr<PluginRunner> r) { pluginRunner_ = std::move(r); }
  void SetRelocationPolicy(RelocationPolicy p, callerfs::EncryptedNameTest looksEncrypted) {
    relocation_ = std::move(p);
    looksEncrypted_ = std::move(looksEncrypted);
  }
  void SetRestorer(std::shared_ptr<trash::Restorer> r) { restorer_ = std::move(r); }
  void SetPurger(std::shared_ptr<trash::Purger> p) { purger_ = std::move(p); }

  // Runs a claimed row to its end, or puts it back (op.putBack).
  void execute(const base::Context& ctx, Op& op);
  // A row cancelled as it was claimed ends "cancelled".
  void endClaimed(const base::Context& ctx, Op& op);
  // fail: the row ends "failed" with text (written as writeOpEnd does).
  void fail(const base::Context& ctx, Op& op, std::string_view text);
  // An operation's end (its final columns, finished now): written even
  // after ctx ended, and again for 30 s while the catalogue is busy, so a
  // finished run is not left "running"; a write that still fails is logged.
  void writeOpEnd(const base::Context& ctx, int64_t id, db::PendingOpUpdate end);
  // A row's progress (its counts, its cursor), written once; a failure
  // leaves the last one written.
  void writeProgress(const base::Context& ctx, int64_t id, const db::PendingOpUpdate& progress);

 private:

  void executeSteps(const base::Context& ctx, Op& op, const HandlePtr& h, const base::Context& opCtx);
  bool outOfReach(const base::Context& ctx, const Op& op) const;
  // Runs op's sources from its cursor on, counting each and keeping the
  // last failure and the skips; false when the operation ends here without
  // its final columns (put back for the row gate, or stopped part way by a
  // kind that finishes once started).
  bool runSources(const base::Context& ctx, const base::Context& opCtx, Op& op, const storage::DriverPtr& sd,
                  const storage::DriverPtr& dd, std::optional<base::Error>& lastErr,
                  std::optional<SkipsError>& skips);
  base::Status runOne(const base::Context& ctx, Op& op, size_t index, const std::string& src,
                      const storage::DriverPtr& sd, const storage::DriverPtr& dd);
  void executeJob(const base::Context& ctx, Op& op);
  void executePlugin(const base::Context& ctx, Op& op, const HandlePtr& h);
  // Puts the sources from index on back to "pending" for the storage's
  // row gate; false when the row could not be put back.
  bool putBackFrom(const base::Context& ctx, Op& op, size_t index);
  // Stores where the operation stands before the source at index runs.
  void recordCursor(const base::Context& ctx, Op& op, size_t index, std::string_view target);
  base::Status refuseUnsettledEncryption(const base::Context& ctx, storage::Driver& src, const Op& op,
                                         std::string_view source, std::string_view target);

  // The path hold on the storage's row gate: (release, fenced).
  std::pair<rowgate::Release, bool> holdFor(const base::Context& ctx, storage::Driver* d, const Op& op,
                                            std::string_view src, const std::vector<std::string>& further = {});
  // The gate held for a rename's fence, the row's turn ended once it is.
  base::Result<rowgate::Release> holdPaths(const Op& op, const std::vector<std::string>& fence);
  // The write path renames and moves bring the rows after them through.
  writepath::Syncer rows() const;

  // transfers
  base::Status copyStep(const base::Context& ctx, Op& op, const std::string& src, const storage::DriverPtr& sd,
                        const storage::DriverPtr& dd);
  base::Status moveStep(const base::Context& ctx, Op& op, const std::string& src, const storage::DriverPtr& sd,
                        const storage::DriverPtr& dd);
  base::Status deleteAll(const base::Context& ctx, Op& op, const storage::DriverPtr& d);
  base::Status crossTransfer(const base::Context& ctx, storage::Driver& sd, storage::Driver& dd, Op& op,
                             const std::string& src, bool move);

  Options opts_;
  RunState& state_;
  std::shared_ptr<DBSync> dbsync_;
  std::optional<writepath::Syncer> rows_;
  ReachesFunc reaches_;
  std::shared_ptr<UploadCommitter> uploadCommitter_;
  std::shared_ptr<PluginRunner> pluginRunner_;
  RelocationPolicy relocation_;
  callerfs::EncryptedNameTest looksEncrypted_;
  std::shared_ptr<trash::Restorer> restorer_;
  std::shared_ptr<trash::Purger> purger_;
};

}  // namespace tavmo::ops
