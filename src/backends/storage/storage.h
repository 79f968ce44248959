// The storage driver contract: the records a driver reports, its six
// mandatory operations, the optional interfaces a backend may offer and the
// shared routines that sit directly on them.
//
// A driver is one object per configured storage, made unconfigured by the
// registry, configured once by Init and then called by many threads at
// once: every implementation must be safe for concurrent use after Init.
// Optional abilities are separate interfaces a caller asks the driver for
// at run time with As<Interface>(driver); a missing one means the backend
// cannot do it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/errno.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace tavmo::storage {

// A driver's configuration: the storage's JSON object as decoded.
using Config = nlohmann::json;

// "file", "dir" or "symlink" (a link the driver does not resolve).
using ObjectKind = std::string;
inline constexpr std::string_view KindFile = "file";
inline constexpr std::string_view KindDir = "dir";
inline constexpr std::string_view KindSymlink = "symlink";

// One entry as List and Stat report it.
struct Object {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  ObjectKind Kind;
  std::string Mime;
  std::string Etag;
  base::Time Mtime;
  std::map<std::string, std::string> Metadata;
};

// What a storage can do.
struct Capabilities {
  bool Read = false;
  bool Range = false;
  bool Write = false;
  bool Move = false;
  bool Copy = false;
  bool Delete = false;
  bool Mkdir = false;
  bool Presign = false;
  bool Watch = false;
  bool operator==(const Capabilities&) const = default;
};

// Space of the volume behind a path; Volume tells volumes apart.
struct Space {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  std::string Volume;
};

// One change streamed by a Watcher.
struct Event {
  std::string Op;
  std::string Path;
  std::string From;
};

struct PresignedUpload {
  std::string URL;
  std::string Method;
  std::map<std::string, std::string> Headers;
  std::string UploadID;
  int64_t PartSize = 0;
  int PartCount = 0;
  std::vector<std::string> PartURLs;
  base::Time ExpiresAt;
};

struct PartCompletion {
  int PartNumber = 0;
  std::string Etag;
};

void to_json(nlohmann::ordered_json& j, const Object& v);
void from_json(const nlohmann::ordered_json& j, Object& v);
void to_json(nlohmann::ordered_json& j, const Capabilities& v);
void from_json(const nlohmann::ordered_json& j, Capabilities& v);
void to_json(nlohmann::ordered_json& j, const PresignedUpload& v);

// Sentinel errors every driver returns, wrapped or not.
inline const base::Sentinel ErrNotFound{"storage: not found"};
inline const base::Sentinel ErrReadOnly{"storage: read-only"};
inline const base::Sentinel ErrUnsupported{"storage: unsupported"};
inline const base::Sentinel ErrUnavailable{"storage: unavailable"};
inline const base::Sentinel ErrCrossFilesystem{"storage: move across filesystems failed"};
inline const base::Sentinel ErrKindMismatch{"storage: path exists with a different kind"};
inline const base::Sentinel ErrNameTooLong{"storage: name too long"};
inline const base::Sentinel ErrChangedMeanwhile{"storage: the item changed while the change waited for its turn"};
inline const base::Sentinel ErrSecretAddress{"storage: a saved credential is only sent where it was saved"};
// The system's file-exists error, as the local driver and StillFree give it.
inline const base::Sentinel ErrExist{"file already exists"};
// Matches itself and ErrExist.
const base::Error& ErrDestinationTaken();
// Whether err is ErrDestinationTaken (through any wrapping).
bool IsDestinationTaken(const base::Error& err);

// "<sentinel text>: <detail>", matching the sentinel (Go's "%w: ...").
base::Error Detail(const base::Sentinel& s, std::string_view detail);

// An errno error that also carries the number (base::As<Errno>), so that
// callers can tell ENAMETOOLONG or EXDEV through any wrapping. EEXIST
// errors also match ErrExist.
using Errno = base::Errno;
base::Error ErrnoError(std::string_view op, std::string_view path, int err);
// The errno an error carries, or 0.
int ErrnoOf(const base::Error& err);

using Reader = std::unique_ptr<base::ReadCloser>;

// The mandatory contract.
class Driver {
 public:
  virtual ~Driver() = default;
  // Answers before Init and never touches the backend.
  virtual storage::Capabilities Capabilities() const = 0;
  virtual base::Status Init(const base::Context& ctx, const Config& config) = 0;
  // Direct children of folder, in the driver's order.
  virtual base::Result<std::vector<Object>> List(const base::Context& ctx, std::string_view folder) = 0;
  // The registry name ("local", "s3", ...).
  virtual std::string Name() const = 0;
  // The whole file from its first byte; the caller closes the reader.
  virtual base::Result<Reader> Read(const base::Context& ctx, std::string_view path) = 0;
  virtual base::Result<Object> Stat(const base::Context& ctx, std::string_view path) = 0;
};

using DriverPtr = std::shared_ptr<Driver>;

// Optional interfaces.

// A Stat that leaves a file's Mime empty (its first bytes are not read),
// for callers that need only its kind, size, time and tag.
class BriefStater {
 public:
  virtual ~BriefStater() = default;
  virtual base::Result<Object> StatBrief(const base::Context& ctx, std::string_view path) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Creates or replaces path with everything r yields; size < 0 when unknown.
  virtual base::Status Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t size) = 0;
};

class RangeReader {
 public:
  virtual ~RangeReader() = default;
  // length < 0 reads to the end; length 0 yields an empty reader.
  virtual base::Result<Reader> ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                         int64_t length) = 0;
};

class Mover {
 public:
  virtual ~Mover() = default;
  virtual base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) = 0;
};

// A move that never replaces: a taken destination fails with an error
// matching ErrExist and nothing moves.
class ExclusiveMover {
 public:
  virtual ~ExclusiveMover() = default;
  virtual base::Status MoveNoReplace(const base::Context& ctx, std::string_view from, std::string_view to) = 0;
};

class Copier {
 public:
  virtual ~Copier() = default;
  virtual base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) = 0;
};

class Deleter {
 public:
  virtual ~Deleter() = default;
  // Removes a file or a whole tree; a path already gone succeeds.
  virtual base::Status Delete(const base::Context& ctx, std::string_view path) = 0;
};

class Mkdirer {
 public:
  virtual ~Mkdirer() = default;
  virtual base::Status Mkdir(const base::Context& ctx, std::string_view path) = 0;
};

class Toucher {
 public:
  virtual ~Toucher() = default;
  virtual base::Status SetMtime(const base::Context& ctx, std::string_view path, base::Time t) = 0;
};

class TreeWalker {
 public:
  virtual ~TreeWalker() = default;
  using Visit = std::function<base::Status(const Object&)>;
  virtual base::Status WalkTree(const base::Context& ctx, std::string_view folder, const Visit& visit) = 0;
};

class SpaceReporter {
 public:
  virtual ~SpaceReporter() = default;
  virtual base::Result<storage::Space> Space(const base::Context& ctx, std::string_view path) = 0;
};

class LocalOpener {
 public:
  virtual ~LocalOpener() = default;
  // The file opened read-only; fd() gives the descriptor.
  virtual base::Result<std::unique_ptr<base::File>> OpenLocal(const base::Context& ctx, std::string_view path) = 0;
};

// A writer that fills a file from an open local file inside the kernel:
// a clone sharing the blocks where the file system can, else
// copy_file_range, else plain reads and writes. The bytes land in an
// unnamed temporary beside path, which takes the name only once complete.
class LocalFileWriter {
 public:
  virtual ~LocalFileWriter() = default;
  struct Options {
    base::Time Mtime;      // set on the copy unless zero
    bool Replace = false;  // false: a taken path fails with ErrExist
    std::function<void(int64_t)> Progress;  // bytes as they land
    // May give path src's own file (a hard link) where both lie on one file
    // system, instead of a copy; src must not change afterwards.
    bool Link = false;
  };
  // Copies all of src (from its first byte) to path; the bytes written.
  virtual base::Result<int64_t> WriteFromLocal(const base::Context& ctx, std::string_view path, base::File& src,
                                               const Options& opt) = 0;
};

// A stream of events; Next blocks until an event arrives (true) or the
// stream has ended (false).
class EventQueue {
 public:
  virtual ~EventQueue() = default;
  virtual bool Next(Event& ev) = 0;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual base::Result<std::shared_ptr<EventQueue>> Subscribe(const base::Context& ctx) = 0;
};

class Presigner {
 public:
  virtual ~Presigner() = default;
  virtual base::Result<std::string> PresignDownload(const base::Context& ctx, std::string_view path,
                                                    base::Duration lifetime) = 0;
  virtual base::Result<PresignedUpload> PresignUpload(const base::Context& ctx, std::string_view path,
                                                      int64_t size) = 0;
};

// The presigned download whose answer carries the given Content-Disposition
// value; an optional capability beside Presigner.
class DispositionPresigner {
 public:
  virtual ~DispositionPresigner() = default;
  virtual base::Result<std::string> PresignDownloadAs(const base::Context& ctx, std::string_view path,
                                                      base::Duration lifetime, std::string_view disposition) = 0;
};

struct MultipartInit {
  std::string UploadID;
  std::vector<std::string> PartURLs;
};

class MultipartUploader {
 public:
  virtual ~MultipartUploader() = default;
  virtual base::Status AbortMultipart(const base::Context& ctx, std::string_view path, std::string_view uploadID) = 0;
  virtual base::Status CompleteMultipart(const base::Context& ctx, std::string_view path, std::string_view uploadID,
                                         const std::vector<PartCompletion>& parts) = 0;
  virtual base::Result<MultipartInit> InitMultipart(const base::Context& ctx, std::string_view path,
                                                    int64_t totalSize, int partCount) = 0;
};

class PartUploader : public MultipartUploader {
 public:
  virtual base::Result<std::string> UploadPart(const base::Context& ctx, std::string_view path,
                                               std::string_view uploadID, int partNumber, base::Reader& r,
                                               int64_t size) = 0;
};

// Where a path of a storage really leads once the links on it are followed.
struct Reach {
  // The entry itself: every link before its last element followed (what a
  // removal or a rename acts on).
  std::string Entry;
  // What opening the path opens: a final link followed too (what a read, a
  // listing or a write into it acts on).
  std::string Content;
  // A link was followed on the way (Entry or Content may differ from the
  // path).
  bool Linked = false;
  // A link leads outside the storage, or links loop: nothing at the path
  // can be opened.
  bool Nowhere = false;
};

// A driver that follows links inside its storage tells where a path leads.
// Elements that do not exist (yet) are kept as named, so a path about to be
// created answers where it would land. Both paths are storage paths in the
// driver's cleaned form ("" for the root).
class LinkFollower {
 public:
  virtual ~LinkFollower() = default;
  virtual base::Result<storage::Reach> ReachOf(const base::Context& ctx, std::string_view path) = 0;
};

// A folder's entries as far as the backend's first answer reaches: for a
// caller that asks whether a folder holds anything, on backends that
// answer long listings page by page.
class FirstPageLister {
 public:
  virtual ~FirstPageLister() = default;
  virtual base::Result<std::vector<Object>> ListFirstPage(const base::Context& ctx, std::string_view folder) = 0;
};

// A driver that holds connections releases them.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Status Close() = 0;
};

// Objects that re-read their rules (not a driver interface).
class Reloader {
 public:
  virtual ~Reloader() = default;
  virtual base::Status Reload() = 0;
};

// The optional interface I of d, or nullptr.
template <class I>
I* As(Driver& d) {
  return dynamic_cast<I*>(&d);
}
template <class I>
I* As(const DriverPtr& d) {
  return d ? dynamic_cast<I*>(d.get()) : nullptr;
}

// Part sizes for streaming an upload through PartUploader: 5 MiB unless
// that makes more than 10,000 parts.
struct PartPlan {
  int64_t PartSize = 0;
  int PartCount = 0;
};
PartPlan PlanParts(int64_t total);

// d's StatBrief where it has one, else its Stat.
base::Result<Object> StatBrief(const base::Context& ctx, Driver& d, std::string_view path);

// The driver's own capabilities plus those its optional interfaces imply.
Capabilities ComputeCapabilities(Driver& d);
// Close when the driver offers it.
base::Status CloseDriver(Driver& d);

// Seeks an opened stream to offset (> 0); on failure closes it.
base::Status SeekOpened(base::ReadSeekCloser& s, int64_t offset);

// Yields end of data at once.
class EmptyReadCloser final : public base::ReadCloser {
 public:
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  base::Status Close() override { return base::Ok(); }
};

// At most n bytes of an underlying stream; Close closes it.
class LimitedReadCloser final : public base::ReadCloser {
 public:
  LimitedReadCloser(storage::Reader inner, int64_t n) : inner_(std::move(inner)), left_(n) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Close() override { return inner_->Close(); }

 private:
  storage::Reader inner_;
  int64_t left_;
};

// A download body read through a buffer: each refill asks Fill for up to
// n bytes (0 once the body has ended); a read at least as large as the
// buffer is filled straight into the caller's buffer.
class BufferedBody : public base::ReadCloser {
 public:
  explicit BufferedBody(size_t size) : buf_(size, '\0') {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 protected:
  virtual base::Result<size_t> Fill(char* into, size_t n) = 0;

 private:
  std::string buf_;
  size_t at_ = 0, end_ = 0;
  bool ended_ = false;
};

// The buffer of a download of length bytes (negative: to the end): 1 MiB,
// or for a range under 1 MiB its length but at least 32 KiB.
size_t DownloadBuffer(int64_t length);

// ReadRange over a driver's open(offset, length): a negative offset fails
// with "<word>: negative range offset N" before anything is asked; length
// 0 opens and closes the file (so a missing one still fails) and gives an
// empty body; a positive length stops the body after length bytes.
base::Result<Reader> RangeOver(std::string_view word, int64_t offset, int64_t length,
                               const std::function<base::Result<Reader>(int64_t, int64_t)>& open);

// The paths a folder mutation's row-gate hold narrows to, or empty for
// the whole storage.
std::vector<std::string> FenceAt(const base::Context& ctx, Driver* d, const std::vector<std::string>& paths);
// Space of the primary (through a replicated wrapper); ErrUnsupported when
// the driver reports none.
base::Result<storage::Space> SpaceOf(const base::Context& ctx, Driver& d, std::string_view path);

// Progress counters of a long multi-item operation; parents are counted too.
class Tally {
 public:
  explicit Tally(std::shared_ptr<Tally> up = nullptr) : up_(std::move(up)) {}
  void Found(int64_t n);
  void Done(int64_t n);
  void Forget(int64_t n);
  // done, found.
  std::pair<int64_t, int64_t> Load() const;

 private:
  std::atomic<int64_t> found_{0};
  std::atomic<int64_t> done_{0};
  std::shared_ptr<Tally> up_;
};
using TallyPtr = std::shared_ptr<Tally>;
base::Context WithTally(const base::Context& ctx, TallyPtr t);
// The context's tally, or nullptr (then nothing is counted).
TallyPtr TallyOf(const base::Context& ctx);

// A context with ctx's values, not cancelled with it, ending two hours on.
std::pair<base::Context, base::CancelFunc> DetachMutation(const base::Context& ctx);

// ErrNameTooLong or an ENAMETOOLONG errno error.
bool IsNameTooLong(const base::Error* err);

// Office types for sniffed zip archives, by the name's extension.
std::string RefineOfficeMime(std::string_view mime, std::string_view name);

// The check a storage's outbound connections pass through when its maker
// may not reach every address (a tenant administrator's storage): it sees
// the host and every address resolved for it before anything is dialled,
// and an error refuses the connection. Given to a driver's Init through
// the context; without one the driver dials the configured server directly.
using DialGuard = std::function<base::Status(std::string_view host, const std::vector<std::string>& addrs)>;
base::Context WithDialGuard(const base::Context& ctx, DialGuard guard);
// The context's dial guard, or nullptr.
const DialGuard* DialGuardOf(const base::Context& ctx);

// A TLS client configuration as the remote drivers build it.
struct TLSConfig {
  int MinVersion = 0;  // TLS1_2_VERSION and so on; 0 the library default
  bool InsecureSkipVerify = false;
  std::string CAPEM;
  std::string ServerName;
};
inline constexpr int kTLS12 = 0x0303;
// cfg itself when skip is false; else a copy (or a new TLS 1.2 one) with
// verification off.
std::shared_ptr<const TLSConfig> ApplyTLSVerify(std::shared_ptr<const TLSConfig> cfg, bool skip);

}  // namespace tavmo::storage
