// GET /api/admin/storages, /storages/{id} and the interval advice, and the
// registration of the package's handlers.
#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "content/sync/worker.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/storagesadmin/storages_common.h"
#include "httpapi/handlers/storagesadmin/storagesadmin.h"

namespace tavmo::handlers::storagesadmin {

namespace {

// Adds the worker's lazy catalogue and coverage notes of the storage.
void addCoverage(nlohmann::ordered_json& j, const base::Context& ctx, sync::Worker* worker, const model::Storage& st) {
  if (worker == nullptr) return;
  if (auto [status, lazy] = worker->CatalogueStatus(ctx, st.ID); lazy && status) {
    j["catalogue"] = nlohmann::json(*status);
  }
  if (auto coverage = worker->CatalogueCoverage(ctx, st)) j["coverage"] = nlohmann::json(*coverage);
}

void addFilesystem(nlohmann::ordered_json& j, const model::Storage& st) {
  if (auto fs = storageFS(st)) j["filesystem"] = nlohmann::json(*fs);
}

nlohmann::ordered_json statsOf(const base::Context& ctx, db::Store& store, int64_t id) {
  nlohmann::ordered_json stats{{"file_count", 0}, {"total_size_bytes", 0}};
  if (auto totals = store.StorageStats(ctx, id)) {
    stats["file_count"] = totals->Files;
    stats["total_size_bytes"] = totals->Bytes;
  }
  return stats;
}

// A whole number of 0 or more, the whole text.
std::optional<int64_t> wholeSeconds(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

void Storages::List(http::ResponseWriter& w, http::Request& r) const {
  std::string role = r.QueryValue("role");
  bool light = r.QueryValue("stats") == "none";
  auto storages = Store->ListStorages(r.Context());
  if (!storages) return writeStoreFailure(w, storages.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& st : *storages) {
    if (!role.empty() && (st.Role.empty() ? std::string("primary") : st.Role) != role) continue;
    nlohmann::ordered_json entry = storageShown(st);
    if (light) {
      entry["stats"] = nlohmann::ordered_json{{"file_count", 0}, {"total_size_bytes", 0}};
      entry["running"] = false;
    } else {
      entry["stats"] = statsOf(r.Context(), *Store, st.ID);
      if (auto last = Store->GetLastSyncRun(r.Context(), st.ID)) {
        if (!last->Status.empty()) entry["last_sync_state"] = last->Status;
        if (!last->Error.empty()) entry["last_sync_error"] = last->Error;
      }
      entry["running"] = Worker != nullptr && Worker->Running(st.ID);
      addCoverage(entry, r.Context(), Worker, st);
    }
    if (std::string s = syncSuggestion(st); !s.empty()) entry["sync_suggestion"] = s;
    if (!light) addFilesystem(entry, st);
    out.push_back(std::move(entry));
  }
  kit::WriteJSON(w, 200, out);
}

void Storages::Get(http::ResponseWriter& w, http::Request& r) const {
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  if (!kit::OwnsStorage(w, r, *id, "")) return;
  auto st = Store->GetStorage(r.Context(), *id);
  if (!st) return kit::WriteErrorText(w, 404, "not found");
  nlohmann::ordered_json j = storageShown(*st);
  j["stats"] = statsOf(r.Context(), *Store, st->ID);
  addCoverage(j, r.Context(), Worker, *st);
  if (std::string s = syncSuggestion(*st); !s.empty()) j["sync_suggestion"] = s;
  addFilesystem(j, *st);
  kit::WriteJSON(w, 200, j);
}

void Storages::IntervalAdvice(http::ResponseWriter& w, http::Request& r) const {
  std::optional<model::Storage> st;
  if (!r.PathValue("id").empty()) {
    auto id = kit::PathInt(r, "id");
    if (!id) return kit::WriteErrorText(w, 400, "bad id");
    if (!kit::OwnsStorage(w, r, *id, "")) return;
    auto got = Store->GetStorage(r.Context(), *id);
    if (!got) return kit::WriteErrorText(w, 404, "not found");
    st = std::move(*got);
  }
  std::string mode(base::TrimSpace(r.QueryValue("mode")));
  if (mode.empty() && st) mode = st->SyncMode;
  if (mode.empty()) mode = defaultSyncMode(st ? st->Driver : r.QueryValue("driver"));
  int64_t interval = st ? st->SyncIntervalS : 0;
  if (std::string given(base::TrimSpace(r.QueryValue("interval_s"))); r.Query().Has("interval_s")) {
    auto v = wholeSeconds(given);
    if (!v) return kit::WriteErrorText(w, 400, "interval_s must be a whole number of seconds");
    interval = *v;
  }
  auto advice = adviceFor(r.Context(), *Store, Worker, st ? &*st : nullptr, mode, interval);
  if (!advice) return writeStoreFailure(w, advice.error());
  nlohmann::ordered_json j;
  syncadvice::to_json(j, *advice);
  kit::WriteJSON(w, 200, j);
}

void RegisterStorages(routes::HandlerSet& set, std::shared_ptr<const Storages> storages,
                      std::shared_ptr<const StoragesAdmin> probes, std::shared_ptr<const SyncAdmin> runs) {
  using Op = void (Storages::*)(http::ResponseWriter&, http::Request&) const;
  const std::pair<const char*, Op> ops[] = {
      {"Storages.List", &Storages::List},         {"Storages.Get", &Storages::Get},
      {"Storages.Create", &Storages::Create},     {"Storages.Update", &Storages::Update},
      {"Storages.SetOrder", &Storages::SetOrder}, {"Storages.Delete", &Storages::Delete},
      {"Storages.IntervalAdvice", &Storages::IntervalAdvice}, {"Storages.TriggerSync", &Storages::TriggerSync}};
  for (const auto& [action, op] : ops) {
    set.Set(action, [storages, op](http::ResponseWriter& w, http::Request& r) { ((*storages).*op)(w, r); });
  }
  using ProbeOp = void (StoragesAdmin::*)(http::ResponseWriter&, http::Request&) const;
  const std::pair<const char*, ProbeOp> probeOps[] = {{"StoragesAdmin.Test", &StoragesAdmin::Test},
                                                      {"StoragesAdmin.Discover", &StoragesAdmin::Discover},
                                                      {"StoragesAdmin.SyncRuns", &StoragesAdmin::SyncRuns},
                                                      {"StoragesAdmin.Drift", &StoragesAdmin::Drift}};
  for (const auto& [action, op] : probeOps) {
    set.Set(action, [probes, op](http::ResponseWriter& w, http::Request& r) { ((*probes).*op)(w, r); });
  }
  set.Set("SyncAdmin.List", [runs](http::ResponseWriter& w, http::Request& r) { runs->List(w, r); });
  set.Set("SyncAdmin.Detail", [runs](http::ResponseWriter& w, http::Request& r) { runs->Detail(w, r); });
  auto drivers = std::make_shared<const StorageDrivers>();
  set.Set("StorageDrivers.List", [drivers](http::ResponseWriter& w, http::Request& r) { drivers->List(w, r); });
}

}  // namespace tavmo::handlers::storagesadmin
