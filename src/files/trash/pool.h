// The delete pool: a delete operation's sources folded so that no source
// is deleted on its own when another covers it, the top-most ones sent to
// the trash by a few workers in parallel, and the delete step of one
// source. The operations runner calls these with its own step, path holds,
// catalogue mirror and progress writes.
//
// runDeletes blocks until every handed-out source has ended; its counters
// are atomic and the progress gate serialises the row writes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "backends/rowgate/rowgate.h"
#include "backends/storage/storage.h"

namespace tavmo::trash {

inline const base::Sentinel ErrNotDeletable{"driver not deletable"};

inline constexpr int kDefaultDeleteWorkers = 4;

// What the catalogue learns of a delete (the file manager's mirror).
class DeleteMirror {
 public:
  virtual ~DeleteMirror() = default;
  virtual void SyncSoftDelete(const base::Context& ctx, int64_t storage_id, std::string_view source,
                              std::string_view trash_key) = 0;
  virtual void SyncHardDelete(const base::Context& ctx, int64_t storage_id, std::string_view source) = 0;
  // Runs the storage change that moves source into the trash at key; a
  // catalogue mirror keeps a note of it until SyncSoftDelete. By default
  // the move runs alone.
  virtual base::Status RunMove(const base::Context& ctx, int64_t storage_id, std::string_view source,
                               std::string_view key, const std::function<base::Status()>& move) {
    (void)ctx, (void)storage_id, (void)source, (void)key;
    return move();
  }
};

// Takes an operation's row-gate hold on paths; the release undoes it.
using HoldFunc =
    std::function<base::Result<rowgate::Release>(const base::Context& ctx, const std::vector<std::string>& paths)>;

// How one source was deleted. Key is empty unless the item lies in the
// trash; Permanent when the storage has no trash and it is gone for good.
struct DeleteOutcome {
  std::string Key;
  bool Permanent = false;
  bool Missing = false;
};

// The delete step of one source. mirror may be null (no catalogue sync).
base::Result<DeleteOutcome> DeleteSource(const base::Context& ctx, storage::Driver& drv, int64_t storage_id,
                                         std::string_view source, DeleteMirror* mirror, const HoldFunc& hold);

// Surrounding slashes trimmed, cleaned, "." read as empty.
std::string normalizeSource(std::string_view source);

struct TopMost {
  std::string Source;  // as the operation spells it
  int64_t Nested = 0;  // other sources it covers
};
// The sources no other source covers, in source order.
std::vector<TopMost> topMostSources(const std::vector<std::string>& sources);

// Lets a function run at most once per interval.
class progressGate {
 public:
  explicit progressGate(base::Duration every, std::function<base::Time()> now = base::Now)
      : every_(every), now_(std::move(now)) {}
  void maybe(const std::function<void()>& fn);

 private:
  std::mutex mu_;
  base::Duration every_;
  std::function<base::Time()> now_;
  std::optional<base::Time> last_;
};

struct DeleteTotals {
  int64_t Done = 0;
  int64_t Failed = 0;
  std::optional<base::Error> Last;
};

// The worker count from the configured value: at least 1.
int DeleteWorkers(int64_t configured);

using DeleteStep = std::function<base::Status(const base::Context& ctx, const std::string& source)>;
using ProgressWrite = std::function<void(int64_t done, int64_t failed)>;

// Runs step on every top-most source with up to workers at once; each
// source counts itself and those it covers. write gets the counters at most
// once a second, after a source ends. Sources not handed out before ctx
// ends stay uncounted.
DeleteTotals runDeletes(const base::Context& ctx, const std::vector<std::string>& sources, int workers,
                        const DeleteStep& step, const ProgressWrite& write, const base::Logger& log, int64_t op_id,
                        std::string_view kind);

}  // namespace tavmo::trash
