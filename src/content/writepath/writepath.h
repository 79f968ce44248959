// The protocol write path: after a front end has changed a storage through
// its driver, a Syncer brings the catalogue rows up to date at once, feeds
// the search index, hands thumbnail work off, announces the change to
// realtime clients of the folder and emits the file events.
//
// Row operations run after the storage change and are best effort: a
// failed row update is logged and never undoes the change (the next scan
// repairs it). The gated operations (Purge, PurgeTree)
// run the storage change themselves under the storage's row gate, so a
// scan never judges a half-made change. A Syncer holds no lock and no
// state beyond its fields; share one between threads freely.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "catalogue/db/areas/nodes.h"
#include "catalogue/db/store_fwd.h"
#include "backends/jobpool/jobpool.h"
#include "catalogue/model/files.h"
#include "content/realtime/change_event.h"
#include "content/realtime/emitter.h"
#include "content/search/index.h"
#include "backends/storage/storage.h"
#include "content/thumb/pipeline.h"
#include "content/writehook/writehook.h"

namespace tavmo::writepath {

// Paths a purge deletes between two takes of the row gate.
inline constexpr int kPurgeBatch = 100;

// A precondition run under the gate before the storage change.
using Check = std::function<base::Status(const base::Context& ctx)>;
using Op = std::function<base::Status(const base::Context& ctx)>;
using ListOp = std::function<base::Result<std::vector<std::string>>(const base::Context& ctx)>;
using DriverResolver = std::function<base::Result<storage::DriverPtr>(int64_t storage_id)>;

// Announces folder changes to the change log and realtime clients.
using ChangeEmitter = realtime::Emitter;
// Installs the process-wide emitter (none: announcements are dropped).
void SetChangeEmitter(std::shared_ptr<ChangeEmitter> emitter);
// The one announcement of a change in a folder (catalogue form or
// storage-relative; "" or "/" is the root) to the process-wide emitter:
// action ("upload", "create", "delete", "move", "rename", ...) on name, and
// the new name of a move or rename. Every door's change reaches the
// change log and realtime clients through it.
void Announce(int64_t storage_id, std::string_view folder, std::string action, std::string name = {},
              std::string new_name = {});

// What moving an item into the storage's trash answered.
struct TrashPut {
  std::string Key;  // the item's path inside the trash folder
  bool Moved = false;
  bool Gone = false;  // nothing was at the path
  int64_t Count = 0;
};
// Runs a storage change that moves from to to; the trash service runs its
// moves inside one (a note of the move a crash cannot lose).
using NotedMove = std::function<base::Status(std::string_view from, std::string_view to,
                                             const std::function<base::Status()>& move)>;
// The trash service's Put (context, driver, path, the wrap of its moves).
using TrashFunc = std::function<base::Result<TrashPut>(const base::Context&, storage::Driver&, std::string_view,
                                                       const NotedMove&)>;

// The version service's bookkeeping of stored versions.
class Versions {
 public:
  virtual ~Versions() = default;
  // Storage keys of the node's stored versions; empty on any error.
  virtual std::vector<std::string> Keys(const base::Context& ctx, int64_t node_id) = 0;
  // Deletes the version bodies (drv may be null: nothing happens).
  virtual void Forget(const base::Context& ctx, storage::Driver* drv, int64_t node_id,
                      const std::vector<std::string>& keys) = 0;
};

// Catalogue form: one leading "/", cleaned, no trailing "/", the root "".
std::string NormalizePath(std::string_view path);
// The normal form up to its last "/", or "" at the top level.
std::string ParentOf(std::string_view path);

struct WriteRowsResult {
  std::optional<model::Node> Node;
  bool Existed = false;
  bool OK = false;
  bool Scanned = false;  // its virus scan was queued with the rows
};

// One written file.
struct Written {
  std::string Path;
  int64_t Size = 0;
  std::string Mime;
};
// Runs the function in one catalogue transaction (the store's WithTx).
using TxRunner = std::function<base::Status(const base::Context&, const db::TxFunc&)>;
// The transactions of store's WithTx; none without a store.
TxRunner StoreTx(std::shared_ptr<db::Store> store);

struct NameOK {
  std::string Name;
  bool OK = false;
};

// The rows Syncer::WriteRows would index and hand to the thumbnail
// pipeline, kept for the caller while the transaction that writes them is
// open: it hands them over once that transaction has committed (a row
// rolled back is never indexed or drawn).
struct AfterCommit {
  std::vector<model::Node> Index;
  std::vector<model::Node> Thumbs;
};
// ctx whose Syncer::IndexNode calls and WriteRows' thumbnail hand-offs add
// to later instead.
base::Context WithAfterCommit(const base::Context& ctx, AfterCommit* later);
AfterCommit* afterCommitOf(const base::Context& ctx);

// Rows below a moved folder indexed again before the move returns; more
// are indexed by a background job.
inline constexpr int64_t kInlineReindexRows = 1000;

class Syncer {
 public:
  std::shared_ptr<db::NodesStore> Store;
  std::shared_ptr<search::Index> Index;
  std::shared_ptr<thumb::Pipeline> Thumbs;
  std::string Origin;
  DriverResolver Resolver;
  // Neighbouring services; none skips what needs them (a door without a
  // trash service deletes for good).
  TrashFunc TrashService;
  std::shared_ptr<Versions> Versioning;
  // Where file events go (writehook::Default() when null).
  writehook::Hooks* Hooks = nullptr;
  // Where thumbnail work is handed off (the file events' pool when null).
  jobpool::Pool* Tasks = nullptr;
  base::Logger Log = base::DefaultLogger();

  Syncer& WithResolver(DriverResolver r) {
    Resolver = std::move(r);
    return *this;
  }

  // ---- row operations (after the storage change) ----
  bool Write(const base::Context& ctx, const model::Storage& st, std::string_view path, int64_t size,
             std::string_view mime);
  bool WriteSaved(const base::Context& ctx, const model::Storage& st, std::string_view path, int64_t size,
                  std::string_view mime);
  bool WriteWithoutNotification(const base::Context& ctx, const model::Storage& st, std::string_view path,
                                int64_t size, std::string_view mime);
  WriteRowsResult WriteRows(const base::Context& ctx, const model::Storage& st, std::string_view path, int64_t size,
                            std::string_view mime);
  // The file events and the announcement of a file whose rows WriteRows
  // wrote (what Write does after them).
  void AfterWriteRows(const base::Context& ctx, const model::Storage& st, std::string_view path,
                      const WriteRowsResult& rows);
  // Queues the virus scan of the file WriteRows wrote, in ctx's
  // transaction (the job queue shares the catalogue's database): the
  // scan's job commits with the rows, and AfterWriteRows leaves it out.
  void ScanWrittenRows(const base::Context& ctx, WriteRowsResult& rows);
  void Touch(const base::Context& ctx, const model::Storage& st, std::string_view path, base::Time mtime);
  void Mkdir(const base::Context& ctx, const model::Storage& st, std::string_view path);
  base::Result<std::optional<int64_t>> EnsureDirChain(const base::Context& ctx, const model::Storage& st,
                                                      std::string_view path);
  base::Result<std::optional<int64_t>> EnsureDirChainQuiet(const base::Context& ctx, const model::Storage& st,
                                                           std::string_view path);
  void Trash(const base::Context& ctx, const model::Storage& st, std::string_view path, std::string_view trash_path);
  NameOK TrashRows(const base::Context& ctx, const model::Storage& st, std::string_view path,
                   std::string_view trash_path);
  void Delete(const base::Context& ctx, const model::Storage& st, std::string_view path);
  NameOK DeleteRows(const base::Context& ctx, const model::Storage& st, std::string_view path);
  // How a path that took another path is told.
  enum class MoveKind {
    kMove,     // a move: told in both folders, a moved-file event
    kRename,   // a rename in one folder (the event says so)
    kArrival,  // a new file where it landed (a draft saved into its folder)
  };
  // The rows of a path that took another path (MoveRows; rows the
  // catalogue did not have are recorded from the storage), its file event
  // and the announcement, as kind says.
  void Move(const base::Context& ctx, const model::Storage& st, std::string_view from, std::string_view to,
            MoveKind kind = MoveKind::kMove);
  // Moves the rows of from and everything below it to to, in one
  // transaction where the store has them, and drops NotedRename's note of
  // the move once they moved (or when there were none to move).
  bool MoveRows(const base::Context& ctx, const model::Storage& st, std::string_view from, std::string_view to);
  bool ReclaimDestination(const base::Context& ctx, int64_t storage_id, std::string_view path, int64_t moving_id);
  std::vector<model::Node> CollectSubtree(const base::Context& ctx, int64_t storage_id, const model::Node& node);
  void IndexNode(const base::Context& ctx, const model::Node& node);
  void RemoveFromIndex(const base::Context& ctx, int64_t node_id);
  void DispatchThumb(const model::Node& node);

  // ---- gated operations (the storage change runs inside) ----
  base::Status Purge(const base::Context& ctx, const model::Storage& st, std::string_view path, const Op& del,
                     const std::vector<Check>& checks = {});
  base::Status PurgeTree(const base::Context& ctx, const model::Storage& st, storage::Deleter& drv,
                         std::string_view folder, const ListOp& list, const std::vector<Check>& checks = {});

 private:
  enum class WriteFlavour { kPlain, kSaved, kQuiet };
  bool write(const base::Context& ctx, const model::Storage& st, std::string_view path, int64_t size,
             std::string_view mime, WriteFlavour flavour);
  base::Result<std::optional<int64_t>> ensureDirChain(const base::Context& ctx, int64_t storage_id,
                                                      std::string_view path, bool announce);
  std::optional<model::Node> lookup(const base::Context& ctx, int64_t storage_id, std::string_view normal);
  // MoveRows where one transaction could not be had or failed.
  bool moveRowByRow(const base::Context& ctx, const model::Storage& st, const model::Node& root,
                    std::optional<int64_t> parent, const std::string& f, const std::string& t);
  // Queues the indexing of the rows at and below path (false when the
  // queue is full: the caller indexes them itself).
  bool reindexLater(int64_t storage_id, const std::string& path);
  // The index entries of a trashed item's rows (at and below trash_path):
  // dropped now, or by a background job (false when its queue is full).
  bool dropFromIndex(const base::Context& ctx, int64_t storage_id, const std::string& trash_path);
  bool dropFromIndexLater(int64_t storage_id, const std::string& trash_path);
  // Drops the note NotedRename kept of the move f to t (normal forms).
  void dropMoveNote(const base::Context& ctx, int64_t storage_id, const std::string& f, const std::string& t);
  storage::DriverPtr resolve(int64_t storage_id);
  std::vector<std::string> fenceOf(const base::Context& ctx, int64_t storage_id, storage::Driver* drv,
                                   const std::vector<std::string>& paths);
  base::Status hold(const base::Context& ctx, int64_t storage_id, const std::vector<std::string>& fence,
                    const std::vector<Check>& checks, const std::function<base::Status(const base::Context&)>& work);
  writehook::Hooks& hooks() const;
  void logPanic(std::string_view op, int64_t storage_id, std::string_view path) const;
  std::string msg(std::string_view m) const;
};

// Write for files that many requests stored at the same time (group
// commit): each caller's rows join one transaction with the rows of every
// caller waiting meanwhile, and Write returns once that transaction is
// committed, while one commit carries many files. The transaction commits
// without waiting for the disk (db::WithoutDiskWait): the file's bytes
// the door wrote sit in the same state, both survive the server's end,
// and the next commit that waits for the disk (or the scan at a start
// after an unclean stop) makes the row durable. The search index is not
// on the answer's path: the committed rows go to Index->IndexNodesSoon,
// whose searches still find them at once. Rows
// are written with each caller's own context values (the acting account,
// the quota owner) and each caller's Syncer (its door's origin for the
// events); the file events run on the caller's thread. When the shared
// transaction fails, each caller writes its rows alone, as Write. Safe for
// concurrent use; the Syncer given must outlive it.
class WriteGroup {
 public:
  // Rows of at most max_batch files share one transaction; syncer is the
  // one Write uses (none: every caller names its own).
  WriteGroup(Syncer* syncer, TxRunner tx, size_t max_batch = 256);
  WriteGroup(const WriteGroup&) = delete;
  WriteGroup& operator=(const WriteGroup&) = delete;

  // As Syncer::Write (true when the rows were written), through the
  // group's Syncer.
  bool Write(const base::Context& ctx, const model::Storage& st, std::string_view path, int64_t size,
             std::string_view mime);
  // As rows.Write, its rows joining the group's transactions.
  bool Write(Syncer& rows, const base::Context& ctx, const model::Storage& st, std::string_view path, int64_t size,
             std::string_view mime);

  // Transactions committed so far, and files they carried (for tests and
  // figures).
  int64_t Commits();
  int64_t Files();

 private:
  struct waiter;
  void commit(const std::vector<waiter*>& batch);

  Syncer* syncer_;
  TxRunner tx_;
  size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<waiter*> queue_;
  bool committing_ = false;
  int64_t commits_ = 0, files_ = 0;
};

// New builds a Syncer from the store, index, thumbnail pipeline and origin.
Syncer New(std::shared_ptr<db::NodesStore> store, std::shared_ptr<search::Index> index,
           std::shared_ptr<thumb::Pipeline> thumbs, std::string origin);

// ---- path changes a crash may interrupt ----
// The id this server writes on its notes of path changes (set once at
// start; "" until then).
void SetServerID(std::string id);
std::string ServerID();

// Runs rename, a storage's rename of from to to inside one storage, with a
// note of the change kept in the catalogue from before the rename until
// the rows follow (Syncer::MoveRows drops it once they moved): a crash
// between the rename and the rows' move leaves the note for RepairMoves.
// A note that cannot be written refuses the rename (the rows could not
// follow it either); a rename that fails drops its note again. Without a
// store the rename runs alone.
base::Status NotedRename(const base::Context& ctx, db::NodesStore* store, int64_t storage_id, std::string_view from,
                         std::string_view to, const std::function<base::Status()>& rename);

// What RepairMoves did with the notes it judged.
struct MovesRepaired {
  int64_t Replayed = 0;  // the storage showed the rename done: the rows moved after it
  int64_t Dropped = 0;   // nothing to repair (never renamed, or no longer telling)
  int64_t Kept = 0;      // not judged now (storage unreachable): judged at the next start
};
// Before a start serves: the notes this server left (and those another
// server left longer than others_after ago) are judged against the
// storage. The path gone and its destination there: the rename happened
// and the rows move after it (rows.MoveRows, which drops the note). The
// path still there and no destination: the rename never ran, the note is
// dropped. Both or neither there: the note is dropped and the scan judges
// the folder. A storage that cannot answer keeps its notes.
MovesRepaired RepairMoves(const base::Context& ctx, db::Store& store, Syncer& rows, std::string_view server_id,
                          base::Duration others_after);

// ---- preconditions and checks ----
// None when path is a folder holding only reserved names; else ENOTDIR or
// ENOTEMPTY (or the stat's or listing's error).
base::Status CheckRmdir(const base::Context& ctx, storage::Driver& drv, std::string_view path);
// None unless path is a folder (EISDIR); a missing path passes.
base::Status CheckRemoveFile(const base::Context& ctx, storage::Driver& drv, std::string_view path);
Check StillFree(storage::Driver& drv, std::string destination, std::string source);
Check StillAsSeen(storage::Driver& drv, std::string path, storage::Object seen);

}  // namespace tavmo::writepath
