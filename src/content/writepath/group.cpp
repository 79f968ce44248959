#include <algorithm>
#include <exception>

#include "catalogue/db/durability.h"
#include "catalogue/db/store.h"
#include "catalogue/db/tx.h"
#include "content/writepath/writepath.h"

namespace tavmo::writepath {

struct WriteGroup::waiter {
  Syncer& rows_of;
  const base::Context& ctx;
  const model::Storage& st;
  Written file;
  WriteRowsResult rows;
  AfterCommit later;
  bool done = false;
  bool alone = false;  // the shared transaction failed: write the rows alone
};

TxRunner StoreTx(std::shared_ptr<db::Store> store) {
  if (!store) return nullptr;
  return [store = std::move(store)](const base::Context& ctx, const db::TxFunc& fn) { return store->WithTx(ctx, fn); };
}

WriteGroup::WriteGroup(Syncer* syncer, TxRunner tx, size_t max_batch)
    : syncer_(syncer), tx_(std::move(tx)), max_(max_batch == 0 ? 1 : max_batch) {}

bool WriteGroup::Write(const base::Context& ctx, const model::Storage& st, std::string_view path, int64_t size,
                       std::string_view mime) {
  return Write(*syncer_, ctx, st, path, size, mime);
}

bool WriteGroup::Write(Syncer& rows, const base::Context& ctx, const model::Storage& st, std::string_view path,
                       int64_t size, std::string_view mime) {
  if (!tx_) return rows.Write(ctx, st, path, size, mime);
  waiter me{rows, ctx, st, Written{std::string(path), size, std::string(mime)}, {}, {}};
  {
    std::unique_lock lock(mu_);
    queue_.push_back(&me);
    // Whoever finds no commit running writes everything waiting; the rest
    // wait for it, gathering for the next one meanwhile.
    while (!me.done) {
      if (committing_) {
        cv_.wait(lock);
        continue;
      }
      committing_ = true;
      std::vector<waiter*> batch;
      while (!queue_.empty() && batch.size() < max_) {
        batch.push_back(queue_.front());
        queue_.pop_front();
      }
      lock.unlock();
      commit(batch);
      lock.lock();
      for (waiter* w : batch) w->done = true;
      committing_ = false;
      cv_.notify_all();
    }
  }
  if (me.alone) return rows.Write(ctx, st, path, size, mime);
  rows.AfterWriteRows(ctx, st, path, me.rows);
  return me.rows.OK;
}

void WriteGroup::commit(const std::vector<waiter*>& batch) {
  const Syncer& first = batch.front()->rows_of;
  base::Status done = base::Ok();
  try {
    done = tx_(db::WithoutDiskWait(batch.front()->ctx), [&](const base::Context& tctx) -> base::Status {
      for (waiter* w : batch) {
        w->later = {};
        base::Context wctx = WithAfterCommit(db::WithCarriedTx(w->ctx, tctx), &w->later);
        w->rows = w->rows_of.WriteRows(wctx, w->st, w->file.Path, w->file.Size, w->file.Mime);
        w->rows_of.ScanWrittenRows(wctx, w->rows);
      }
      return base::Ok();
    });
  } catch (...) {
    first.Log.Warn(first.Origin + ": sync panic",
                   {{"op", "write group"}, {"recover", jobpool::PanicText(std::current_exception())}});
    done = base::Fail(base::Error("a write of the group failed"));
  }
  if (done) {
    {
      std::lock_guard lock(mu_);
      ++commits_;
      files_ += static_cast<int64_t>(batch.size());
    }
    // The rows go to each caller's index, in one hand-over an index.
    std::vector<std::pair<search::Index*, std::vector<model::Node>>> rows;
    for (waiter* w : batch) {
      for (const auto& n : w->later.Thumbs) w->rows_of.DispatchThumb(n);
      search::Index* index = w->rows_of.Index.get();
      if (index == nullptr || w->later.Index.empty()) continue;
      auto at = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == index; });
      if (at == rows.end()) at = rows.insert(rows.end(), {index, {}});
      for (auto& n : w->later.Index) at->second.push_back(std::move(n));
    }
    for (auto& [index, nodes] : rows) index->IndexNodesSoon(batch.front()->ctx, std::move(nodes));
    return;
  }
  first.Log.Warn(first.Origin + ": write group", {{"files", static_cast<int64_t>(batch.size())}, {"err", done.error()}});
  for (waiter* w : batch) w->alone = true;
}

int64_t WriteGroup::Commits() {
  std::lock_guard lock(mu_);
  return commits_;
}

int64_t WriteGroup::Files() {
  std::lock_guard lock(mu_);
  return files_;
}

}  // namespace tavmo::writepath
