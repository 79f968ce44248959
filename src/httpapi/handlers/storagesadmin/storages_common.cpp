#include "httpapi/handlers/storagesadmin/storages_common.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "backends/storage/registry.h"
#include "backends/storage/secrets.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "content/scanrule/scanrule.h"
#include "content/sync/worker.h"
#include "httpapi/handlers/kit/answers.h"
#include "kit/sysmem/sysmem.h"

namespace tavmo::handlers::storagesadmin {

namespace {

constexpr int64_t kMaxStorageBody = 1 << 20;

// The advice's memory source of a memory figure's label.
std::string memorySource(std::string_view label) {
  if (label == sysmem::kSourceHost) return "host";
  if (label == sysmem::kSourceCgroupV2 || label == sysmem::kSourceCgroupV1) return "container";
  return {};
}

}  // namespace

nlohmann::ordered_json storageShown(const model::Storage& st) {
  model::Storage shown = st;
  shown.ConfigJSON = storage::MaskSecrets(st.Driver, st.ConfigJSON.text);
  nlohmann::ordered_json j;
  model::to_json(j, shown);
  return j;
}

bool lazyAllowed(std::string_view driver) {
  return !driver.empty() && static_cast<bool>(model::ValidateSyncModeFor(model::SyncModeLazy, driver));
}

std::string defaultSyncMode(std::string_view driver) {
  return std::string(lazyAllowed(driver) ? model::SyncModeLazy : model::SyncModePoll);
}

std::string syncSuggestion(const model::Storage& st) {
  if ((st.SyncMode.empty() || st.SyncMode == model::SyncModePoll) && lazyAllowed(st.Driver)) {
    return std::string(model::SyncModeLazy);
  }
  return {};
}

base::Result<storage::Config> configOf(const model::Storage& st) {
  if (base::TrimSpace(st.ConfigJSON.text).empty()) return storage::Config::object();
  try {
    auto j = storage::Config::parse(st.ConfigJSON.text);
    if (!j.is_object()) return base::Fail(base::Errorf("storage config: a JSON object is needed, not {}", j.type_name()));
    return j;
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("storage config: {}", e.what()));
  }
}

std::string rootFieldKey(std::string_view driver) {
  auto d = storage::DescriptorFor(driver);
  if (!d) return {};
  auto f = d->RootField();
  return f ? f->Key : std::string();
}

base::Status validateStorageRootPath(const model::Storage& st) {
  auto cfg = TRY(configOf(st));
  return storage::ValidateNonRootPath(st.Driver, cfg);
}

base::Status validateScanExclusions(const model::Storage& st) {
  auto cfg = TRY(configOf(st));
  TRY(scanrule::FromConfig(cfg));
  return base::Ok();
}

base::Status validateLazySettings(const model::Storage& st) {
  if (st.SyncMode != model::SyncModeLazy) return base::Ok();
  auto cfg = TRY(configOf(st));
  return storage::ValidateLazyConfig(cfg);
}

std::optional<std::string> localRootOf(const model::Storage& st) {
  if (st.Driver != "local") return std::nullopt;
  auto cfg = configOf(st);
  if (!cfg) return std::nullopt;
  std::string folder = storage::ConfigString(*cfg, "path");
  if (base::TrimSpace(folder).empty()) folder = storage::ConfigString(*cfg, "root");
  if (base::TrimSpace(folder).empty()) return std::nullopt;
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::string(base::TrimSpace(folder)), ec);
  if (ec) return std::nullopt;
  return abs.lexically_normal().string();
}

bool touchesDataFolder(std::string_view folder, std::string_view dataDir) {
  if (base::TrimSpace(folder).empty() || base::TrimSpace(dataDir).empty()) return false;
  auto canonical = [](std::string_view p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::string(p), ec);
    auto c = std::filesystem::weakly_canonical(abs, ec);
    if (ec) c = abs.lexically_normal();
    // Without a trailing separator, so that "/a/b/" and "/a/b" compare.
    std::string s = c.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  std::string f = canonical(folder), d = canonical(dataDir);
  auto within = [](const std::string& inner, const std::string& outer) {
    if (inner == outer) return true;
    if (outer == "/") return true;
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
  };
  return within(f, d) || within(d, f);
}

std::optional<netfs::Info> storageFS(const model::Storage& st) {
  auto folder = localRootOf(st);
  if (!folder) return std::nullopt;
  auto [info, answered] = netfs::ProbeWithin(*folder, base::seconds(2));
  if (!answered || !info.Network) return std::nullopt;
  return info;
}

base::Result<syncadvice::Advice> adviceFor(const base::Context& ctx, db::Store& store, const sync::Worker* worker,
                                           const model::Storage* st, std::string_view mode, int64_t interval_s) {
  base::Duration fallback = sync::DefaultInterval(worker);
  if (fallback <= base::Duration::zero()) fallback = base::seconds(900);
  std::optional<syncadvice::Scan> scan;
  bool network = false;
  if (st != nullptr) {
    auto run = store.LastMeasuredSyncRun(ctx, st->ID);
    if (!run && !db::IsNotFound(run.error())) return base::Fail(run.error());
    if (run && run->FinishedAt) {
      syncadvice::Scan s;
      s.Duration = *run->FinishedAt - run->StartedAt;
      s.Entries = run->SeenCount;
      s.FinishedAt = *run->FinishedAt;
      if (run->PeakMemBytes > 0) s.PeakMemBytes = static_cast<uint64_t>(run->PeakMemBytes);
      scan = s;
    }
    if (mode == model::SyncModeFSNotify) network = storageFS(*st).has_value();
  }
  sysmem::Allocation mem = sysmem::Allocated();
  return syncadvice::Judge(mode, base::seconds(interval_s), fallback, scan, mem.Bytes, memorySource(mem.Source),
                           network);
}

nlohmann::ordered_json savedAnswer(const base::Context& ctx, db::Store& store, const sync::Worker* worker,
                                   const model::Storage& st) {
  nlohmann::ordered_json j = storageShown(st);
  if (auto advice = adviceFor(ctx, store, worker, &st, st.SyncMode, st.SyncIntervalS)) {
    nlohmann::ordered_json a;
    syncadvice::to_json(a, *advice);
    j["interval_advice"] = std::move(a);
  }
  return j;
}

std::optional<std::string> readStorageBody(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadBody(r, kMaxStorageBody);
  if (!body) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  return std::move(*body);
}

void writeStoreFailure(http::ResponseWriter& w, const base::Error& err) { kit::WriteErrorText(w, 500, err.message()); }

}  // namespace tavmo::handlers::storagesadmin
