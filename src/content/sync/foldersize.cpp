#include "content/sync/foldersize.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "content/sync/sizerefresh.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::sync {

namespace {

// Folder writes per catalogue transaction.
constexpr size_t kFolderSizeWrites = 1000;

// One folder's new size or new time.
struct folderWrite {
  int64_t id = 0;
  bool time = false;
  int64_t size = 0;
  db::OptTime mtime;
};

// Writes sizes and times in groups of one transaction each; a group whose
// transaction fails is written again one by one, so the writes before the
// first failure stay.
base::Status writeFolders(const base::Context& ctx, db::Store& store, const std::vector<folderWrite>& writes) {
  auto write = [&](const base::Context& c, const folderWrite& w) -> base::Status {
    if (w.time) return store.SetNodeMtime(c, w.id, w.mtime);
    return store.SetNodeSize(c, w.id, w.size);
  };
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

// The turn of one storage's recomputes in this process.
std::shared_ptr<std::mutex> storageTurn(int64_t storage_id) {
  static std::mutex mu;
  static std::map<int64_t, std::shared_ptr<std::mutex>> turns;
  std::lock_guard lk(mu);
  auto& t = turns[storage_id];
  if (!t) t = std::make_shared<std::mutex>();
  return t;
}

bool laterTime(const db::OptTime& a, const db::OptTime& b) { return a && (!b || *a > *b); }

}  // namespace

base::Status RecomputeFolderSizes(const base::Context& ctx, db::Store& store, int64_t storage_id) {
  auto turn = storageTurn(storage_id);
  std::lock_guard lk(*turn);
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
  std::vector<folderWrite> writes;
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].IsDir && size[i] != rows[i].Size) writes.push_back({rows[i].ID, false, size[i], {}});
  }
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].IsDir && mtime[i] != rows[i].Mtime) writes.push_back({rows[i].ID, true, 0, mtime[i]});
  }
  return writeFolders(ctx, store, writes);
}

base::Status RecomputeChangedFolderSizes(const base::Context& ctx, db::Store& store, int64_t storage_id,
                                         const std::set<std::string>& changed) {
  // The changed folders and every ancestor, but the root, which has no row.
  std::set<std::string> folders;
  for (const auto& c : changed) {
    for (std::string d = cleanDir(c); !d.empty();) {
      if (!folders.insert(d).second) break;  // its ancestors are in already
      auto slash = d.rfind('/');
      d = slash == std::string::npos ? std::string() : d.substr(0, slash);
    }
  }
  if (folders.size() > kIncrementalFolders) return RecomputeFolderSizes(ctx, store, storage_id);
  std::vector<std::string> order(folders.begin(), folders.end());
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(order.begin(), order.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });

  // A told folder the catalogue no longer holds at its path may have moved
  // since its change was told, with the change inside it: its new place was
  // never named, so only the whole storage is sure to come out right.
  auto gone = [&] { return RecomputeFolderSizes(ctx, store, storage_id); };
  auto turn = storageTurn(storage_id);
  std::unique_lock lk(*turn);
  // Deepest first, so a folder sums what its recomputed subfolders hold now.
  std::unordered_map<int64_t, std::pair<int64_t, db::OptTime>> now;
  std::vector<folderWrite> sizes, times;
  for (const auto& p : order) {
    TRY(ctx.Err());
    auto dir = store.GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, "/" + p));
    if (!dir) {
      if (!db::IsNotFound(dir.error())) return base::Fail(dir.error());
      lk.unlock();
      return gone();
    }
    if (dir->Type != model::NodeTypeDir) continue;
    std::vector<model::Node> kids = TRY(store.ListNodesByParent(ctx, storage_id, dir->ID));
    int64_t total = 0;
    db::OptTime latest = dir->BackendMtime;
    for (const auto& k : kids) {
      if (k.Path.empty()) continue;  // as the whole recompute, rows with a path only
      auto fresh = now.find(k.ID);
      const int64_t size = fresh != now.end() ? fresh->second.first : k.Size;
      const db::OptTime& mtime = fresh != now.end() ? fresh->second.second : k.BackendMtime;
      total += size;
      if (laterTime(mtime, latest)) latest = mtime;
    }
    now[dir->ID] = {total, latest};
    if (total != dir->Size) sizes.push_back({dir->ID, false, total, {}});
    if (latest != dir->BackendMtime) times.push_back({dir->ID, true, 0, latest});
  }
  sizes.insert(sizes.end(), times.begin(), times.end());
  return writeFolders(ctx, store, sizes);
}

}  // namespace tavmo::sync
