#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"

namespace tavmo::runtime {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

struct bound {
  const char* name;
  int64_t ThumbLimits::*field;
};
constexpr bound kBounds[] = {
    {"max_input_mb", &ThumbLimits::MaxInputMB},
    {"timeout_s", &ThumbLimits::TimeoutS},
    {"memory_mb", &ThumbLimits::MemoryMB},
    {"concurrency", &ThumbLimits::Concurrency},
};

InstallError noThumbnailsError() {
  InstallError e = InstallError::Of("not_found", "this app draws no thumbnails");
  e.Reason = "no_thumbnails";
  return e;
}
base::Error noThumbnails() { return noThumbnailsError().Err(); }

}  // namespace

nlohmann::ordered_json ToJSON(const ThumbLimits& l) {
  nlohmann::ordered_json j;
  j["max_input_mb"] = l.MaxInputMB;
  j["timeout_s"] = l.TimeoutS;
  j["memory_mb"] = l.MemoryMB;
  j["concurrency"] = l.Concurrency;
  return j;
}

nlohmann::ordered_json ToJSON(const ThumbLimitsAnswer& a) {
  nlohmann::ordered_json j;
  j["values"] = ToJSON(a.Values);
  j["stored"] = ToJSON(a.Stored);
  j["defaults"] = ToJSON(a.Defaults);
  j["min"] = ToJSON(a.Min);
  j["max"] = ToJSON(a.Max);
  j["ext"] = a.Ext;
  j["mime"] = a.Mime;
  return j;
}

ThumbLimitsAnswer ThumbLimitsFor(const appmanifest::Manifest& m, int64_t max_input_bytes, const ThumbLimits& stored) {
  ThumbLimitsAnswer a;
  const int64_t maxInput = std::max<int64_t>(1, max_input_bytes / kMiB);
  a.Min = {1, 1, 16, 1};
  a.Max = {maxInput, 60, 256, 8};
  a.Defaults = {std::min<int64_t>(maxInput, 32), 10, m.MemoryPages() / 16, 2};
  a.Stored = stored;
  for (const bound& b : kBounds) {
    a.Values.*b.field = stored.*b.field >= 1 ? stored.*b.field : a.Defaults.*b.field;
  }
  if (m.Thumbnails) {
    a.Ext = m.Thumbnails->Applies.Ext;
    a.Mime = m.Thumbnails->Applies.Mime;
  }
  return a;
}

ManifestHandlerLists ManifestHandlers(const appmanifest::Manifest& m) {
  ManifestHandlerLists out;
  for (const pluginwire::View& v : m.Views) {
    if (v.Placement != "viewer" || v.UI.empty()) continue;
    assoc::AppHandler h;
    h.ID = "app:" + m.Name + "/" + v.ID;
    h.App = m.Name;
    h.View = v.ID;
    h.Version = m.Version;
    h.Label = v.Label.empty() ? m.Label : v.Label;
    h.Ext = v.Applies.Ext;
    h.Mime = v.Applies.Mime;
    out.Open.push_back(std::move(h));
  }
  if (m.Thumbnails) {
    assoc::AppHandler h;
    h.ID = "app:" + m.Name;
    h.App = m.Name;
    h.Version = m.Version;
    h.Label = m.Label;
    h.Ext = m.Thumbnails->Applies.Ext;
    h.Mime = m.Thumbnails->Applies.Mime;
    out.Thumbnail.push_back(std::move(h));
  }
  return out;
}

std::vector<assoc::AppHandler> Registry::OpenHandlers() const {
  std::vector<assoc::AppHandler> out;
  for (const InstalledPtr& app : All()) {
    if (app->State().Word != kStateRunning || !app->UI()) continue;
    for (assoc::AppHandler& h : ManifestHandlers(app->Manifest).Open) {
      h.Version = app->Row.Version;
      out.push_back(std::move(h));
    }
  }
  return out;
}

std::vector<assoc::AppHandler> Registry::ThumbnailHandlers() const {
  std::vector<assoc::AppHandler> out;
  for (const InstalledPtr& app : All()) {
    if (!app->DrawsThumbnails()) continue;
    for (assoc::AppHandler& h : ManifestHandlers(app->Manifest).Thumbnail) {
      h.Version = app->Row.Version;
      std::tie(h.Ext, h.Mime) = app->ThumbKinds();
      out.push_back(std::move(h));
    }
  }
  return out;
}

base::Result<ThumbLimitsAnswer> Registry::GetThumbLimits(const base::Context& ctx, int64_t id) const {
  auto app = ByID(id);
  if (!app) return base::Fail(InstallError::Of("not_found", "no such plugin").Err());
  const appmanifest::Manifest& m = (*app)->Manifest;
  if (!m.Thumbnails) return base::Fail(noThumbnails());
  auto row = TRY(opts_.Store->GetAppThumbLimits(ctx, id));
  ThumbLimits stored;
  if (row) stored = {row->MaxInputMB, row->TimeoutS, row->MemoryMB, row->Concurrency};
  ThumbLimitsAnswer a = ThumbLimitsFor(m, opts_.MaxInputBytes, stored);
  std::tie(a.Ext, a.Mime) = (*app)->ThumbKinds();
  return a;
}

base::Result<ThumbLimitsAnswer> Registry::PutThumbLimits(const base::Context& ctx, int64_t id, const ThumbLimits& l) {
  if (opts_.Demo) {
    return base::Fail(InstallError::Of("demo_refused", "app plugins cannot be changed on the demo instance").Err());
  }
  auto app = ByID(id);
  if (!app) return base::Fail(InstallError::Of("not_found", "no such plugin").Err());
  const appmanifest::Manifest& m = (*app)->Manifest;
  if (!m.Thumbnails) return base::Fail(noThumbnails());
  const ThumbLimitsAnswer bounds = ThumbLimitsFor(m, opts_.MaxInputBytes, {});
  for (const bound& b : kBounds) {
    const int64_t v = l.*b.field, lo = bounds.Min.*b.field, hi = bounds.Max.*b.field;
    if (v == 0 || (v >= lo && v <= hi)) continue;
    InstallError e = InstallError::Of("out_of_range", fmt::format("{} must be {}..{} (0 = the default)", b.name, lo, hi));
    e.Where = b.name;
    e.Requires = fmt::format("{}..{}", lo, hi);
    return base::Fail(e.Err());
  }
  model::AppThumbLimits row;
  row.PluginID = id;
  row.MaxInputMB = l.MaxInputMB;
  row.TimeoutS = l.TimeoutS;
  row.MemoryMB = l.MemoryMB;
  row.Concurrency = l.Concurrency;
  if (auto st = opts_.Store->PutAppThumbLimits(ctx, row); !st) return base::Fail(st.error());
  {
    // The next drawing reads the new row.
    std::lock_guard lock((*app)->thumb_->mu);
    (*app)->thumb_->stored.reset();
  }
  (*app)->Log("info", fmt::format("thumbnail limits: {} MB, {} s, {} MB of memory, {} at once (0 = the default)",
                                  l.MaxInputMB, l.TimeoutS, l.MemoryMB, l.Concurrency));
  ThumbLimitsAnswer a = ThumbLimitsFor(m, opts_.MaxInputBytes, l);
  std::tie(a.Ext, a.Mime) = (*app)->ThumbKinds();
  return a;
}

}  // namespace tavmo::runtime
