#include "cmd/tavmo/sync_copies.h"

#include <algorithm>

#include "base/strings.h"
#include "lib/crypto/hash.h"

namespace tavmo::cmd {

namespace {

inline const base::Sentinel errTrashTooLarge{"the trash holds more entries than one discard reads"};

}  // namespace

serverCopies::serverCopies(copyAPI& api, std::string_view remote) : api_(api) {
  size_t sep = remote.find("://");
  storage_ = std::string(sep == std::string_view::npos ? remote : remote.substr(0, sep));
}

base::Result<std::string> serverCopies::FindCopy(const base::Context& ctx, const filesync::CopyCheck& check) {
  auto trash = inTrash(ctx, check);
  if (trash && !trash->empty()) return trash;
  auto stored = inStorage(ctx, check);
  if (stored && !stored->empty()) return stored;
  if (!trash) return base::Fail(base::Wrap(trash.error(), "the server's trash could not be searched"));
  if (stored) return std::string();
  return base::Fail(base::Wrapf(stored.error(), "the server could not search {}:// for it", storage_));
}

void serverCopies::loadTrash(const base::Context& ctx) {
  if (loaded_) return;
  loaded_ = true;
  bySize_.clear();
  for (int page = 0; page < kTrashPages; ++page) {
    auto p = api_.Trash(ctx, 0, kTrashPage, page * kTrashPage);
    if (!p) {
      trashErr_ = p.error();
      return;
    }
    for (const cliclient::TrashEntry& e : p->Entries) bySize_[e.Size].push_back(e);
    if (static_cast<int64_t>(p->Entries.size()) < kTrashPage || (page + 1) * kTrashPage >= p->Total) return;
  }
  trashErr_ = base::Error(errTrashTooLarge);
}

base::Result<std::string> serverCopies::inTrash(const base::Context& ctx, const filesync::CopyCheck& check) {
  loadTrash(ctx);
  auto noCopy = [&]() -> base::Result<std::string> {
    if (trashErr_) return base::Fail(*trashErr_);
    return std::string();
  };
  auto group = bySize_.find(check.Size);
  if (group == bySize_.end() || group->second.empty()) return noCopy();
  std::vector<cliclient::TrashEntry> kept = group->second;
  std::stable_partition(kept.begin(), kept.end(), [&](const cliclient::TrashEntry& e) { return e.Name == check.Name; });
  if (kept.size() > kTrashPerFile) kept.resize(kTrashPerFile);

  std::vector<cliclient::TrashSameItem> items;
  items.reserve(kept.size());
  for (const auto& e : kept) items.push_back({e.ID, check.SHA256});
  auto answers = TRY(api_.TrashSame(ctx, items));
  bool unchecked = false;
  for (const cliclient::TrashSameAnswer& a : answers) {
    if (!a.Checked) {
      unchecked = true;
      continue;
    }
    if (!a.Same) continue;
    auto it = std::find_if(kept.begin(), kept.end(), [&](const cliclient::TrashEntry& e) { return e.ID == a.ID; });
    if (it != kept.end()) return "trash: " + it->Location();
  }
  if (unchecked) return base::Fail(base::Error("the server did not compare every trash entry of its size"));
  return noCopy();
}

base::Result<std::string> serverCopies::inStorage(const base::Context& ctx, const filesync::CopyCheck& check) {
  if (storage_.empty()) return base::Fail(base::Error("the pair names no storage"));
  base::Values filters;
  const std::string size = std::to_string(check.Size);
  filters.Set("type", "file");
  filters.Set("min_size", size);
  filters.Set("max_size", size);
  filters.Set("under", storage_ + "://");
  auto found = TRY(api_.SearchFiltered(ctx, check.Name, "name", 0, kSearchLimit, filters));
  int compared = 0;
  for (const cliclient::SearchHit& hit : found.Results) {
    if (hit.Type != "file" || hit.Name != check.Name || hit.Size != check.Size) continue;
    if (compared == kDownloadsPerFile) break;
    if (downloaded_ + check.Size > kDownloadBudget) return base::Fail(base::Error("too large to compare in one discard"));
    ++compared;
    std::string where = storage_ + "://" + std::string(base::Trim(hit.Path, "/"));
    crypto::Hasher sum = crypto::Hasher::Sha256();
    int64_t written = 0;
    auto n = api_.DownloadSized(ctx, where, sum, check.Size, &written);
    downloaded_ += n ? *n : written;
    if (!n) return base::Fail(n.error());
    if (base::HexEncode(sum.Sum()) == check.SHA256) return where;
  }
  return std::string();
}

}  // namespace tavmo::cmd
