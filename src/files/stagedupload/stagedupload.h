// Staged uploads: large files that reach a storage through the staging
// area on the server's own disk.
//
// A chunked upload is begun (a catalogue row and a staging folder), gets
// its chunks in any order and as often as the client needs, and is then
// committed: the staged bytes are verified, the file is published in the
// catalogue with transfer state "staged" (readable from staging at once)
// and an "upload-commit" operation moves the bytes to the storage. A large
// single stream (IngestStream) takes the same road in one call. The
// sweeper removes uploads left idle past their lifetime, and at start
// settles files whose bytes a restart left unaccounted for.
//
// The front end checks who may do what (rights, names, write gates) and
// turns the errors below into answers; the Service does the rest. One
// Service per server; every method is safe for concurrent use. Nothing is
// held in memory per upload beyond the commits in flight: the catalogue
// row and the staging manifest are the truth.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "backends/staging/staging.h"
#include "backends/storage/storage.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "content/writepath/writepath.h"
#include "content/quota/quota.h"
#include "content/search/index.h"
#include "content/thumb/pipeline.h"
#include "content/writehook/writehook.h"
#include "files/ops/op.h"
#include "files/ops/service.h"

namespace tavmo::stagedupload {

inline constexpr int64_t kDefaultChunkSize = 8 * 1024 * 1024;
inline constexpr int64_t kMinChunkSize = 4096;
// The largest chunk, and the largest body of one chunk request.
inline constexpr int64_t kMaxChunkSize = 256 * 1024 * 1024;
inline constexpr int64_t kMaxParts = staging::kMaxParts;
inline constexpr base::Duration kDefaultTTL = std::chrono::hours(24);

// States of a staged-upload row; a finished upload has no row.
inline constexpr std::string_view kStateStaging = "staging";
inline constexpr std::string_view kStateCommitting = "committing";
inline constexpr std::string_view kStateFailed = "failed";

// Transfer states of a published catalogue file.
inline constexpr std::string_view kTransferStaged = "staged";
inline constexpr std::string_view kTransferStored = "stored";
inline constexpr std::string_view kTransferFailed = "failed";

// The refusals. Each error's text is the answer's; the sentinel says which
// kind it is. Staging-area errors keep the staging package's sentinels and
// quota refusals the quota package's.
//
// Unknown, malformed or another user's id: all the same "upload not found".
inline const base::Sentinel ErrNotFound{"upload not found"};
// The request cannot be taken as sent (Content-Range, chunk boundaries,
// sizes, declared hashes).
inline const base::Sentinel ErrBadRequest{"staged upload: bad request"};
// The upload's state does not allow it.
inline const base::Sentinel ErrConflict{"staged upload: conflict"};
// A chunk body above kMaxChunkSize.
inline const base::Sentinel ErrChunkTooLarge{"chunk too large"};
// Commit of an upload with a gap; carries Incomplete.
inline const base::Sentinel ErrIncomplete{"upload incomplete"};
struct Incomplete {
  int64_t Offset = 0;
  int64_t Total = 0;
};
// The staged bytes do not match the declared hash (or cannot be read).
inline const base::Sentinel ErrHashMismatch{"staged upload: hash refused"};
// A version of the file about to be replaced could not be kept.
inline const base::Sentinel ErrSnapshotFailed{"staged upload: snapshot failed"};
// Staging or its operations queue is not wired.
inline const base::Sentinel ErrUnavailable{"staged upload: unavailable"};
// IngestStream cannot take the stream; the caller writes it directly.
inline const base::Sentinel ErrIngestUnavailable{"staged ingest is not available"};

// Figures of staged uploads (the server feeds its metrics registry).
class Meter {
 public:
  virtual ~Meter() = default;
  virtual void Begun() {}
  virtual void Committed() {}
  virtual void Failed() {}
  virtual void Aborted() {}
  virtual void ChunkRetried() {}
  virtual void BytesStaged(int64_t bytes) {}
  // guard: "quota" or "disk".
  virtual void GuardRefused(std::string_view guard) {}
  virtual void AddInFlight(int64_t delta) {}
  virtual void AddStagingBytes(int64_t delta) {}
  // What a sweep pass measured, and what it removed.
  virtual void Swept(int64_t uploads, int64_t bytes, int64_t rows_removed, int64_t orphans_removed) {}
};

// What the service asks of the file manager's side of the catalogue. A
// folder's changes are announced by the write path (writepath::Announce).
struct Catalogue {
  // Hands a settled file to the antivirus scan.
  std::function<void(const base::Context&, const model::Node&)> Scan;
  std::shared_ptr<search::Index> Index;
  std::shared_ptr<thumb::Pipeline> Thumbs;
};

using DriverResolver = std::function<base::Result<storage::DriverPtr>(int64_t storage_id)>;

// Part n (from 1) and its length as a Content-Range names them, against
// the manifest; an error of ErrBadRequest otherwise. An empty header is
// the whole upload when it is one chunk.
struct ChunkRange {
  int64_t Start = 0;
  int64_t Length = 0;
};
base::Result<ChunkRange> ParseChunkRange(std::string_view header, const staging::Manifest& m);

// A declared content hash: "sha256:<hex>", "md5:<hex>" or bare hex
// (SHA-256). Algorithm "sha256" or "md5", digest lower-case.
struct DeclaredHash {
  std::string Algorithm;
  std::string Digest;
};
base::Result<DeclaredHash> ParseDeclaredHash(std::string_view text);

class Service final : public ops::UploadCommitter {
 public:
  struct Options {
    std::shared_ptr<db::Store> Store;
    std::shared_ptr<staging::Area> Area;
    std::shared_ptr<ops::Service> Ops;
    std::shared_ptr<quota::Service> Quota;  // optional
    DriverResolver Drivers;
    struct Catalogue Catalogue;
    // File events (writehook::Default() when null).
    writehook::Hooks* Hooks = nullptr;
    std::shared_ptr<stagedupload::Meter> Meter;  // optional
    int64_t ChunkSize = 0;  // <= 0: kDefaultChunkSize
    base::Duration TTL{};   // <= 0: kDefaultTTL
    base::Logger Log = base::DefaultLogger();
  };
  explicit Service(Options o);

  // Staging is configured (an area with a root) and drivers are wired.
  bool Enabled() const;
  // Enabled, with a store and an operations queue: uploads can commit.
  bool IngestReady() const;
  int64_t ChunkSize() const { return chunk_; }
  base::Duration TTL() const { return ttl_; }
  // Streams larger than this go through staging.
  int64_t Threshold() const { return chunk_; }
  bool ShouldStage(int64_t size) const { return IngestReady() && size > Threshold(); }
  const std::shared_ptr<staging::Area>& Area() const { return o_.Area; }

  // The chunk size of a new upload of size bytes: requested (else the
  // configured one) clamped to 4 KiB..256 MiB, grown so that the upload
  // needs at most 10,000 parts.
  int64_t EffectiveChunk(int64_t requested, int64_t size) const;

  // ---- sessions ----
  struct BeginInput {
    int64_t StorageID = 0;
    std::string Path;  // storage-relative target (folder and name)
    int64_t UserID = 0;
    int64_t Size = 0;
    std::string Mime;
    std::string Hash;    // checked by ParseDeclaredHash
    int64_t Chunk = 0;   // requested; 0 the configured one
  };
  // The chunk size of in, or ErrBadRequest for a negative size, a hash
  // that does not parse or a size no chunk size can complete.
  base::Result<int64_t> PlanChunk(const BeginInput& in) const;
  // PlanChunk, then the caller's quota (with their open uploads) and the
  // staging disk (reserving the bytes); then the staging folder and the
  // row in state "staging".
  base::Result<model::StagedUpload> Begin(const base::Context& ctx, const BeginInput& in);
  // The row of id when user began it; ErrNotFound otherwise. A row left
  // "committing" with no live operation is failed on the way.
  base::Result<model::StagedUpload> Owned(const base::Context& ctx, std::string_view id, int64_t user);
  base::Result<staging::Manifest> Manifest(std::string_view id) const;
  // Stores one chunk from body (content_length: the request's declared
  // length, -1 unknown); a zero-byte upload reads nothing.
  base::Result<staging::Manifest> Put(const base::Context& ctx, const model::StagedUpload& row,
                                      std::string_view content_range, int64_t content_length, base::Reader& body);
  // Removes staging folder and row, in any state but "committing".
  base::Status Abort(const base::Context& ctx, const model::StagedUpload& row);

  // ---- commit ----
  // The manifest of an upload that may be committed: state "staging" or
  // "failed", every part there, the declared size and hash kept.
  base::Result<staging::Manifest> Committable(const base::Context& ctx, const model::StagedUpload& row);
  struct Committed {
    model::Node Node;
    ops::Op Op;
  };
  // Keeps a version of the file it replaces, publishes the file as
  // "staged" and queues its transfer. ctx may carry the end-to-end mark
  // that keeps no version.
  base::Result<Committed> Commit(const base::Context& ctx, const model::StagedUpload& row,
                                 const staging::Manifest& m);
  // The transfer of one upload, as the operations runner calls it.
  base::Status CommitUpload(const base::Context& ctx, std::string_view id) override;
  // The first up to n staged bytes ("" when they cannot be read).
  std::string StagedHead(std::string_view id, size_t n) const;

  // ---- single streams ----
  // Stages size bytes of body for path, publishes the file and queues its
  // transfer; ErrIngestUnavailable when staging cannot take it.
  base::Result<model::Node> IngestStream(const base::Context& ctx, int64_t storage_id, std::string_view path,
                                         base::Reader& body, int64_t size, int64_t user_id, std::string_view mime);

  // ---- sweeping and recovery ----
  // Sweeps and settles once, then sweeps every interval (<= 0: an hour)
  // until ctx ends.
  void RunSweeper(const base::Context& ctx, base::Duration interval);
  struct SweepCounts {
    int64_t Rows = 0;
    int64_t Orphans = 0;
  };
  SweepCounts Sweep(const base::Context& ctx);
  // Rows left "committing" without a live operation become "failed".
  int64_t SettleStranded(const base::Context& ctx);
  // Raises unstored files whose bytes are provably on their storage to
  // "stored"; the number settled.
  int64_t RecoverUnstored(const base::Context& ctx);

 private:
  base::Status quotaFor(const base::Context& ctx, int64_t owner, int64_t size, int64_t replaced);
  base::Result<model::Node> publish(const base::Context& ctx, const model::StagedUpload& row, std::string_view mime,
                                    const staging::Manifest* m);
  base::Result<ops::Op> queue(const base::Context& ctx, const model::StagedUpload& row, const model::Node& node);
  base::Status transfer(const base::Context& ctx, const model::StagedUpload& row);
  // The staged bytes of row written to key on d.
  base::Status writeBytes(const base::Context& ctx, const storage::DriverPtr& d, const model::StagedUpload& row,
                          const std::string& key, staging::Reader& r, int64_t size);
  // The file's row given the storage's own figures by the write path and
  // marked stored (none for an upload without one); replaced: the storage
  // held a file there before.
  base::Result<std::optional<writepath::WriteRowsResult>> markStored(const base::Context& dctx,
                                                                     const model::StagedUpload& row,
                                                                     const model::Storage& st,
                                                                     const std::string& key, bool replaced);
  // The upload session's row removed, or marked failed when it cannot be.
  void closeSession(const base::Context& dctx, const model::StagedUpload& row);
  base::Status verifyHash(const model::StagedUpload& row) const;
  std::string sniff(const model::StagedUpload& row) const;
  void settled(const base::Context& ctx, const model::Node& node);
  void announce(int64_t storage_id, std::string_view path);
  bool opLive(const base::Context& ctx, const model::StagedUpload& row);
  model::StagedUpload failStranded(const base::Context& ctx, model::StagedUpload row);
  bool settleUnstored(const base::Context& ctx, const model::Node& node);
  writehook::Hooks& hooks() const;
  stagedupload::Meter& meter() const;

  // Ids between "committing" and their recorded operation.
  void holdCommit(const std::string& id);
  void dropCommit(const std::string& id);
  bool committingHere(const std::string& id);

  Options o_;
  writepath::Syncer rows_;
  int64_t chunk_;
  base::Duration ttl_;
  std::mutex commitsMu_;
  std::multiset<std::string> commits_;
};

// The storage key's parent folder without its leading "/" ("" for the
// root), as folder change events name it.
std::string StorageRelDir(std::string_view path);

}  // namespace tavmo::stagedupload
