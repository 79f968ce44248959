// File bodies: open and range any node's bytes, wherever they are — in
// the upload staging area while a chunked upload has not reached the
// storage yet, in the file cache for large bodies of slow storages, or on
// the storage itself through its driver.
//
// One Resolver per server, safe for concurrent use, hands out a Source
// per request; a Source is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "backends/filecache/filecache.h"
#include "catalogue/model/files.h"
#include "backends/staging/staging.h"
#include "backends/storage/storage.h"

namespace tavmo::filebody {

inline const base::Sentinel ErrStillTransferring{"filebody: file is still transferring and its staged copy is gone"};

// Wraps a stream read from a storage so its bytes feed that storage's
// measured read speed (the server's throughput meter).
using ReadCounter = std::function<storage::Reader(int64_t storage_id, storage::Reader r)>;

// Cache preparation state for a client.
struct Prep {
  bool Ready = false;
  int Percent = 0;
  int64_t Size = 0;
};

// The operator's "slow" flag of a storage configuration.
bool SlowFlag(std::string_view config_json);

class Resolver;

class Source {
 public:
  bool Staged = false;
  std::string UploadID;
  int64_t NodeID = 0;

  base::Result<storage::Object> Stat(const base::Context& ctx);
  // The staged total, else -1 (then Stat gives the size).
  int64_t Size() const;
  base::Result<storage::Reader> Open(const base::Context& ctx);
  bool CanRange();
  // length -1: to the end.
  base::Result<storage::Reader> ReadRange(const base::Context& ctx, int64_t offset, int64_t length);
  // The open local file for drivers that have one (for zero-copy
  // sending), else null.
  base::Result<std::unique_ptr<base::File>> LocalFile(const base::Context& ctx);
  // Starts or follows a cache copy; none: serve the ordinary way.
  std::optional<Prep> Prepare(const base::Context& ctx, const storage::Object& obj);
  // Follows a cache copy without starting one.
  std::optional<Prep> Status(const base::Context& ctx, const storage::Object& obj);

 private:
  friend class Resolver;
  std::string keyFromStat(const storage::Object& obj) const;
  std::string key(const base::Context& ctx);
  std::unique_ptr<filecache::Entry> acquire(const base::Context& ctx);
  filecache::Cache* cache() const;
  storage::Reader counted(storage::Reader r) const;

  storage::DriverPtr drv;
  std::string rel;
  staging::Area* area = nullptr;
  staging::Manifest man;
  std::optional<model::Node> node;
  int64_t storageID = 0;
  Resolver* res = nullptr;
  bool cacheKnown = false;
  std::string cacheKey;
};

class Resolver {
 public:
  // store and area may be null.
  Resolver(std::shared_ptr<db::Store> store, std::shared_ptr<staging::Area> area);
  Resolver& WithCache(std::shared_ptr<filecache::Cache> cache);
  Resolver& WithCounter(ReadCounter counter);
  const std::shared_ptr<filecache::Cache>& Cache() const { return cache_; }
  const std::shared_ptr<staging::Area>& Staging() const { return area_; }

  base::Result<Source> Resolve(const base::Context& ctx, storage::DriverPtr drv, int64_t storage_id,
                               std::string_view path, const model::Node* node);

 private:
  friend class Source;
  bool operatorSlow(const base::Context& ctx, int64_t storage_id);
  filecache::Cache* enabledCache() const;

  struct slowFlag {
    bool slow = false;
    base::Time at;
  };
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<staging::Area> area_;
  std::shared_ptr<filecache::Cache> cache_;
  ReadCounter counter_;
  std::mutex slowMu_;
  std::map<int64_t, slowFlag> slowAt_;
};

}  // namespace tavmo::filebody
