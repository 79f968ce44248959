// The search administration endpoints: the full-text index's figures, a
// rebuild of the index in the background, and the typed search settings
// (read with their bounds, changed after every bound is checked). The
// index is one for the whole instance, so every endpoint answers only
// requests of the platform's own tenant.
//
// Without an index (it could not be opened, or is off) the figures read
// as disabled and zero, a rebuild is refused, and the stored settings are
// still shown and changed.
//
// A SearchAdmin is built once at start and only read afterwards; the index
// and the catalogue are safe for concurrent use.
#pragma once

#include <memory>

#include "catalogue/db/store_fwd.h"
#include "content/search/disk_index.h"
#include "content/search/settings.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"
#include "lib/http/router.h"

namespace tavmo::handlers::searchadmin {

class SearchAdmin {
 public:
  // The index; null without one.
  std::shared_ptr<search::DiskIndex> Index;
  // The catalogue: the settings and, unless Lister is set, the nodes a
  // rebuild reads.
  std::shared_ptr<db::Store> Store;
  search::SettingSpecs Specs;
  // The nodes a rebuild indexes; absent: the catalogue's.
  search::NodeLister Lister;

  // GET .../search/stats.
  void Stats(http::ResponseWriter& w, http::Request& r) const;
  // POST .../search/rebuild?content=.
  void Rebuild(http::ResponseWriter& w, http::Request& r) const;
  // GET .../search/settings.
  void Settings(http::ResponseWriter& w, http::Request& r) const;
  // PATCH .../search/settings.
  void UpdateSettings(http::ResponseWriter& w, http::Request& r) const;
};

// Registers SearchAdmin.Stats, .Rebuild, .Settings and .UpdateSettings.
void RegisterSearchAdmin(routes::HandlerSet& set, const std::shared_ptr<SearchAdmin>& h);
// The same four operations on a router of their own, for another
// administration door (GET /stats, POST /rebuild, GET and PATCH /settings).
void MountSearchAdmin(http::Router& r, const std::shared_ptr<SearchAdmin>& h);

}  // namespace tavmo::handlers::searchadmin
