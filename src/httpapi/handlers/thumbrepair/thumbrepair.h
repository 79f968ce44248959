// The thumbnail tools of the administration: a repair job that draws
// missing, failed, skipped or stale thumbnails again (or all of them) on
// the file-operations queue and the latest job's progress; the files whose
// thumbnails failed, were skipped or needed a fallback, with their reasons
// decoded; the count of ready thumbnails by the generator that drew them;
// and the typed thumbnail settings.
//
// Callers of a tenant act within their tenant's storages, and a caller
// held to a folder (a confined token) within that folder: it sees only the
// problems and generators below it, and of a job somebody else started
// over more than its folder only whether one runs. Only the platform's own
// tenant changes the settings, every bound checked before anything is
// stored.
//
// A ThumbRepair is built once at start and only read afterwards; the
// catalogue and the queue are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "edge/dbsetting/dbsetting.h"
#include "files/ops/service.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::thumbrepair {

// The five thumbnail settings, as the server declares them.
struct SettingSpecs {
  const dbsetting::BoolSpec* FolderPreviews = nullptr;  // thumbs.folder_previews
  const dbsetting::IntSpec* SvgMaxMB = nullptr;         // thumbs.svg_max_mb
  const dbsetting::IntSpec* SvgTimeout = nullptr;       // thumbs.svg_timeout_seconds
  const dbsetting::IntSpec* OfficeMaxMB = nullptr;      // thumbs.office_max_mb
  const dbsetting::IntSpec* OfficeSlots = nullptr;      // thumbs.office_slots
};

class ThumbRepair {
 public:
  std::shared_ptr<db::Store> Store;
  // The queue that runs repair jobs; null: no jobs (Start answers 503).
  std::shared_ptr<ops::Service> Ops;
  SettingSpecs Specs;
  // How long Start waits for a job to end before answering 202; zero or
  // less: 3 seconds.
  base::Duration Wait{};
  // Drops the thumbnail drawer's cached settings after a change; absent
  // when nothing caches them.
  std::function<void()> ForgetSettings;

  // GET .../tools/thumbnails/repair.
  void Status(http::ResponseWriter& w, http::Request& r) const;
  // POST .../tools/thumbnails/repair {"path", "mode"}.
  void Start(http::ResponseWriter& w, http::Request& r) const;
  // GET .../tools/thumbnails/problems.
  void Problems(http::ResponseWriter& w, http::Request& r) const;
  // GET .../tools/thumbnails/generators.
  void Generators(http::ResponseWriter& w, http::Request& r) const;
  // GET .../tools/thumbnails/settings.
  void Settings(http::ResponseWriter& w, http::Request& r) const;
  // PATCH .../tools/thumbnails/settings.
  void UpdateSettings(http::ResponseWriter& w, http::Request& r) const;
};

// Registers ThumbRepair.Status, .Start, .Problems, .Generators, .Settings
// and .UpdateSettings.
void RegisterThumbRepair(routes::HandlerSet& set, const std::shared_ptr<ThumbRepair>& h);

}  // namespace tavmo::handlers::thumbrepair
