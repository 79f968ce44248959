#include "content/sync/foldersize.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavmo::sync {

namespace {

// Folder writes per catalogue transaction.
constexpr size_t kFolderSizeWrites = 1000;

}  // namespace

base::Status RecomputeFolderSizes(const base::Context& ctx, db::Store& store, int64_t storage_id) {
  std::vector<db::NodeAgg> rows = TRY(store.AggNodes(ctx, storage_id));
  const size_t n = rows.size();
  std::unordered_map<int64_t, size_t> index;
  index.reserve(n);
  for (size_t i = 0; i < n; ++i) index.emplace(rows[i].ID, i);

  std::vector<std::vector<size_t>> children(n);
  std::vector<size_t> roots;
  for (size_t i = 0; i < n; ++i) {
    auto parent = rows[i].ParentID ? index.find(*rows[i].ParentID) : index.end();
    if (parent == index.end() || parent->second == i) {
      roots.push_back(i);
    } else {
      children[parent->second].push_back(i);
    }
  }

  std::vector<int64_t> size(n);
  std::vector<db::OptTime> mtime(n);
  // Post-order without recursion, so a deep tree cannot exhaust the stack.
  std::vector<std::pair<size_t, bool>> stack;
  for (size_t root : roots) {
    stack.emplace_back(root, false);
    while (!stack.empty()) {
      auto [i, expanded] = stack.back();
      const db::NodeAgg& row = rows[i];
      if (!row.IsDir) {
        size[i] = row.Size;
        mtime[i] = row.Mtime;
        stack.pop_back();
        continue;
      }
      if (!expanded) {
        stack.back().second = true;
        for (size_t c : children[i]) stack.emplace_back(c, false);
        continue;
      }
      stack.pop_back();
      int64_t total = 0;
      db::OptTime latest = row.Mtime;
      for (size_t c : children[i]) {
        total += size[c];
        if (mtime[c] && (!latest || *mtime[c] > *latest)) latest = mtime[c];
      }
      size[i] = total;
      mtime[i] = latest;
    }
  }

  // Sizes first, then times.
  std::vector<std::pair<size_t, bool>> writes;
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].IsDir && size[i] != rows[i].Size) writes.emplace_back(i, false);
  }
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].IsDir && mtime[i] != rows[i].Mtime) writes.emplace_back(i, true);
  }
  auto write = [&](const base::Context& c, const std::pair<size_t, bool>& w) -> base::Status {
    const size_t i = w.first;
    if (w.second) return store.SetNodeMtime(c, rows[i].ID, mtime[i]);
    return store.SetNodeSize(c, rows[i].ID, size[i]);
  };
  // One transaction per group of writes; a group whose transaction fails is
  // written again one by one, so the writes before the first failure stay.
  for (size_t begin = 0; begin < writes.size(); begin += kFolderSizeWrites) {
    const size_t end = std::min(writes.size(), begin + kFolderSizeWrites);
    auto st = store.WithTx(ctx, [&](const base::Context& tx) -> base::Status {
      for (size_t k = begin; k < end; ++k) TRY(write(tx, writes[k]));
      return base::Ok();
    });
    if (st) continue;
    TRY(ctx.Err());
    for (size_t k = begin; k < end; ++k) TRY(write(ctx, writes[k]));
  }
  return base::Ok();
}

}  // namespace tavmo::sync
