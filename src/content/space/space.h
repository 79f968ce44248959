// Free-space figures of storages as the file protocols report them (WebDAV
// quota properties, SFTP statvfs): the driver's space report for a path,
// asked under a time-out and cached briefly, narrowed to the signed-in
// account's quota when it has one.
//
// A Service is safe for concurrent use; its cache is guarded by one mutex
// that is never held across a driver call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "backends/storage/storage.h"
#include "catalogue/model/files.h"
#include "content/quota/quota.h"

namespace tavmo::space {

struct Figures {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  bool Known = false;

  // Known figures unchanged; unknown ones become one pebibyte total and
  // free, nothing used (still not known), which clients read as "plenty".
  Figures OrStandIn() const;
  // (total, free, available) blocks of size bytes, remainders dropped:
  // free is the larger of what total less used leaves and free itself.
  // size must not be 0.
  struct BlockCounts {
    uint64_t Total = 0;
    uint64_t Free = 0;
    uint64_t Avail = 0;
  };
  BlockCounts Blocks(uint64_t size) const;
};

inline constexpr uint64_t kStandInBytes = uint64_t{1} << 50;

inline constexpr base::Duration kCacheTTL = std::chrono::seconds(30);
inline constexpr size_t kCacheLimit = 1024;

class Service {
 public:
  using DriverResolver = std::function<base::Result<storage::DriverPtr>(int64_t storage_id)>;

  // quota may be null (no narrowing); now may be empty (the system clock).
  Service(DriverResolver resolve, std::shared_ptr<quota::Service> quota, std::function<base::Time()> now,
          base::Duration timeout);

  // The storage's figures at path, narrowed to the caller's quota.
  Figures Storage(const base::Context& ctx, const model::Storage& st, std::string_view path);
  // The figures summed over the storages whose space is known, a volume
  // two storages share counted once, narrowed to the caller's quota.
  Figures Root(const base::Context& ctx, const std::vector<model::Storage>& storages);

 private:
  struct entry {
    storage::Space space;
    bool known = false;
    base::Time at;
  };
  entry raw(const base::Context& ctx, const model::Storage& st, std::string_view path);
  Figures narrow(const base::Context& ctx, Figures f) const;

  DriverResolver resolve_;
  std::shared_ptr<quota::Service> quota_;
  std::function<base::Time()> now_;
  base::Duration timeout_;
  std::mutex mu_;
  std::map<std::pair<int64_t, std::string>, entry> cache_;
};

}  // namespace tavmo::space
