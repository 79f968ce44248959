// The content-index job: the written files whose content changed are
// queued as "content_index" ops, many files to an op; a worker reads each
// node again, opens its body, extracts its text (in a child process for
// the risky formats) and hands the texts of the op to the search index
// together. Encrypted files and files in encrypted folders are
// indexed without content and never opened; a file whose extraction fails
// is indexed by name only and its job succeeds.
//
// One ContentIndexer per server; Enqueue and Handle are safe from any
// thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/queue/driver.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/nodes.h"
#include "catalogue/model/files.h"
#include "content/extract/extract.h"
#include "content/filebody/filebody.h"
#include "content/search/disk_index.h"

namespace tavmo::contentindex {

inline constexpr std::string_view kJobType = "content_index";
// The text kept of one file.
inline constexpr int64_t kTextLimit = 204800;
// The size cap when no setting says otherwise (5 MiB).
inline constexpr int64_t kDefaultMaxBytes = 5 << 20;
// The files of one op at most and their bytes at most: they are read one
// after the other, and each op costs the queue its own writes.
inline constexpr size_t kJobFiles = 64;
inline constexpr int64_t kJobBytes = 8 << 20;

// Counting slots for extractions; waiting ends with the context.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  // Gives the slot back exactly once, however often it is called.
  using Release = std::function<void()>;
  base::Result<Release> Take(const base::Context& ctx);
  int Free() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

struct ContentIndexer {
  // The node by id (the catalogue).
  std::function<base::Result<model::Node>(const base::Context&, int64_t)> GetNode;
  // The key-file lookup for the encrypted-folder test; null: no test.
  std::shared_ptr<db::NodesStore> KeyFiles;
  std::function<base::Result<storage::DriverPtr>(int64_t storage_id)> Resolver;
  std::shared_ptr<filebody::Resolver> Body;
  // Absent: nothing is written.
  std::shared_ptr<search::DiskIndex> Index;
  int64_t MaxBytes = kDefaultMaxBytes;
  // The current cap in bytes (0 or absent: MaxBytes).
  std::function<int64_t(const base::Context&)> MaxBytesFn;
  // Whether content indexing is on (absent: on).
  std::function<bool(const base::Context&)> OnFn;
  std::shared_ptr<Slots> SlotsOf;
  // The ceiling of one isolated extraction (absent: 512 MiB).
  std::function<uint64_t(const base::Context&)> ExtractMemory;

  bool Eligible(const base::Context& ctx, const model::Node* node) const;
  // Queues the jobs of the eligible nodes when indexing is on: files whose
  // text this process extracts share ops (kJobFiles, kJobBytes), a file
  // extracted in a child process has an op of its own (such ops run side
  // by side). One queue write an op; a failure is logged. Answers the ops
  // queued.
  int Enqueue(const base::Context& ctx, queue::Driver* drv, const std::vector<model::Node>& nodes) const;
  // Indexes the op's files ("node_ids", or one "node_id"). A file that
  // failed (its storage unreachable) fails the op after the others were
  // written, so a retry reads them all again.
  base::Status Handle(const base::Context& ctx, const queue::Op& op) const;

 private:
  int64_t cap(const base::Context& ctx) const;
  bool on(const base::Context& ctx) const;
  bool eligible(const model::Node* node, int64_t limit) const;
  // The text a file gives the index: none when it is not to be indexed
  // now, "" for a file indexed by its name only.
  base::Result<std::optional<std::string>> textOf(const base::Context& ctx, const model::Node& node,
                                                  int64_t limit) const;
  base::Result<std::string> extract(const base::Context& ctx, extract::Extractor* e, const model::Node& node,
                                    base::Reader& r) const;
};

// The node ids of a job payload: "node_ids" (each as payloadInt64 reads a
// number), else "node_id"; zeros left out.
std::vector<int64_t> JobNodes(const nlohmann::json& payload);

// The lower-case extension of the last path segment, without the dot.
std::string nodeExt(std::string_view name);
// A number of a job payload: whole, floating (truncated), or decimal text;
// 0 otherwise.
int64_t payloadInt64(const nlohmann::json& payload, std::string_view key);

}  // namespace tavmo::contentindex
