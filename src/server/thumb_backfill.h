// Thumbnail backfill: walks the catalogue of chosen storages and draws the
// thumbnails that are missing or that a selection asks to redo, on a few
// workers fed through a short queue. The `thumb backfill` command, the
// one-shot run at start and the file operations' thumbnail repairs use it.
//
// A storage whose catalogue cannot be trusted to list its files (its last
// sync was cut off or still runs, or it was never synced while its backend
// holds files) is refused with a code and a sentence for the administrator:
// files it does not list would silently get no thumbnail.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_types.h"
#include "catalogue/model/files.h"
#include "files/ops/service.h"

namespace tavmo::server {

// Some storages were refused because their catalogue is not ready; the
// run's counts hold what the others gave.
inline const base::Sentinel ErrCatalogueNotReady{"thumb backfill: storage catalogue not ready"};

struct NotIndexedStorage {
  int64_t ID = 0;
  std::string Name, Reason, Code;
  bool operator==(const NotIndexedStorage&) const = default;
};

struct BackfillStats {
  int64_t Processed = 0, OK = 0, Failed = 0, Skipped = 0;
  std::vector<NotIndexedStorage> NotIndexed;
};

struct BackfillOptions {
  // Empty: every enabled storage.
  std::vector<int64_t> StorageIDs;
  // Stop after this many files were selected; 0 or less: no limit.
  int64_t Limit = 0;
  bool RetryFailed = false, RetrySkipped = false, Stale = false, All = false;
  // A storage-relative file or folder; needs exactly one storage.
  std::string Path;
  // Drawing workers; less than 1: 4.
  int Concurrency = 0;
  // Progress after every this many drawn files; less than 1: never.
  int64_t ProgressEvery = 0;
  // Called from the workers, possibly from several at once.
  std::function<void(const BackfillStats&)> OnProgress;
};

// What backfill reads of the catalogue to decide whether a storage's files
// are all listed there.
class catalogueState {
 public:
  virtual ~catalogueState() = default;
  virtual base::Result<model::SyncRun> GetLastSyncRun(const base::Context& ctx, int64_t storage_id) = 0;
  virtual base::Result<db::StorageTotals> StorageStats(const base::Context& ctx, int64_t storage_id) = 0;
};

// (code, explanation) when the storage may not be walked; both empty when
// it may.
std::pair<std::string, std::string> catalogueGapCode(const base::Context& ctx, catalogueState& state,
                                                     const model::Storage& storage, storage::Driver& driver);
// Whether a backend's root entry is one of the server's own names.
bool internalBackendEntry(std::string_view name);
// The backfill options of a repair job; false when the job's reach refuses
// it.
std::pair<BackfillOptions, bool> optionsFor(int64_t storage_id, const std::string& path, const std::string& mode,
                                            const db::OptIDs& reach);

}  // namespace tavmo::server
