// Finished zip archives of shared folders kept on local disk, one per
// folder and content state: an archive is named by the folder's node and a
// signature of its file list, so a change in the folder gives a new name
// and a stale archive is never served for it. Each archive is built at
// most once at a time, in the background; every request for it joins that
// build (a Gen) and may wait on it or report its progress.
//
// A Cache is shared by all request threads; its builds run on its own
// task group and end with it.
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
  std::shared_ptr<Gen> StartOrGet(const std::filesystem::path& archive, std::vector<File> files, int64_t node_id,
                                  std::shared_ptr<storage::Driver> d);

 private:
  void run(std::filesystem::path archive, std::vector<File> files, int64_t node_id, std::shared_ptr<storage::Driver> d,
           std::shared_ptr<Gen> gen);
  void pruneOld(int64_t node_id, const std::filesystem::path& keep) const;

  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::map<std::filesystem::path, std::shared_ptr<Gen>> gens_;
  base::Context root_;
  base::CancelFunc stop_;
  base::TaskGroup tasks_;
};

}  // namespace tavmo::sharezip
