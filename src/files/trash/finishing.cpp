#include "files/trash/finishing.h"

#include <charconv>

#include "base/strings.h"
#include "backends/rowgate/rowgate.h"
#include "backends/storage/guards.h"

namespace tavmo::trash {

base::Status checkRename(const std::vector<std::string>& sources, std::string_view target) {
  if (sources.size() != 1) return base::Fail(ErrRenameOneItem);
  if (target.ends_with('/') || normalizeSource(target).empty()) return base::Fail(ErrRenameNoTarget);
  return base::Ok();
}

base::Result<std::vector<int64_t>> trashIDs(const std::vector<std::string>& sources) {
  std::vector<int64_t> out;
  for (const auto& s : sources) {
    int64_t id = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || id <= 0 || s[0] == '+') {
      return base::Fail(base::Errorf("ops: a restore or a purge names trash entries by id, not {}", base::Quote(s)));
    }
    out.push_back(id);
  }
  return out;
}

base::Status runRestore(const base::Context& ctx, Restorer* restorer, int64_t storage_id, std::string_view source,
                        const std::function<void()>& end_turn) {
  base::Context c = base::WithoutCancel(ctx);
  if (!restorer) return base::Fail(ErrNoRestorer);
  auto ids = TRY(trashIDs({std::string(source)}));
  std::vector<std::string> fence;
  if (auto* f = dynamic_cast<RestoreFencer*>(restorer)) fence = f->RestoreFence(c, storage_id, ids[0]);
  rowgate::Release release = TRY(rowgate::HoldCtx(base::Background(), storage_id, fence));
  if (end_turn) end_turn();
  auto st = restorer->RestoreNode(c, storage_id, ids[0]);
  release();
  return st;
}

base::Status runPurge(const base::Context& ctx, Purger* purger, int64_t storage_id, std::string_view source) {
  base::Context c = base::WithoutCancel(ctx);
  if (!purger) return base::Fail(ErrNoPurger);
  auto ids = TRY(trashIDs({std::string(source)}));
  return purger->PurgeNode(c, storage_id, ids[0]);
}

}  // namespace tavmo::trash
