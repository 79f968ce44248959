#include "content/sync/agents.h"

namespace tavmo::sync {

namespace {

class workerRescanner final : public watchin::Rescanner {
 public:
  explicit workerRescanner(Worker* w) : w_(w) {}
  watchin::Handled ExternalChanges(const base::Context& ctx, int64_t storageID,
                                   const std::vector<std::string>& folders) override {
    return handled(w_->ExternalChanges(ctx, storageID, folders));
  }
  watchin::Handled ExternalResync(const base::Context& ctx, int64_t storageID,
                                  const std::vector<std::string>& subtrees) override {
    return handled(w_->ExternalResync(ctx, storageID, subtrees));
  }

 private:
  static watchin::Handled handled(ExternalOutcome out) {
    watchin::Handled h;
    h.LeftOver = std::move(out.LeftOver);
    if (!out.Err) h.Err = out.Err.error();
    return h;
  }
  Worker* w_;
};

}  // namespace

std::shared_ptr<watchin::Rescanner> AgentRescanner(Worker* w) { return std::make_shared<workerRescanner>(w); }

bool AgentStorageGone(const base::Error& err) { return base::Is(err, kErrNoSyncer); }

}  // namespace tavmo::sync
