// A signed-in caller's file system over the storages, the one every door
// onto files works through: Stat, List, OpenRead, OpenWrite (a spooled
// upload with the growth checks of quota and free space, then the commit
// to the storage and its catalogue row), Mkdir, Remove, Rename and Touch.
// Failures come as protocol-neutral faults (Fault, FaultOf); each door
// puts them in its own words with one table. The rules every door shares
// are written in src/files/README.md.
//
// One Files per connection (or mount); it keeps the uploads it has open,
// which Stat and List show as they grow. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "content/filebody/filebody.h"
#include "content/writehook/writehook.h"
#include "content/writepath/writepath.h"
#include "files/callerfs/caller.h"
#include "files/callerfs/callerfs.h"
#include "files/callerfs/relocate.h"

namespace tavmo::callerfs {

// What went wrong, in no door's words.
enum class Fault {
  kFailed = 0,    // anything else: the storage's own failure, I/O
  kNotFound,      // nothing the caller may see is there
  kExists,        // the name is taken
  kDenied,        // the caller may not do it
  kNotDir,        // a folder was needed
  kIsDir,         // a file was needed
  kNotEmpty,      // the folder holds entries
  kBadName,       // the name is refused by the naming rules
  kNameTooLong,   // a segment longer than kMaxName bytes
  kQuota,         // the account's quota does not hold the growth
  kNoSpace,       // the spool's disk has no room for it
  kTooLarge,      // over the one-upload limit, or far past the end
  kOtherStorage,  // a rename between two storages
  kUnsupported,   // the storage cannot do it
  kUnavailable,   // a service needed to decide is unreachable
  kInvalid,       // the request makes no sense here (a write at the root)
};

struct FaultPayload {
  Fault Code = Fault::kFailed;
};

// A replacement refused because the file it replaces could not be kept as
// a version (a kUnavailable fault).
inline const base::Sentinel ErrNotKept{"callerfs: the replaced file could not be kept as a version"};

// An error carrying the fault; message is what a client may be shown.
base::Error Failure(Fault f, std::string message);
// The fault an error stands for: its payload, else what a storage error,
// an errno, the quota or the naming rules mean.
Fault FaultOf(const base::Error& err);

// The kDenied refusals a door may word apart: the encryption policy
// refused to make an encrypted folder or file there, or the storage keeps
// no trash and deleting for good needs the purge permission.
inline const base::Sentinel ErrEncryptionRefused{"callerfs: creating an encrypted folder or file is not allowed here"};
inline const base::Sentinel ErrPurgeNeeded{"callerfs: this storage keeps no trash, and deleting for good needs the purge permission"};

// The longest name (one path segment) in bytes any door accepts.
inline constexpr size_t kMaxName = 255;
// The quota and the spool's free space are checked when an upload first
// grows and again each time it grows by this much; a write may start at
// most kMaxHole bytes past the end of what the upload holds.
inline constexpr int64_t kGrowthStep = 16 * 1024 * 1024;
inline constexpr int64_t kMaxHole = 64 * 1024 * 1024;

// One entry as a door shows it.
struct Entry {
  std::string Name;
  bool Dir = false;
  int64_t Size = 0;
  base::Time Mtime;
  bool Editable = false;  // the caller may change it (editor or more, writable storage)
  bool Uploading = false;  // an upload of this Files holds its content
  std::string Etag;        // the storage's, when it gives one
  std::string Mime;        // the storage's, when it gives one
};

class Files;

// The growth checks of one upload over a file of stored bytes that starts
// with held of them: the quota (for the net growth past stored) when the
// upload first grows past stored and each kGrowthStep after, the spool's
// disk when it first grows past held and each kGrowthStep after, and the
// one-upload limit on every call.
class Growth {
 public:
  Growth(int64_t stored, int64_t held) : stored_(stored), quotaAt_(stored), roomAt_(held) {}
  // Before the upload's content reaches end bytes.
  base::Status Check(const Services& s, const base::Context& ctx, int64_t end);
  // Before the upload's size bytes are stored (what the account stored
  // meanwhile counts too).
  base::Status Final(const Services& s, const base::Context& ctx, int64_t size) const;
  // size bytes are what is stored now.
  void Stored(int64_t size);

 private:
  int64_t stored_;
  int64_t quotaAt_;
  int64_t roomAt_;
};

// Room for bytes more on the spool's disk (kNoSpace when there is none).
base::Status Room(const Services& s, int64_t bytes);

// The payload of a store the storage kept fewer bytes of than it was sent
// (its write claimed them all): what it holds at the path now, for the row
// to follow. The store fails (kFailed).
struct ShortStore {
  storage::Object Landed;
};

// The commit of a store: what the storage holds at rel after a write of
// size bytes (< 0: of a length not known before), read back once. A
// storage that kept another size fails the store with a ShortStore
// payload; one that could not be asked is taken at the write's word.
base::Result<storage::Object> Landed(const base::Context& ctx, storage::Driver& drv, const std::string& rel,
                                     int64_t size);

// Stores the first size bytes of spool at rel through the storage's
// driver, the file there kept as a version first when keep_version holds;
// link lets the spool itself become the file (nothing may write to it
// afterwards). Answers what landed (Landed). The catalogue row is the
// caller's to write (from the landed object when a ShortStore fails it):
// the hold on the file taken with the version goes to *hold, to keep until
// that row is written (without hold it ends when StoreSpool returns).
base::Result<storage::Object> StoreSpool(const base::Context& ctx, std::string_view origin, const model::Storage& st,
                                         storage::Driver& drv, const std::string& rel, base::File& spool,
                                         int64_t size, std::optional<base::Time> mtime, bool link, bool keep_version,
                                         writehook::Hold* hold = nullptr);

// An upload open through OpenWrite. Writes go to a spool; Commit stores it
// and writes its row before it returns. Safe for concurrent use.
class Upload {
 public:
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Writes data at off (kTooLarge past the limit or more than kMaxHole past
  // the end; kQuota or kNoSpace at a growth step). A refusal sticks: every
  // later call answers it.
  base::Status WriteAt(std::string_view data, int64_t off);
  // Writes data at the end.
  base::Status Append(std::string_view data);
  // The upload will come to size bytes (a length the client declared):
  // the growth checks answer for it now, before any byte of the body.
  base::Status Expect(int64_t size);
  // Cuts the content to size or extends it with zero bytes.
  base::Status Resize(int64_t size);
  int64_t Size();
  // The modification time the stored file gets (else the time of storing).
  void SetMtime(base::Time t);
  // The transfer broke: the upload is never stored.
  void Abandon(const base::Error& why);
  // Stores the content and writes its row; final ends the upload (the
  // spool may become the file), else it stays open for more writes. A
  // final commit of one of several handles on the upload only lets go of
  // it; the last one stores.
  base::Status Commit(bool final = true);
  // One handle's transfer broke: with no other handle on the upload it is
  // never stored.
  void Release(const base::Error& why);
  // Ends the upload without storing what it holds.
  void Discard();
  bool Dirty();
  Entry Describe();
  // What the storage answered for the content the last commit stored (its
  // size, time and ETag, when it keeps one); none before a store or when
  // the storage said nothing.
  std::optional<Entry> Stored();
  const model::Storage& Storage() const { return st_; }
  std::string Rel();

 private:
  friend class Files;
  Upload(Files& files, model::Storage st, std::string rel, storage::DriverPtr drv, std::unique_ptr<base::File> spool,
         int64_t stored, int64_t held, bool existed, base::Time mtime);
  base::Status grow(int64_t end);
  void retarget(std::string rel);
  base::Status store(bool final);

  Files& files_;
  model::Storage st_;
  std::string rel_;
  storage::DriverPtr drv_;
  std::unique_ptr<base::File> spool_;
  std::mutex mu_;
  Growth growth_;
  int64_t size_ = 0;       // what the spool holds
  bool versioned_;         // the replaced file was kept (or there was none)
  base::Time mtime_;
  bool mtimeSet_ = false;
  bool dirty_ = false;
  bool done_ = false;
  int holders_ = 1;  // handles sharing the upload
  std::optional<base::Error> failed_;
  std::optional<storage::Object> landed_;
};
using UploadPtr = std::shared_ptr<Upload>;

// One client handle on an upload, as a door's transfer holds it: a
// transfer that broke lets go of the upload when it ends, else the end
// commits it. A handle dropped without Close counts as broken.
class UploadHandle {
 public:
  explicit UploadHandle(UploadPtr up) : up_(std::move(up)) {}
  ~UploadHandle();
  UploadHandle(const UploadHandle&) = delete;
  UploadHandle& operator=(const UploadHandle&) = delete;

  Upload* operator->() const { return up_.get(); }
  void Broke(const base::Error& why);
  // A second call does nothing.
  base::Status Close();

 private:
  UploadPtr up_;
  std::mutex mu_;
  std::optional<base::Error> broken_;
  bool closed_ = false;
};

// How OpenWrite treats what is there.
struct WriteMode {
  bool Create = true;      // a missing file is made (else kNotFound)
  bool Exclusive = false;  // an existing file is refused (kExists)
  // Bytes of the stored file the upload starts with (the rest is cut);
  // kKeepAll keeps all of it.
  int64_t Keep = 0;
  static constexpr int64_t kKeepAll = -1;
};

// How Put stores a whole object.
struct PutOptions {
  // The folders of the path that are missing are made (as S3 keys name
  // them); else a missing parent is kNotFound.
  bool MakeParents = false;
  // A file already there is refused (kExists); the storing step must not
  // replace one that came meanwhile either.
  bool Exclusive = false;
  std::string Mime;                 // none: by the name's extension
  std::optional<base::Time> Mtime;  // none: the time of storing
  // An editor's save of the file: its event is a save's (the after-save
  // scan runs, not the upload's).
  bool Saved = false;
  // The first n bytes of what Store's storing step will write (a copy the
  // storage makes, a version put back), asked only when the path names an
  // encrypted folder's key file (see KeyFileKept). A key file stored by a
  // step that cannot tell is refused. Put reads them from its body.
  std::function<base::Result<std::string>(const base::Context& ctx, size_t n)> Head;
};

// The first n bytes of the file at rel, none when no file is there.
base::Result<std::optional<std::string>> StoredHead(const base::Context& ctx, storage::Driver& drv,
                                                    const std::string& rel, size_t n);

// The bytes of a key file its checks read: one past the largest a reader
// takes.
inline constexpr size_t kKeyFileHead = (1 << 20) + 1;
// Whether the last segment of rel is an encrypted folder's key file name.
bool IsKeyFile(std::string_view rel);
// What an encrypted folder's key file written at rel may be, whatever the
// door: it keeps a vault's block as it stands and makes no vault (only the
// vault API does), judged on head (the new key file's first kKeyFileHead
// bytes) against the one there now. Paths of other names, and a key file
// a door's own guard checked already (writegate::KeyFileChecked), pass. A
// refusal is kDenied and carries writegate::VaultPathError (sentinel
// writegate::ErrVaultKeyFile); a stored key file that cannot be read fails
// as its storage does.
base::Status KeyFileKept(const base::Context& ctx, storage::Driver& drv, std::string_view rel, std::string_view head);

// A file opened for reading.
struct Readable {
  filebody::Source Source;
  storage::Object Object;
  Target At;
};

struct FilesOptions {
  std::string Origin;                      // the door, for log lines ("sftp")
  writepath::Syncer* Rows = nullptr;       // required
  writepath::WriteGroup* Group = nullptr;  // rows of stored uploads; none: Rows->Write
  // How a door's path names a storage and a path in it (none: the first
  // segment is the storage's name).
  std::function<std::pair<std::string, std::string>(std::string_view)> Split;
  // The type recorded for a stored upload from its first bytes (none: by
  // the name's extension).
  std::function<std::string(base::File& spool, std::string_view rel)> Mime;
  // A store that has begun ends even when the caller's context does (a
  // client gone after its whole body was read), within two hours.
  bool FinishStores = false;
  // The rows of stored files raise no notification each (the door tells
  // of the whole at once, as an extraction does); they are announced and
  // indexed still.
  bool Quiet = false;
  // Whether a write may spend the caller's approved encryption request
  // (false: a drop link writes in its creator's name and never does).
  bool SpendApprovals = true;
};

class Files {
 public:
  Files(const Services& services, Caller& caller, FilesOptions options);
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  ~Files();

  const base::Context& ctx() const { return caller_.ctx(); }
  Caller& caller() { return caller_; }
  const Services& services() const { return services_; }

  // The path resolved (kNotFound for what the caller may not see).
  base::Result<Target> Locate(std::string_view path);
  base::Result<Entry> Stat(std::string_view path);
  base::Result<std::vector<Entry>> List(std::string_view path);
  base::Result<Readable> OpenRead(std::string_view path);
  base::Result<UploadPtr> OpenWrite(std::string_view path, WriteMode mode = {});
  // Stores size bytes of body as the whole file at path, as a door that
  // takes one object in one piece does (no spool): the rights, the name,
  // the encryption policy and the quota for the net growth are answered
  // before a byte of body is read, the replaced file is kept as a version,
  // and the row is written before it returns. A body that fails (a
  // reader's checks) fails the driver's write, so a file there keeps its
  // bytes.
  // Answers what the storage holds at path once it is stored. A body of
  // unknown length (size < 0) streams to the storage held to the quota as
  // it arrives (at its first bytes, each kGrowthStep after and at its
  // end); its row takes the size the storage holds.
  base::Result<storage::Object> Put(std::string_view path, base::Reader& body, int64_t size,
                                    const PutOptions& options);
  // Put of a body held in a local file: its first size bytes (size known),
  // which nothing writes to afterwards. A local storage on the file's own
  // file system takes the file itself under the path's name (linked, not
  // copied: it is the stored file then); any other storage is sent its
  // bytes. Exclusive holds at the storing step too.
  base::Result<storage::Object> PutFile(std::string_view path, base::File& body, int64_t size,
                                        const PutOptions& options);
  // Put with the storing step given: write stores the file's size bytes at
  // rel through drv (a copy the storage makes itself, say); size < 0: a
  // length the step learns, the row taking what the storage holds.
  using StoreStep = std::function<base::Status(const base::Context& ctx, storage::Driver& drv, const std::string& rel)>;
  base::Result<storage::Object> Store(std::string_view path, int64_t size, const PutOptions& options,
                                      const StoreStep& write);
  // Whether Put would take a whole file at path now (the rights, the name,
  // the parents unless make_parents, the encryption policy), judged as Put
  // judges it, for a door that takes a body in pieces before it stores (S3's
  // multipart uploads) or asks its own conditions first; answers what is
  // there (none: nothing).
  base::Result<std::optional<storage::Object>> Writable(std::string_view path, bool make_parents);
  // Makes one folder; its parent must be there (kNotFound), the name free
  // (kExists). With parents, the missing folders above it are made too and
  // a folder already there is no fault (kNotDir where a file holds a name).
  base::Status Mkdir(std::string_view path, bool parents = false);
  // kTree: a file, or a folder with everything in it.
  enum class Kind { kFile, kDir, kAny, kTree };
  // Moves the entry to the trash (deletes it where the storage keeps none
  // and the caller may purge). kIsDir / kNotDir when it is not of kind,
  // kNotEmpty for a folder with entries (but for kTree). The entry must
  // still be as it was seen when the change is made.
  base::Status Remove(std::string_view path, Kind kind);
  // Renames within a storage; an existing destination is replaced when
  // replace holds, else refused (kExists). The parent of to must be there.
  // A folder on a storage that moves files only moves file by file.
  base::Status Rename(std::string_view from, std::string_view to, bool replace);
  base::Status Touch(std::string_view path, base::Time mtime);
  // Cuts or extends a stored file (or the open upload of it).
  base::Status Truncate(std::string_view path, int64_t size);
  // The open upload of the path, if any.
  UploadPtr OpenUpload(std::string_view path);
  // The storages at the root with the caller's sets there.
  std::vector<std::pair<model::Storage, acl::Set>> Storages() { return caller_.VisibleStorages(); }

  // The permission tests, for what a door decides on its own.
  bool CanDo(const Target& t, std::string_view permission) const {
    return !t.root() && caller_.CanDo(*t.Storage, t.set(), t.Rel, permission);
  }
  bool Editable(const Target& t, std::string_view rel) const;

 private:
  friend class Upload;
  using key = std::pair<int64_t, std::string>;
  base::Result<storage::DriverPtr> driver(const Target& t);
  base::Status parentThere(const base::Context& ctx, storage::Driver& drv, std::string_view rel);
  base::Status checkNewName(std::string_view rel);
  // The steps OpenWrite and Put share before any byte: the path's file (if
  // any), the right to make or change it, its name, its parent and the
  // encryption policy.
  base::Result<std::optional<storage::Object>> writable(const Target& t, storage::Driver& drv, bool create,
                                                        bool exclusive, bool make_parents);
  // The context a store runs under (FinishStores: one the caller's end
  // does not cut).
  std::pair<base::Context, base::CancelFunc> storeContext() const;
  void writeRow(const base::Context& ctx, const model::Storage& st, const std::string& rel, int64_t size,
                const std::string& mime, bool saved = false);
  base::Status discard(const Target& t, const storage::DriverPtr& drv, const storage::Object& seen);
  // The body of t's path as a read finds it, and what it is (kNotFound
  // for a link that leads nowhere).
  base::Result<std::pair<filebody::Source, storage::Object>> source(const Target& t);
  void forget(const Upload* u);
  UploadPtr openAt(int64_t storage_id, const std::string& rel);

  const Services& services_;
  Caller& caller_;
  FilesOptions opt_;
  std::mutex mu_;
  std::map<key, std::weak_ptr<Upload>> open_;
};

}  // namespace tavmo::callerfs
