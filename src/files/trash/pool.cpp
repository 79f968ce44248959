#include "files/trash/pool.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <thread>

#include "base/strings.h"
#include "files/trash/tree.h"

namespace tavmo::trash {

base::Result<DeleteOutcome> DeleteSource(const base::Context& ctx, storage::Driver& drv, int64_t storage_id,
                                         std::string_view source, DeleteMirror* mirror, const HoldFunc& hold) {
  rowgate::Held held;
  if (hold) held.release = TRY(hold(ctx, {std::string(source)}));

  MoveWrap noted;
  if (mirror)
    noted = [&](std::string_view from, std::string_view key, const std::function<base::Status()>& move) {
      return mirror->RunMove(ctx, storage_id, from, key, move);
    };
  auto put = Put(ctx, drv, source, noted);
  if (put && put->Trashed) {
    if (mirror) mirror->SyncSoftDelete(ctx, storage_id, source, put->Key);
    return DeleteOutcome{put->Key, false, false};
  }
  if (put) {
    if (mirror) mirror->SyncHardDelete(ctx, storage_id, source);
    return DeleteOutcome{"", false, true};
  }
  if (!base::Is(put.error(), ErrNoMoveOrCopy)) return base::Fail(put.error());
  // No trash on this storage: the delete is for good, and says so.
  auto* del = storage::As<storage::Deleter>(drv);
  if (!del) return base::Fail(ErrNotDeletable);
  TRY(del->Delete(ctx, source));
  if (mirror) mirror->SyncHardDelete(ctx, storage_id, source);
  return DeleteOutcome{"", true, false};
}

std::string normalizeSource(std::string_view source) {
  std::string p = base::CleanPath(base::Trim(source, "/"));
  return p == "." ? std::string() : p;
}

std::vector<TopMost> topMostSources(const std::vector<std::string>& sources) {
  std::vector<std::string> norm;
  norm.reserve(sources.size());
  for (const auto& s : sources) norm.push_back(normalizeSource(s));
  std::vector<size_t> order(sources.size());
  std::iota(order.begin(), order.end(), 0);
  auto depth = [&](size_t i) { return std::count(norm[i].begin(), norm[i].end(), '/'); };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return depth(a) < depth(b); });

  std::map<std::string, size_t> chosen;  // normalised path -> index of its top-most source
  std::vector<int64_t> nested(sources.size(), 0);
  std::vector<bool> top(sources.size(), false);
  for (size_t i : order) {
    if (auto it = chosen.find(norm[i]); it != chosen.end()) {
      ++nested[it->second];
      continue;
    }
    bool covered = false;
    for (std::string p = base::PathDir(norm[i]); !p.empty() && p != "." && p != "/"; p = base::PathDir(p)) {
      if (auto it = chosen.find(p); it != chosen.end()) {
        ++nested[it->second];
        covered = true;
        break;
      }
    }
    if (covered) continue;
    chosen.emplace(norm[i], i);
    top[i] = true;
  }
  std::vector<TopMost> out;
  for (size_t i = 0; i < sources.size(); ++i)
    if (top[i]) out.push_back({sources[i], nested[i]});
  return out;
}

void progressGate::maybe(const std::function<void()>& fn) {
  std::lock_guard lk(mu_);
  base::Time now = now_();
  if (last_ && now - *last_ < every_) return;
  last_ = now;
  fn();
}

int DeleteWorkers(int64_t configured) {
  if (configured <= 0) return 1;
  return static_cast<int>(std::min<int64_t>(configured, 1024));
}

DeleteTotals runDeletes(const base::Context& ctx, const std::vector<std::string>& sources, int workers,
                        const DeleteStep& step, const ProgressWrite& write, const base::Logger& log, int64_t op_id,
                        std::string_view kind) {
  std::vector<TopMost> tops = topMostSources(sources);
  int n = std::max(1, std::min<int>(static_cast<int>(tops.size()), DeleteWorkers(workers)));
  progressGate gate(base::seconds(1));
  std::atomic<int64_t> done{0}, failed{0};
  std::atomic<size_t> next{0};
  std::mutex lastMu;
  std::optional<base::Error> last;

  auto work = [&] {
    for (;;) {
      if (ctx.Done()) return;
      size_t i = next.fetch_add(1);
      if (i >= tops.size()) return;
      const TopMost& t = tops[i];
      auto st = step(ctx, t.Source);
      if (!st) {
        failed += 1 + t.Nested;
        {
          std::lock_guard lk(lastMu);
          last = st.error();
        }
        log.Warn("ops: step failed", {{"op", op_id}, {"kind", kind}, {"src", t.Source}, {"err", st.error()}});
      } else {
        done += 1 + t.Nested;
      }
      if (write) gate.maybe([&] { write(done.load(), failed.load()); });
    }
  };
  std::vector<std::thread> threads;
  for (int w = 1; w < n; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return DeleteTotals{done.load(), failed.load(), last};
}

}  // namespace tavmo::trash
