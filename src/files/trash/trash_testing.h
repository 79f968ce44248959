// Test drivers for the trash package: the local driver seen through a
// chosen set of optional interfaces, with hooks that can fail or reshape
// single calls.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backends/storage/drivers/local/local.h"
#include "backends/storage/storage.h"
#include "content/versioning/versioning_testing.h"

namespace tavmo::trash::testing {

class TrashCopyOnlyView : public versioning::testing::LocalView, public storage::Copier {
 public:
  using LocalView::LocalView;
  base::Status Copy(const base::Context& ctx, std::string_view f, std::string_view t) override {
    return d_->Copy(ctx, f, t);
  }
};

// Moves, copies and deletes; each hook, when set, answers instead of the
// local driver (returning nullopt passes the call on).
class TrashView : public TrashCopyOnlyView, public storage::Mover, public storage::Deleter {
 public:
  using TrashCopyOnlyView::TrashCopyOnlyView;
  using MoveHook =
      std::function<std::optional<base::Status>(const base::Context&, std::string_view, std::string_view)>;
  using ListHook =
      std::function<std::optional<base::Result<std::vector<storage::Object>>>(const base::Context&, std::string_view)>;

  base::Result<std::vector<storage::Object>> List(const base::Context& ctx, std::string_view p) override {
    if (onList)
      if (auto r = onList(ctx, p)) return *r;
    return d_->List(ctx, p);
  }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view p) override {
    if (onStat)
      if (auto r = onStat(ctx, p)) return *r;
    return d_->Stat(ctx, p);
  }
  base::Status Move(const base::Context& ctx, std::string_view f, std::string_view t) override {
    {
      std::lock_guard lk(mu);
      moves.push_back(std::string(f) + ">" + std::string(t));
    }
    if (onMove)
      if (auto r = onMove(ctx, f, t)) return *r;
    return d_->Move(ctx, f, t);
  }
  base::Status Delete(const base::Context& ctx, std::string_view p) override {
    {
      std::lock_guard lk(mu);
      deletes.push_back(std::string(p));
    }
    return d_->Delete(ctx, p);
  }

  MoveHook onMove;
  ListHook onList;
  std::function<std::optional<base::Result<storage::Object>>(const base::Context&, std::string_view)> onStat;
  std::mutex mu;
  std::vector<std::string> moves;
  std::vector<std::string> deletes;
};

// TrashView with a no-replace move; onExclusive answers first when set.
class TrashExclusiveView final : public TrashView, public storage::ExclusiveMover {
 public:
  using TrashView::TrashView;
  base::Status MoveNoReplace(const base::Context& ctx, std::string_view f, std::string_view t) override {
    {
      std::lock_guard lk(mu);
      exclusive.push_back(std::string(t));
    }
    if (onExclusive)
      if (auto r = onExclusive(ctx, f, t)) return *r;
    return d_->MoveNoReplace(ctx, f, t);
  }
  MoveHook onExclusive;
  std::vector<std::string> exclusive;
};

}  // namespace tavmo::trash::testing
