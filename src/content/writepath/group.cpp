#include <chrono>
#include <exception>
#include <unordered_set>

#include "catalogue/db/not_found.h"
#include "catalogue/db/tx.h"
#include "content/writepath/writepath.h"

namespace tavmo::writepath {

struct WriteGroup::waiter {
  const base::Context& ctx;
  const model::Storage& st;
  Written file;
  WriteRowsResult rows;
  bool done = false;
  bool alone = false;  // the shared transaction failed: write the rows alone
};

TxRunner StoreTx(std::shared_ptr<db::Store> store) {
  if (!store) return nullptr;
  return [store = std::move(store)](const base::Context& ctx, const db::TxFunc& fn) { return store->WithTx(ctx, fn); };
}

namespace {

// Files the indexer writes in one batch of the index at most, and how long
// it lets files gather for a batch before it writes what it has: a client
// sending one file after another gives one file a commit, and the index
// commits (each with its own sync) only a few times a second.
constexpr size_t kIndexBatch = 512;
constexpr auto kIndexGather = std::chrono::milliseconds(100);

}  // namespace

WriteGroup::WriteGroup(Syncer* syncer, TxRunner tx, size_t max_batch)
    : syncer_(syncer), tx_(std::move(tx)), max_(max_batch == 0 ? 1 : max_batch) {}

WriteGroup::~WriteGroup() {
  {
    std::lock_guard lock(imu_);
    stopping_ = true;
  }
  icv_.notify_all();
  if (indexer_.joinable()) indexer_.join();
}

bool WriteGroup::Write(const base::Context& ctx, const model::Storage& st, std::string_view path, int64_t size,
                       std::string_view mime) {
  if (!tx_) return syncer_->Write(ctx, st, path, size, mime);
  waiter me{ctx, st, Written{std::string(path), size, std::string(mime)}, {}};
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
  if (me.alone) return syncer_->Write(ctx, st, path, size, mime);
  syncer_->AfterWriteRows(ctx, st, path, me.rows);
  return me.rows.OK;
}

void WriteGroup::commit(const std::vector<waiter*>& batch) {
  base::Status done = base::Ok();
  try {
    done = tx_(batch.front()->ctx, [&](const base::Context& tctx) -> base::Status {
      for (waiter* w : batch) {
        base::Context wctx = db::WithCarriedTx(w->ctx, tctx);
        w->rows = syncer_->WriteRowsOnly(wctx, w->st, w->file.Path, w->file.Size, w->file.Mime);
      }
      return base::Ok();
    });
  } catch (...) {
    syncer_->Log.Warn(syncer_->Origin + ": sync panic",
                      {{"op", "write group"}, {"recover", jobpool::PanicText(std::current_exception())}});
    done = base::Fail(base::Error("a write of the group failed"));
  }
  if (done) {
    {
      std::lock_guard lock(mu_);
      ++commits_;
      files_ += static_cast<int64_t>(batch.size());
    }
    std::vector<model::Node> written;
    for (waiter* w : batch) {
      if (!w->rows.OK || !w->rows.Node) continue;
      syncer_->DispatchThumb(*w->rows.Node);
      written.push_back(*w->rows.Node);
    }
    indexLater(std::move(written));
    return;
  }
  syncer_->Log.Warn(syncer_->Origin + ": write group", {{"files", static_cast<int64_t>(batch.size())}, {"err", done.error()}});
  for (waiter* w : batch) w->alone = true;
}

void WriteGroup::indexLater(std::vector<model::Node> nodes) {
  if (!syncer_->Index || nodes.empty()) return;
  {
    std::lock_guard lock(imu_);
    for (auto& n : nodes) toIndex_.push_back(std::move(n));
    if (!indexer_.joinable()) indexer_ = std::thread([this] { indexLoop(); });
  }
  icv_.notify_all();
}

void WriteGroup::indexLoop() {
  std::unique_lock lock(imu_);
  for (;;) {
    icv_.wait(lock, [&] { return stopping_ || !toIndex_.empty(); });
    // Stopping ends the loop only once nothing waits.
    if (toIndex_.empty()) return;
    icv_.wait_for(lock, kIndexGather, [&] { return stopping_ || toIndex_.size() >= kIndexBatch; });
    std::vector<model::Node> batch;
    while (!toIndex_.empty() && batch.size() < kIndexBatch) {
      batch.push_back(std::move(toIndex_.front()));
      toIndex_.pop_front();
    }
    indexing_ = true;
    lock.unlock();
    try {
      indexBatch(batch);
    } catch (...) {
      syncer_->Log.Warn(syncer_->Origin + ": index panic",
                        {{"op", "write group"}, {"recover", jobpool::PanicText(std::current_exception())}});
    }
    lock.lock();
    indexing_ = false;
    icv_.notify_all();
  }
}

void WriteGroup::indexBatch(const std::vector<model::Node>& nodes) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::minutes(2));
  // Each file as its row reads now: a rename or a replacement since the
  // commit is indexed as it stands, and a row gone or trashed meanwhile
  // gets no document its removal would have to take back.
  std::vector<model::Node> rows;
  rows.reserve(nodes.size());
  std::unordered_set<int64_t> seen;  // a file stored twice meanwhile is one document
  for (const model::Node& n : nodes) {
    if (!seen.insert(n.ID).second) continue;
    auto now = syncer_->Store->GetNode(ctx, n.ID);
    if (now) {
      if (!now->DeletedAt) rows.push_back(std::move(*now));
    } else if (!db::IsNotFound(now.error())) {
      rows.push_back(n);
    }
  }
  if (!rows.empty()) {
    if (auto r = syncer_->Index->IndexNodes(ctx, rows); !r) {
      syncer_->Log.Debug(syncer_->Origin + ": index written files",
                         {{"files", static_cast<int64_t>(rows.size())}, {"err", r.error()}});
    }
  }
  cancel();
}

void WriteGroup::WaitIndexed() {
  std::unique_lock lock(imu_);
  icv_.wait(lock, [&] { return toIndex_.empty() && !indexing_; });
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
