// The antivirus scan job: writers queue an "antivirus_scan" op for a file
// they wrote; a worker of the main job pool reads the file's row again,
// streams its body to the scanner and, when it is infected, moves it into
// the storage's trash folder under a new name, marks its row as trashed
// there, drops it from the search index, logs it and sends a
// "file.infected" notification.
//
// The quarantine runs under the storage's row gate and compares the row
// with the one that was scanned, so a file rewritten during its scan is
// never moved in place of its new content. Writers are never failed by the
// antivirus: enqueue failures are logged. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/queue/driver.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/model/files.h"
#include "content/antivirus/antivirus.h"

namespace tavmo::filebody {
class Resolver;
}
namespace tavmo::notify {
class Service;
}
namespace tavmo::search {
class Index;
}

namespace tavmo::antivirus {

inline constexpr std::string_view kJobType = "antivirus_scan";

inline const base::Sentinel kErrFolderBusy{"the file's folder is being moved or trashed; the quarantine waits for it"};
inline const base::Sentinel kErrChanged{"the file changed while it was being scanned"};

// The two catalogue operations the job uses.
class AVNodeStore {
 public:
  virtual ~AVNodeStore() = default;
  virtual base::Result<model::Node> GetNode(const base::Context& ctx, int64_t id) = 0;
  virtual base::Status SoftDeleteAndRetag(const base::Context& ctx, int64_t id, std::string_view trash_path,
                                          std::string_view trash_path_hash, std::string_view previous_path) = 0;
};

// Any catalogue store with those two operations, shared.
template <class S>
class AVNodeStoreOf final : public AVNodeStore {
 public:
  explicit AVNodeStoreOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  base::Result<model::Node> GetNode(const base::Context& ctx, int64_t id) override { return s_->GetNode(ctx, id); }
  base::Status SoftDeleteAndRetag(const base::Context& ctx, int64_t id, std::string_view trash_path,
                                  std::string_view trash_path_hash, std::string_view previous_path) override {
    auto r = s_->SoftDeleteAndRetag(ctx, id, trash_path, trash_path_hash, previous_path, std::nullopt);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

 private:
  std::shared_ptr<S> s_;
};

// The catalogue path of a storage path: "/" and the cleaned path, no
// trailing "/"; the root is "".
std::string avNormalizePath(std::string_view path);

class AntivirusScanner {
 public:
  using DriverFunc = std::function<base::Result<storage::DriverPtr>(int64_t storage_id)>;
  using BytesFunc = std::function<int64_t()>;

  AntivirusScanner(std::shared_ptr<AVNodeStore> store, DriverFunc resolver, std::shared_ptr<filebody::Resolver> body,
                   std::shared_ptr<AVScanner> scanner, std::shared_ptr<notify::Service> notify,
                   std::shared_ptr<search::Index> index, int64_t max_bytes, BytesFunc max_bytes_fn);

  // A non-empty file of at most the size cap, outside thumbnails, kept
  // versions, the trash and drafts.
  bool Eligible(const model::Node* node) const;
  void enqueue(const base::Context& ctx, queue::Driver* drv, const model::Node* node, int64_t priority) const;
  // One scan at the end of the window counted from the first save; later
  // saves inside the window are covered by it.
  void EnqueueAfterSave(const base::Context& ctx, queue::Driver* drv, const model::Node* node,
                        base::Duration window) const;
  base::Status Handle(const base::Context& ctx, const queue::Op& op) const;

  void SetLogger(base::Logger log) { log_ = std::move(log); }

  // While the scanner does not answer, a file waits for its scan as a job
  // of the queue held back for a week (payload "waiting": true, one per
  // node); on_waiting hears of each file that starts to wait.
  void SetQueue(std::shared_ptr<queue::Driver> q) { queue_ = std::move(q); }
  void OnWaiting(std::function<void(int64_t)> on_waiting) { onWaiting_ = std::move(on_waiting); }
  // The files waiting for a scanner, counted; and all of them queued for
  // a scan now (after the other jobs), answering how many.
  base::Result<int64_t> CountWaiting(const base::Context& ctx) const;
  base::Result<int64_t> ReleaseWaiting(const base::Context& ctx) const;

 private:
  int64_t cap() const;
  // Keeps the node waiting for a scanner (nothing is read).
  base::Status wait(const base::Context& ctx, queue::Driver* drv, int64_t node_id) const;
  // The ids of the waiting jobs and their nodes.
  base::Result<std::vector<std::pair<std::string, int64_t>>> waiting(const base::Context& ctx) const;
  base::Status quarantine(const base::Context& ctx, const storage::DriverPtr& drv, const model::Node& node,
                          const std::string& storage_path, const std::string& signature) const;

  std::shared_ptr<AVNodeStore> store_;
  DriverFunc resolver_;
  std::shared_ptr<filebody::Resolver> body_;
  std::shared_ptr<AVScanner> scanner_;
  std::shared_ptr<notify::Service> notify_;
  std::shared_ptr<search::Index> index_;
  int64_t maxBytes_;
  BytesFunc maxBytesFn_;
  base::Logger log_;
  std::shared_ptr<queue::Driver> queue_;
  std::function<void(int64_t)> onWaiting_;
};

}  // namespace tavmo::antivirus
