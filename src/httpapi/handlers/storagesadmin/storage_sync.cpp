// POST /api/admin/storages/{id}/sync: a full sync now, or the rescan of one
// folder.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/time.h"
#include "content/sync/worker.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/storagesadmin/storagesadmin.h"
#include "httpapi/handlers/storagesadmin/storages_common.h"

namespace tavmo::handlers::storagesadmin {

namespace {

constexpr base::Duration kFullSyncLimit = std::chrono::hours(6);
constexpr base::Duration kRescanLimit = std::chrono::minutes(10);

constexpr std::string_view kStartedNote = "the sync runs in the background; watch its progress under sync runs";
constexpr std::string_view kRunningNote =
    "a scan is already running for this storage; no second one was started - watch its progress under sync runs";
constexpr std::string_view kRescanRunningNote =
    "a scan is already running for this storage; no folder rescan was started - ask again once it has finished";

nlohmann::ordered_json rescanAnswer(const sync::FolderRescan& done) {
  nlohmann::ordered_json j{{"path", done.Path},       {"scanned", done.Scanned}, {"added", done.Added},
                           {"updated", done.Updated}, {"removed", done.Removed}, {"reconciled", done.Reconciled}};
  if (!done.RemovalSkipped.empty()) j["removal_skipped"] = done.RemovalSkipped;
  return j;
}

}  // namespace

void Storages::TriggerSync(http::ResponseWriter& w, http::Request& r) const {
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  if (!kit::OwnsStorage(w, r, *id, "storage")) return;
  if (Worker == nullptr) return kit::WriteErrorText(w, 503, "worker offline");
  if (std::string given = r.QueryValue("path"); !given.empty()) {
    auto scoped = sync::ScopePath(given);
    if (!scoped) return kit::WriteErrorText(w, 400, scoped.error().message());
    if (!scoped->empty()) return rescanFolder(w, r, *id, *scoped);
  }
  auto started = Worker->StartScan(*id, kFullSyncLimit);
  if (!started) {
    if (base::Is(started.error(), sync::kErrNoSyncer)) return kit::WriteErrorText(w, 404, "storage not found");
    return writeStoreFailure(w, started.error());
  }
  kit::WriteJSON(w, 202,
                 nlohmann::ordered_json{{"ok", true},
                                        {"status", *started ? "started" : "running"},
                                        {"note", *started ? kStartedNote : kRunningNote}});
}

void Storages::rescanFolder(http::ResponseWriter& w, http::Request& r, int64_t id, const std::string& path) const {
  if (!Worker->Known(id)) return kit::WriteErrorText(w, 404, "storage not found");
  // A client that goes away does not stop the rescan half way.
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(r.Context()), kRescanLimit);
  auto [done, status] = Worker->RescanFolder(ctx, id, path);
  bool timedOut = ctx.Done();
  cancel();
  nlohmann::ordered_json out = rescanAnswer(done);
  if (status) {
    out["ok"] = true;
    return kit::WriteJSON(w, 200, out);
  }
  const base::Error& err = status.error();
  if (base::Is(err, sync::kErrRunInProgress)) {
    return kit::WriteJSON(w, 202, nlohmann::ordered_json{{"ok", true}, {"status", "running"}, {"note", kRescanRunningNote}});
  }
  if (base::Is(err, sync::kErrNoSyncer)) return kit::WriteErrorText(w, 404, "storage not found");
  if (base::Is(err, sync::kErrFolderNotCatalogued)) {
    return kit::WriteErrorText(w, 404, err.message() + "; rescan the folder above it, or run a full scan");
  }
  if (base::Is(err, sync::kErrPathIsFile) || base::Is(err, sync::kErrNotAFolder)) {
    return kit::WriteErrorText(w, 400, err.message());
  }
  if (timedOut || base::Is(err, base::kErrDeadlineExceeded)) {
    out["error"] = fmt::format(
        "the rescan did not finish within {}: the rows it reached are updated and nothing was removed; rescan a "
        "smaller folder, or run a full scan",
        base::FormatDuration(kRescanLimit));
    return kit::WriteJSON(w, 504, out);
  }
  base::DefaultLogger().Warn("storages: folder rescan failed", {{"storage", id}, {"path", path}, {"err", err}});
  out["error"] = err.message();
  kit::WriteJSON(w, 500, out);
}

}  // namespace tavmo::handlers::storagesadmin
