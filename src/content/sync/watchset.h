// The watch set of a lazy catalogue: the folders people opened, kept under
// file-system watches so that a change made outside the server brings the
// folder's catalogue up to date and opening it again needs no listing.
//
// The set holds at most maxWatches folders (the one used longest ago goes
// first), drops folders unused for watchTTL, and marks every confirmed
// folder whose watch it gives up so that its next open reconciles it. It
// watches nothing without a local root or on a file system whose events
// cannot be trusted.
//
// Folder paths are in catalogue form ("/" for the root). Every member is
// safe to call from any thread; none calls into the catalogue while holding
// a lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "content/scanrule/scanrule.h"

namespace tavmo::sync {

// Why watching is off ("" while it is on).
inline constexpr std::string_view kWatchUnavailable = "unavailable";
inline constexpr std::string_view kWatchNetworkFS = "network_fs";
inline constexpr std::string_view kWatchUnknownFS = "unknown_fs";

// What a watch set needs of its lazy catalogue.
struct watchOwner {
  int64_t storageID = 0;
  std::string storageName;  // for logs
  std::string label;        // the "storage" label of the lazy metrics
  int64_t maxWatches = 1024;
  base::Duration watchTTL = base::minutes(60);
  std::shared_ptr<db::Store> store;  // folder rows' watch state
  scanrule::Rule rule;
  // Queues a reconcile of the folder with the reason "watch".
  std::function<void(const std::string& folder)> request;
  // Sets the "lazy_watches" gauge of label; none: no metric.
  std::function<void(const std::string& label, int64_t watches)> gauge;
  base::Logger log;
  // Quiet time after a folder's last change event before its reconcile,
  // and the longest a folder with continuing events waits.
  base::Duration quiet = base::seconds(2);
  base::Duration maxWait = base::seconds(10);
};

class watchSet {
 public:
  virtual ~watchSet() = default;

  // Probes the root and makes the event watcher; an error (and offReason)
  // when watching is off. Without a watcher every add is ignored.
  virtual base::Status start() = 0;
  // Stops watching and forgets every entry (no rows are written).
  virtual void close() = 0;
  // (reason, file-system type); reason "" while watching is on.
  virtual std::pair<std::string, std::string> offReason() const = 0;
  virtual void setOff(std::string reason, std::string fsType) = 0;

  // Watches a folder (unconfirmed), or refreshes its use.
  virtual void add(std::string_view folder) = 0;
  // The folder's reconcile finished: a watched folder's row becomes
  // "watched".
  virtual void confirm(const base::Context& ctx, std::string_view folder) = 0;
  // Whether the folder has a confirmed watch.
  virtual bool has(std::string_view folder) const = 0;
  virtual void touch(std::string_view folder) = 0;
  virtual int64_t count() const = 0;
  // Every watched folder equal to folder or below it, sorted; all for "/".
  virtual std::vector<std::string> within(std::string_view folder) const = 0;
  // Drops a folder's watch and releases it.
  virtual void remove(std::string_view folder) = 0;
  // Drops the watches at and below folder without writing rows (they are
  // being deleted).
  virtual void removeUnder(std::string_view folder) = 0;

  // Handles events, flushes due folders to the catalogue and sweeps idle
  // watches until ctx ends.
  virtual void loop(const base::Context& ctx) = 0;
};

inline constexpr base::Duration kWatchProbeLimit = base::seconds(5);

// Whether a watch of root cannot be trusted: ("unknown_fs", "") when the
// file-system probe could not tell within limit, ("network_fs", type) on a
// network file system, ("", "") on a trusted local one.
std::pair<std::string, std::string> watchUntrusted(const std::string& root, base::Duration limit = kWatchProbeLimit);

// How often idle watches are swept: a quarter of the TTL, within 1 to 60
// seconds.
base::Duration watchSweepPeriod(base::Duration ttl);

// The watch set over the local root (absolute, links in it resolved here;
// empty when the driver has none).
std::unique_ptr<watchSet> newWatchSet(watchOwner owner, std::string root);

}  // namespace tavmo::sync
