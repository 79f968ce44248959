#include "catalogue/model/files.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "base/strings.h"

namespace tavmo::model {

namespace {

constexpr std::array<std::string_view, 4> kValidSyncModes = {SyncModePoll, SyncModeFSNotify, SyncModeOnDemand,
                                                             SyncModeLazy};
// Drivers whose folders can be catalogued when first opened.
constexpr std::array<std::string_view, 1> kLazyDrivers = {"local"};

std::string JoinViews(std::span<const std::string_view> items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string Node::ContentFingerprint() const {
  if (!Etag.empty()) return Etag;
  int64_t ms = BackendMtime ? base::UnixMillis(*BackendMtime) : 0;
  return fmt::format("{}:{}", Size, ms);
}

bool TransferLanded(const Node* node, int64_t size, base::Time object_time) {
  if (node == nullptr || size != node->Size || base::IsZero(object_time)) return false;
  base::Time ref = node->BackendMtime ? *node->BackendMtime : node->DBMtime;
  return object_time >= ref - base::seconds(2);
}

bool SyncModeImplemented(std::string_view mode) {
  return mode.empty() || std::ranges::find(kValidSyncModes, mode) != kValidSyncModes.end();
}

base::Status ValidateSyncMode(std::string_view mode) {
  if (SyncModeImplemented(mode)) return base::Ok();
  if (mode == SyncModePush) {
    return base::Fail(base::Errorf(
        "sync_mode {} is not implemented: nothing in tavmo receives backend pushes, so the storage would silently "
        "poll instead. Use {} and trigger POST /api/admin/storages/{{id}}/sync from whatever writes to the backend, "
        "or {}",
        base::Quote(SyncModePush), base::Quote(SyncModeOnDemand), base::Quote(SyncModePoll)));
  }
  return base::Fail(base::Errorf("invalid sync_mode {} (valid: {})", base::Quote(mode), JoinViews(kValidSyncModes)));
}

base::Status ValidateSyncModeFor(std::string_view mode, std::string_view driver) {
  if (auto st = ValidateSyncMode(mode); !st) return st;
  if (mode != SyncModeLazy) return base::Ok();
  if (std::ranges::find(kLazyDrivers, driver) != kLazyDrivers.end()) return base::Ok();
  return base::Fail(base::Errorf("sync_mode {} is only available on {} storages; a {} storage can use {} or {}",
                                 base::Quote(SyncModeLazy), JoinViews(kLazyDrivers), base::Quote(driver),
                                 base::Quote(SyncModePoll), base::Quote(SyncModeOnDemand)));
}

bool CatalogueFolder::Catalogued() const {
  return (State == CatalogueFolderCatalogued || State == CatalogueFolderWatched) && ReconciledAt.has_value();
}

}  // namespace tavmo::model
