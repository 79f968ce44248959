// GET /api/admin/sync-runs, /sync-runs/{id}, /storages/{id}/sync-runs,
// /storages/{id}/drift and /storage-drivers.
#include <charconv>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "backends/storage/registry.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/storagesadmin/storages_common.h"
#include "httpapi/handlers/storagesadmin/storagesadmin.h"

namespace tavmo::handlers::storagesadmin {

namespace {

// The query value as a decimal integer (the whole text), or none.
std::optional<int64_t> runsQueryInt(const http::Request& r, std::string_view key) {
  std::string text = r.QueryValue(key);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The query's limit when it is a whole number from 1 to most, else fallback.
int64_t limitWithin(const http::Request& r, int64_t most, int64_t fallback) {
  auto v = runsQueryInt(r, "limit");
  return v && *v >= 1 && *v <= most ? *v : fallback;
}

}  // namespace

void StoragesAdmin::SyncRuns(http::ResponseWriter& w, http::Request& r) const {
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  if (!kit::OwnsStorageQuiet(r, *id)) {
    return kit::WriteJSON(w, 200, nlohmann::ordered_json{{"entries", nlohmann::ordered_json::array()}, {"total", 0}});
  }
  auto page = Store->ListSyncRunsAcrossAll(r.Context(), *id, "", limitWithin(r, 500, 50), 0);
  if (!page) return writeStoreFailure(w, page.error());
  if (!page->Items.empty()) {
    db::IDs ids;
    for (const auto& run : page->Items) ids.push_back(run.ID);
    // Without the figures the runs are still worth showing.
    if (auto peaks = Store->SyncRunPeaks(r.Context(), ids)) {
      for (auto& run : page->Items) {
        auto it = peaks->find(run.ID);
        run.PeakMemBytes = it == peaks->end() ? 0 : it->second;
      }
    }
  }
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& run : page->Items) {
    nlohmann::ordered_json j;
    model::to_json(j, run);
    entries.push_back(std::move(j));
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"entries", std::move(entries)}, {"total", page->Total}});
}

void StoragesAdmin::Drift(http::ResponseWriter& w, http::Request& r) const {
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  if (!kit::OwnsStorageQuiet(r, *id)) {
    return kit::WriteJSON(w, 200, nlohmann::ordered_json{{"entries", nlohmann::ordered_json::array()}});
  }
  auto conflicts = Store->ListSyncConflictsByStorage(r.Context(), *id, limitWithin(r, 1000, 100));
  if (!conflicts) return writeStoreFailure(w, conflicts.error());
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& c : *conflicts) {
    nlohmann::ordered_json j;
    model::to_json(j, c);
    entries.push_back(std::move(j));
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"entries", std::move(entries)}});
}

void SyncAdmin::List(http::ResponseWriter& w, http::Request& r) const {
  int64_t storage = runsQueryInt(r, "storage_id").value_or(0);
  std::string status = r.QueryValue("status");
  int64_t limit = limitWithin(r, 500, 50);
  int64_t offset = 0;
  if (auto v = runsQueryInt(r, "offset"); v && *v >= 0) offset = *v;
  auto page = Store->ListSyncRunsAcrossAll(r.Context(), storage, status, limit, offset);
  if (!page) return writeStoreFailure(w, page.error());
  std::vector<model::SyncRun> runs = std::move(page->Items);
  int64_t total = page->Total;
  if (auto scope = kit::ConfinedScope(r.Context())) {
    std::unordered_set<int64_t> own(scope->StorageIDs.begin(), scope->StorageIDs.end());
    std::erase_if(runs, [&](const model::SyncRun& run) { return !own.contains(run.StorageID); });
    total = static_cast<int64_t>(runs.size());
  }
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& run : runs) {
    nlohmann::ordered_json j;
    model::to_json(j, run);
    entries.push_back(std::move(j));
  }
  kit::WriteJSON(w, 200,
            nlohmann::ordered_json{{"entries", std::move(entries)}, {"total", total}, {"limit", limit}, {"offset", offset}});
}

void SyncAdmin::Detail(http::ResponseWriter& w, http::Request& r) const {
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  auto run = Store->GetSyncRun(r.Context(), *id);
  if (!run || run->ID == 0) return kit::WriteErrorText(w, 404, "not found");
  if (!kit::OwnsStorage(w, r, run->StorageID, "")) return;
  nlohmann::ordered_json runJSON;
  model::to_json(runJSON, *run);
  nlohmann::ordered_json conflicts = nullptr;
  if (auto list = Store->ListSyncConflictsByRun(r.Context(), run->ID)) {
    conflicts = nlohmann::ordered_json::array();
    for (const auto& c : *list) {
      nlohmann::ordered_json j;
      model::to_json(j, c);
      conflicts.push_back(std::move(j));
    }
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"run", std::move(runJSON)}, {"conflicts", std::move(conflicts)}});
}

void StorageDrivers::List(http::ResponseWriter& w, http::Request&) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& d : storage::Descriptors()) {
    if (lazyAllowed(d.Driver)) d.LazyFields = storage::LazyFields();
    d.DefaultSyncMode = defaultSyncMode(d.Driver);
    nlohmann::ordered_json j;
    storage::to_json(j, d);
    out.push_back(std::move(j));
  }
  kit::WriteJSON(w, 200, out);
}

}  // namespace tavmo::handlers::storagesadmin
