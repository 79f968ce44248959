// Finished zip archives of shared folders kept on local disk, one per
// folder and content state: an archive is named by the folder's node and a
// signature of its file list, so a change in the folder gives a new name
// and a stale archive is never served for it. Each archive is built at
// most once at a time, in the background; every request for it joins that
// build (a Gen) and may wait on it or report its progress.
//
// A Cache is shared by all request threads; its builds run on its own
// task group and end with it, at most two at a time. A Warmer rebuilds the
// archives of every active folder share ahead of demand and sweeps those of
// shares that are gone or too old.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "content/sharezip/collect.h"

namespace tavmo::storage {
class Driver;
}

namespace tavmo::sharezip {

// Whether a share exposes the file at a storage path.
using Keep = std::function<bool(std::string_view path)>;

inline const base::Sentinel ErrAbandoned{"sharezip: build abandoned, the share is no longer active"};
inline const base::Sentinel ErrOverWarmCeiling{"sharezip: folder is over the warm ceiling, left for on-demand build"};
inline const base::Sentinel ErrOverBuildCeiling{"sharezip: folder is over the build ceiling"};
inline const base::Sentinel ErrNoSpace{"sharezip: not enough free space for the archive"};

// One active folder share.
struct DirShare {
  int64_t StorageID = 0;
  std::string Path;  // the folder, storage-relative
  int64_t NodeID = 0;
  ::tavmo::sharezip::Keep Keep;  // none: every file
};

using ShareList = std::function<base::Result<std::vector<DirShare>>(const base::Context&)>;

// The active folder shares as last read. Refreshes run one at a time; the
// published node set is read without waiting for one.
class ActiveShares {
 public:
  explicit ActiveShares(ShareList list) : list_(std::move(list)) {}
  // Reads the list anew; on an error the previous state stays.
  base::Result<std::vector<DirShare>> Refresh(const base::Context& ctx);
  struct snapshot {
    std::set<int64_t> nodes;
    base::Time at;
    bool ok = false;  // a refresh has succeeded
  };
  snapshot Snapshot() const;

 private:
  ShareList list_;
  std::mutex call_;
  mutable std::mutex mu_;
  snapshot last_;
};

// One build, shared by all who wait for it.
class Gen {
 public:
  explicit Gen(int64_t total) : Total(total) {}
  const int64_t Total;
  // Files processed so far as a percentage, 0 to 99; 99 when there are none.
  int Percent() const;
  // The build's error once it ends, or the context's when that ends first.
  base::Status Wait(const base::Context& ctx);
  bool Finished() const;

 private:
  friend class Cache;
  void finish(std::optional<base::Error> err);
  std::atomic<int64_t> done_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::optional<base::Error> err_;
};

// The signature of a file list: 16 hex digits over names, sizes and
// modification seconds, whatever their order.
std::string Signature(const std::vector<File>& files);

class Cache {
 public:
  // dir empty: the cache is disabled.
  explicit Cache(std::filesystem::path dir);
  ~Cache();  // stops running builds and waits for them
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  bool Enabled() const { return !dir_.empty(); }
  const std::filesystem::path& Dir() const { return dir_; }
  // The share list the build gate and the sweep read.
  void Track(std::shared_ptr<ActiveShares> active);

  // The warmer leaves folders above this many bytes to on-demand builds
  // (0 or less: no ceiling).
  int64_t WarmMaxBytes = int64_t{2} << 30;
  // No build is made for folders above this many bytes: they are streamed
  // (0 or less: no ceiling).
  int64_t BuildMaxBytes = 0;
  // Archives older than this are swept even for active shares (0: never).
  base::Duration MaxAge = std::chrono::hours(24 * 7);

  struct plan {
    std::filesystem::path archive;
    std::vector<File> files;
  };
  // The files below folder that keep allows (all without one) and the
  // archive that holds them; a listing error is returned.
  base::Result<plan> Plan(const base::Context& ctx, storage::Driver& d, std::string_view folder, int64_t node_id,
                          const Keep& keep) const;
  // The size of the finished archive at path, when there is one.
  std::optional<int64_t> Cached(const std::filesystem::path& archive) const;
  // The build of archive: the running one, a new one started in the
  // background, or a finished one when the file exists.
  // A folder above BuildMaxBytes gets a finished build with
  // ErrOverBuildCeiling; one that does not fit on the cache's disk fails
  // with ErrNoSpace.
  std::shared_ptr<Gen> StartOrGet(const std::filesystem::path& archive, std::vector<File> files, int64_t node_id,
                                  std::shared_ptr<storage::Driver> d);
  // Builds the folder's archive unless it is cached and waits for it:
  // whether a build was run or joined.
  base::Result<bool> Warm(const base::Context& ctx, std::shared_ptr<storage::Driver> d, std::string_view folder,
                          int64_t node_id, const Keep& keep);
  // Deletes archives of shares gone from the last read list, archives older
  // than MaxAge and leftover temporaries older than an hour; nothing before
  // the list was read once. The files removed and the bytes freed.
  std::pair<int64_t, int64_t> Sweep();

 private:
  void run(std::filesystem::path archive, std::vector<File> files, int64_t node_id, std::shared_ptr<storage::Driver> d,
           std::shared_ptr<Gen> gen);
  void pruneOld(int64_t node_id, const std::filesystem::path& keep) const;
  bool shareGone(int64_t node_id, base::Time started) const;
  bool busy(const std::filesystem::path& p) const;  // under mu_
  base::Status takeSlot();
  void giveSlot();

  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::map<std::filesystem::path, std::shared_ptr<Gen>> gens_;
  std::set<std::filesystem::path> tmps_;
  std::shared_ptr<ActiveShares> active_;
  std::condition_variable slotFreed_;
  int building_ = 0;
  base::Context root_;
  base::CancelFunc stop_;
  base::TaskGroup tasks_;
};

using Resolver = std::function<base::Result<std::shared_ptr<storage::Driver>>(int64_t storage_id)>;
using LogLine = std::function<void(const std::string& line)>;

// Keeps the archives of the active folder shares built: a refresh loop
// reads the share list (every interval, at least once a minute) and a warm
// loop sweeps and then builds one archive at a time, at once and at every
// interval. Ends with its context or when destroyed.
class Warmer {
 public:
  Warmer(std::shared_ptr<Cache> cache, ShareList list, Resolver resolver, base::Duration interval, LogLine logf);
  ~Warmer();
  Warmer(const Warmer&) = delete;
  Warmer& operator=(const Warmer&) = delete;
  // Starts both loops; nothing without an enabled cache, a list or a resolver.
  void Start(const base::Context& ctx);
  // One pass of the warm loop: refresh, sweep, build.
  void RunOnce(const base::Context& ctx);

 private:
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<ActiveShares> active_;
  Resolver resolver_;
  base::Duration interval_;
  LogLine logf_;
  std::set<int64_t> tooLarge_;  // the warm loop's own
  base::CancelFunc stop_;
  base::TaskGroup tasks_;
};

}  // namespace tavmo::sharezip
