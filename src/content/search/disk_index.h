// The search index: one on-disk full-text document per catalogued node of
// every storage, in a directory of the data directory. It answers name and
// content searches and is fed by every path that changes the catalogue.
//
// When no directory is configured, or after Close, every write is a
// harmless no-op and every search answers no hits, so callers fall back to
// the catalogue's names. Safe for concurrent use: writes and searches share
// a reader-writer lock whose write side only attaches, swaps and closes
// handles.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "catalogue/model/files.h"
#include "content/search/index.h"
#include "content/search/index_file.h"
#include "edge/dbsetting/dbsetting.h"
#include "kit/sysmem/sysmem.h"

namespace tavmo::search {

// The document schema the index is written in; another stamp asks for a
// rebuild.
// 5: the Turkish i letters are folded in the words of every field.
inline constexpr std::string_view kIndexSchema = "5";
inline constexpr std::string_view kSchemaKey = "tavmo:index_schema";
inline constexpr std::string_view kBuiltAtKey = "tavmo_built_at";
// What an index without a stamp reports as its schema.
inline constexpr std::string_view kUnstampedSchema = "1 (pre-0.29, unstamped)";

inline const base::Sentinel ErrIndexDisabled{"search: index disabled"};
inline const base::Sentinel ErrRebuildInProgress{"search: rebuild already in progress"};
inline const base::Sentinel ErrClosedDuringRebuild{"search: rebuild: the index was closed while the rebuild ran"};
inline const base::Sentinel ErrNoHeadroom{"search: not enough free disk space to rebuild the index"};

// Every node that is not deleted, ordered by id, a page at a time: the
// nodes with ids above after_id, at most limit.
using NodeLister = std::function<base::Result<std::vector<model::Node>>(const base::Context& ctx, int64_t after_id,
                                                                        int64_t limit)>;

struct RebuildOptions {
  bool ReExtract = false;       // queue extraction of every file
  bool ExtractMissing = false;  // queue files whose stored text is missing or stale
  std::string Reason;           // "admin", "schema-upgrade"
};

// The indexing memory budget in force.
struct MemoryBudget {
  int64_t Percent = 0;
  uint64_t Bytes = 0;       // 0 for none
  uint64_t GivenBytes = 0;  // the memory the process was given
  std::string From;         // "host memory", "unknown", ...
};

// Holds content writes and rebuild batches back while the process uses
// more memory than the ceiling.
struct memoryGate {
  std::atomic<uint64_t> limit{0};  // 0: no ceiling
  std::atomic<uint64_t> baseline{0};
  std::atomic<bool> based{false};
  std::function<uint64_t()> inUse;    // absent: the process's resident memory
  std::function<void()> collect;      // absent: give freed heap back to the system
  std::atomic<bool> holding{false};   // a writer waits (the wait is logged once)
  std::function<void()> onHold, onRelease;
  base::Duration tick = std::chrono::milliseconds(250);
  base::Duration maxWait = std::chrono::seconds(60);

  base::Status waitForRoom(const base::Context& ctx);
  uint64_t used() const;
  void collectNow();
};

struct IndexStats {
  uint64_t DocCount = 0;
  uint64_t Files = 0;
  uint64_t Folders = 0;
  int64_t SizeBytes = 0;
  std::string LastBuilt;    // the tavmo_built_at value
  std::string LastUpdated;  // the last change written since, else LastBuilt
  bool NeedsRebuild = false;
  bool Rebuilding = false;
  std::optional<base::Time> LastRebuildAt;
  std::string LastRebuildError;
};

// How long IndexNodesSoon lets nodes gather before its writer writes them,
// and how many it writes in one batch at most.
inline constexpr base::Duration kSoonGather = std::chrono::milliseconds(50);
inline constexpr size_t kSoonBatch = 1024;

// Which parts of a node a search looks at: "name", "content" or "all".
using Scope = std::string;

class DiskIndex final : public Index, public Searcher, public std::enable_shared_from_this<DiskIndex> {
 public:
  // Hears of the files of one write whose content must be extracted again.
  using ContentHook = std::function<void(const base::Context&, std::vector<model::Node>)>;

  DiskIndex() = default;
  ~DiskIndex() override;

  // True while a live handle exists.
  bool Enabled() const;
  bool NeedsRebuild() const;
  // The stamp a stale index carries.
  std::string FoundSchema() const;
  // Called with the files of each write whose content must be extracted
  // again (once a batch, never with none).
  void SetContentHook(ContentHook hook);

  // One document per node, in one batch; the stored text of a file whose
  // content did not change is kept, and the hook is asked for the others.
  base::Status IndexNodes(const base::Context& ctx, const std::vector<model::Node>& nodes) override;
  base::Status IndexNode(const base::Context& ctx, const model::Node& node);
  // Writes the nodes on the index's own writer, which lets nodes gather
  // for up to kSoonGather and writes them in one batch; a search, Stats
  // or Close writes what waits first.
  void IndexNodesSoon(const base::Context& ctx, std::vector<model::Node> nodes) override;
  // Returns once every node handed to IndexNodesSoon before the call is
  // written (for tests and figures).
  void WaitSoon();
  base::Status DeleteNode(const base::Context& ctx, int64_t node_id) override;
  base::Status DeleteNodes(const base::Context& ctx, const std::vector<int64_t>& node_ids) override;

  // Queues a document with extracted text (empty text erases stored
  // text) and waits for its batch to be written.
  base::Status IndexNodeContent(const base::Context& ctx, const model::Node& node, std::string_view text);
  // The same for many documents at once: they join the writer's batches
  // together, and the call returns once all are written (the first
  // failure, if any).
  struct NodeText {
    model::Node Node;
    std::string Text;
  };
  base::Status IndexNodeContents(const base::Context& ctx, std::vector<NodeText> docs);

  IndexStats Stats();
  base::Status Close();

  // Rebuilds.
  bool Rebuilding() const;
  // Starts a rebuild on a background task.
  base::Status StartRebuild(NodeLister lister, RebuildOptions opts);
  base::Status Rebuild(const base::Context& ctx, const NodeLister& lister, const RebuildOptions& opts);
  base::Status RebuildAll(const base::Context& ctx, const NodeLister& lister);
  base::Status RebuildAllWithContent(const base::Context& ctx, const NodeLister& lister);
  // Starts a rebuild of a stale index when autoRebuild; true when it did.
  bool AutoRebuildIfStale(NodeLister lister, bool autoRebuild);
  // The free bytes of a directory; absent: the file system's figure.
  std::function<base::Result<uint64_t>(const std::string& dir)> FreeBytes;

  // The memory budget and the extraction ceiling.
  void SetMemoryBudget(uint64_t bytes);
  uint64_t MemoryLimit() const;
  MemoryBudget ApplyMemoryPercent(int64_t percent);
  MemoryBudget AppliedMemoryBudget() const;
  void SetExtractionWorkers(int n);
  // The memory ceiling of one isolated extraction, and whether it was
  // derived from the budget rather than taken from the setting spec names.
  std::pair<uint64_t, bool> ExtractMemory(const base::Context& ctx, dbsetting::Getter* settings,
                                          const dbsetting::IntSpec& spec) const;
  // For tests: the memory gate, the machine's memory and the hook run
  // before each content batch is taken.
  memoryGate& gate() { return mem_; }
  std::function<sysmem::Allocation()> allocated_;
  void SetBeforeDrain(std::function<void()> fn) { cq_.beforeDrain = std::move(fn); }

  // One page of hits, best first, and whether more would have matched.
  base::Result<HitPage> SearchPage(const base::Context& ctx, std::string_view query, int limit,
                                   std::string_view scope, const Filter& filter) override;
  base::Result<std::vector<Hit>> SearchFiltered(const base::Context& ctx, std::string_view query, int limit,
                                                std::string_view scope, const Filter& filter);
  base::Result<std::vector<Hit>> SearchScoped(const base::Context& ctx, std::string_view query, int limit,
                                              std::string_view scope);
  base::Result<std::vector<Hit>> Search(const base::Context& ctx, std::string_view query, int limit);
  // As above; a failure is logged and answers no hits.
  std::vector<Hit> SafeSearchFiltered(const base::Context& ctx, std::string_view query, int limit,
                                      std::string_view scope, const Filter& filter);
  std::vector<Hit> SafeSearchScoped(const base::Context& ctx, std::string_view query, int limit,
                                    std::string_view scope);
  std::vector<Hit> SafeSearch(const base::Context& ctx, std::string_view query, int limit);

 private:
  friend base::Result<std::shared_ptr<DiskIndex>> Open(const std::string& path, const std::string& dataDir);

  struct contentWrite {
    int64_t id = 0;
    doc d;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Status result = base::Ok();
  };
  struct contentQueue {
    std::mutex mu;
    std::deque<std::shared_ptr<contentWrite>> pending;
    bool running = false;
    std::function<void()> beforeDrain;
    base::TaskGroup tasks;
  };
  void writeContentLoop();
  // The nodes IndexNodesSoon was given and not yet written, and the
  // writer that writes them.
  struct soonQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<model::Node> nodes;
    bool stopping = false;
    std::thread writer;
  };
  void soonLoop();
  // Writes every waiting node now; soonWrite_ is held.
  base::Status absorbSoonLocked(const base::Context& ctx);
  base::Status absorbSoon(const base::Context& ctx);
  // Forgets the waiting nodes of these ids (a newer write of them comes);
  // soonWrite_ is held.
  void dropSoonLocked(const std::vector<int64_t>& ids);
  base::Status indexNodesNow(const base::Context& ctx, const std::vector<model::Node>& nodes);
  base::Status startChecks();
  base::Status rebuildAndRecord(const base::Context& ctx, const NodeLister& lister, const RebuildOptions& opts);
  base::Status rebuild(const base::Context& ctx, const NodeLister& lister, const RebuildOptions& opts);
  base::Status ensureHeadroom(const std::string& p);
  base::Status swap(std::unique_ptr<indexFile>& replacement);
  void reopenLocked();

  // Writes the pairs to the live handle (carrying its stored content) and
  // repeats them on a replacement; the caller holds mu_ for reading.
  base::Status writeDocsLocked(std::vector<std::pair<int64_t, doc>>& docs, bool carry);
  // Marks ids dirty and runs write on the replacement; failures are logged.
  void dualWrite(const std::vector<int64_t>& ids, const std::function<base::Status(indexFile&)>& write);
  void markDirty(int64_t id);

  mutable std::shared_mutex mu_;
  std::unique_ptr<indexFile> live_;
  std::string path_;
  ContentHook contentHook_;
  bool staleSchema_ = false;
  std::string foundSchema_;
  indexFile* pending_ = nullptr;  // the replacement while a rebuild runs
  bool closed_ = false;

  std::atomic<bool> rebuilding_{false};
  // When this process last wrote a change to the live index (nanoseconds
  // since the epoch; 0: not yet).
  std::atomic<int64_t> lastWriteNs_{0};
  void noteWrite() { lastWriteNs_.store(base::Now().time_since_epoch().count()); }
  std::mutex lastMu_;
  std::optional<base::Time> lastRebuildAt_;
  std::string lastRebuildErr_;
  std::mutex dirtyMu_;
  std::optional<std::unordered_set<int64_t>> dirty_;
  std::string dataDir_;

  memoryGate mem_;
  mutable std::mutex budgetMu_;
  MemoryBudget budget_;
  std::atomic<int> extractWorkers_{0};
  // Held from taking waiting nodes until they are written, and by every
  // direct write of nodes, so a waiting node never lands after a newer
  // write of it.
  std::mutex soonWrite_;
  soonQueue soon_;
  // Last: its writer task ends before the rest goes.
  contentQueue cq_;
};

// Opens the index in path, creating it when the directory does not exist;
// an empty path gives a disabled index. What an interrupted rebuild or
// swap left beside path is repaired first; dataDir (the data directory) is
// never removed.
base::Result<std::shared_ptr<DiskIndex>> Open(const std::string& path, const std::string& dataDir = "");

// Repairs what an interrupted swap or rebuild left beside p.
void recoverInterrupted(const std::string& p, const std::string& dataDir);
// Removes dir recursively, refusing anything but an index folder (one
// holding our index file) beside the index p: never the root or dataDir.
base::Status removeIndexTree(const std::string& dir, const std::string& p, const std::string& dataDir);
// The total size of the files under dir, links not followed; 0 when any
// entry cannot be read.
int64_t treeBytes(const std::string& dir);
// Stamps an index with the current schema and the time it was made.
void stampSchemaVersion(indexFile& f);

// The document of a node: canonical name and path, their normalised
// forms, storage, MIME type and type; no content.
doc docFor(const model::Node& node);

// The stored fragment of a content hit as display text: the marks become
// « and », the text around them is HTML-escaped, blanks are collapsed.
std::string plainSnippet(std::string_view fragment);

}  // namespace tavmo::search
