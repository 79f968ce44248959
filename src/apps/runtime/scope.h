// The record of one call into an app: what the call may touch. A Scope
// names the app, the account the call acts for, the storage it works on
// (read through the caller's file system, with that account's rights) and
// the folder it is held to; it keeps the call's file table (the inputs it
// was handed, the outputs it makes, engine results), the open file handles
// and a private spool folder on local disk where outputs are written and
// inputs copied when a host program needs them. Host functions find the
// scope in the call's context (ScopeFrom) and act only through it; Close
// closes every handle and removes the spool folder.
//
// The fields set before the call starts (the flags, the root, the storage
// name) are read without a lock; the file table, the handles and the
// counters are guarded by the scope's lock, which is never held while
// file contents move or a storage is read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/acl/acl.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/sharing.h"
#include "catalogue/share/share.h"
#include "content/appmanifest/manifest.h"
#include "content/appmanifest/permissions.h"
#include "kit/pluginlog/pluginlog.h"
#include "kit/pluginwire/messages.h"
#include "signin/confine/confine.h"

namespace tavmo::runtime {

class CallGate;

// The installed app as a call sees it: its catalogue id and name, the
// installed manifest, the permissions granted at install, its effective
// settings, its call gate and its log. The app registry fills it for each
// loaded app.
struct AppHost {
  int64_t ID = 0;
  std::string Name;
  appmanifest::Manifest Manifest;
  appmanifest::Grants Grants;
  // The app's settings as calls read them (stored values, sealed ones
  // opened, the manifest's defaults for keys not stored); none: they
  // cannot be read here.
  std::function<base::Result<std::map<std::string, std::string>>(const base::Context& ctx)> Settings;
  // How many interactive calls the app runs at once (gate.h); none: no
  // limit.
  std::shared_ptr<CallGate> Calls;
  // The app's own log, which people read; none: its lines are dropped.
  std::shared_ptr<pluginlog::Log> Log;
};

// What the calls of every app reach of the server: the catalogue, the
// access sets of the people calls act for, and whether a person may see a
// path. The app registry fills it.
struct CallServices {
  // None: state, locks and the actor checks answer "unavailable" or no.
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<const acl::Resolver> ACL;
  // Whether the user may see the path of the storage; none: every path is
  // visible.
  std::function<bool(const base::Context& ctx, const model::User* user, int64_t storage_id, std::string_view path)>
      Visible;
  // The time; none: the system's.
  std::function<base::Time()> Now;
};

// A coded failure of a host function; its text is code ": " message.
struct HostError {
  std::string Code;
  std::string Message;
};
base::Error HostErr(std::string_view code, std::string_view message);
// The host error err is or wraps; else "internal" with err's text.
HostError AsHostError(const base::Error& err);

// Why a host operation failed, as the codes guests see.
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kInternal = "internal";

// The call's storage as the acting account may read it: through the
// caller's file system (files/callerfs), never past the account's rights,
// tenant or confinement.
class CallStorage {
 public:
  virtual ~CallStorage() = default;
  // The file at the path inside the storage, opened for reading under ctx.
  virtual base::Result<storage::Reader> Open(const base::Context& ctx, std::string_view rel) = 0;
  // What is at the path, as the caller may see it.
  virtual base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view rel) = 0;
};

// One entry of the file table.
struct ScopeFile {
  std::string Ref;
  std::string Name;
  int64_t Size = 0;
  std::string Mime;
  std::string Rel;   // the path inside the call's storage; empty for local files
  std::string Path;  // a local file (spooled input, output, engine result, asset)
  bool Output = false;
  bool Asset = false;
};

// The limits of one call's files, from the registry's options.
struct FileLimits {
  // Bytes of one input copied to the spool folder; 0 or less: none.
  int64_t MaxInputBytes = int64_t{256} << 20;
  // Bytes written to one output through one handle; 0 or less: none.
  int64_t MaxOutputBytes = int64_t{512} << 20;
};

// The most files in a call's table before a new output, and the most
// handles open at once.
inline constexpr size_t kMaxFiles = 256;
inline constexpr size_t kMaxOpenHandles = 256;
// The most bytes one read answers.
inline constexpr int64_t kMaxRead = 1 << 20;

// What a scope is made with (the other fields are set by the part that
// starts the call, before it starts).
struct ScopeOptions {
  std::shared_ptr<const AppHost> App;
  // The registry's services (filled by Runtime::NewScope).
  std::shared_ptr<const CallServices> Services;
  // The folder the call's spool folder is made in (the app plug-in
  // folder's "spool").
  std::string SpoolRoot;
  FileLimits Limits;
  std::string JobID;
  int64_t StorageID = 0;
  // The call's storage, read as the actor may; none: the call has none.
  std::shared_ptr<CallStorage> Storage;
  std::optional<model::User> Actor;
  std::string Locale;
  // Only action jobs may create outputs.
  bool Writable = false;
};

// A public link made for an output the job has not written yet: the
// share row as it will be made (its token already handed to the app), the
// folder its exposed copies wait in, and the line it is logged as.
struct PromisedShare {
  std::string Ref;
  share::CreateOpts Opts;
  std::string Stage;
  bool HasPIN = false;
  std::string Label;
};

// An action job's progress: done, total and a message.
using ProgressFunc = std::function<void(int64_t done, int64_t total, std::string_view message)>;

class Scope {
 public:
  // A scope whose spool folder ("call-" and a random suffix, 0700, inside
  // SpoolRoot) is made when the call first writes a file; "wasmplugin:
  // spool: ..." when SpoolRoot is not a folder.
  static base::Result<std::shared_ptr<Scope>> New(ScopeOptions options);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Set by the part that starts the call, before it starts.
  std::string StorageName;  // wire paths: the storage name, "://" and the path
  bool ReadOnly = false;    // the storage is read-only: inputs are handed out so
  bool System = false;      // the host calls on its own (no actor)
  bool Thumb = false;       // a thumbnail call
  bool Route = false;       // a route visit
  // The tenant key whose data the call's "tenant" scope names, when the
  // part that starts the call fixes it (a route visit: the address's).
  std::optional<int64_t> DataTenant;
  std::optional<confine::Root> Root;  // the folder the call is held to
  std::string RootStorage;  // the root's storage name when the call has none
  std::optional<model::Share> Page;   // the public page a page event serves
  std::string OutputMode;  // an action job's output mode ("none": it keeps no outputs)

  const AppHost& App() const { return *opt_.App; }
  const std::string& JobID() const { return opt_.JobID; }
  int64_t StorageID() const { return opt_.StorageID; }
  const std::optional<model::User>& Actor() const { return opt_.Actor; }
  const std::string& Locale() const { return opt_.Locale; }
  bool Writable() const { return opt_.Writable; }
  const FileLimits& limits() const { return opt_.Limits; }
  // The registry's services; empty ones when none were given.
  const CallServices& Services() const;
  base::Time Now() const;
  const std::shared_ptr<CallStorage>& Storage() const { return opt_.Storage; }
  // The spool folder, made on first use; empty after Close or when it
  // cannot be made.
  std::string Dir();

  void SetProgress(ProgressFunc progress);
  ProgressFunc Progress() const;

  // Adds an input at the storage path: "in:" and the files before it.
  std::string AddInput(std::string_view rel, int64_t size, std::string_view mime);
  // Adds an asset from the cache: "asset:" and the files before it.
  std::string AddAsset(std::string_view digest, std::string_view path, int64_t size);
  // The inputs the call holds, as the guest is told of them.
  std::vector<pluginwire::FileRef> Inputs() const;
  // The outputs and engine results, in the order they were made.
  std::vector<ScopeFile> Outputs() const;
  // The file of the ref when the scope holds it.
  std::optional<ScopeFile> File(std::string_view ref) const;
  // The file when ref names an output or engine result of this call.
  std::optional<ScopeFile> Output(std::string_view ref) const;
  bool Holds(const ScopeFile& f) const;
  // Whether the path of the storage lies in the call's root (always, with
  // no root; never for an empty storage name under a root).
  bool InRoot(std::string_view storage, std::string_view rel) const;

  struct Opened {
    int64_t Handle = 0;
    int64_t Size = 0;
  };
  base::Result<Opened> OpenRead(const base::Context& ctx, std::string_view ref);
  struct Chunk {
    std::string Bytes;
    bool End = false;
  };
  // Up to most bytes (1 to kMaxRead, else kMaxRead); no bytes with End at
  // the end of the file.
  base::Result<Chunk> Read(int64_t handle, int64_t most);
  // Read into buf (at least ReadAmount(most) bytes): how many came, 0 at
  // the end of the file.
  base::Result<size_t> ReadInto(int64_t handle, int64_t most, std::span<char> buf);
  // The bytes one read answers at most: most when it is 1 to kMaxRead,
  // else kMaxRead.
  static size_t ReadAmount(int64_t most);
  // Whether the handle is open on an asset file.
  bool HandleIsAsset(int64_t handle) const;
  struct Created {
    int64_t Handle = 0;
    std::string Ref;
  };
  base::Result<Created> Create(std::string_view name);
  base::Status Write(int64_t handle, std::string_view bytes);
  base::Status CloseHandle(int64_t handle);
  // Closes every handle still open on the file of ref (the numbers taken
  // under the lock, then closed one by one); the first close error.
  base::Status CloseAllFor(std::string_view ref);
  // A local path holding the file's bytes (copied from the storage once).
  base::Result<std::string> Spool(const base::Context& ctx, std::string_view ref);
  // Adds an engine result kept at the local path: "eng:" and the files
  // before it.
  std::string AddArtefact(std::string_view name, std::string_view path, int64_t size);
  // The number of the call's next engine run (1, 2, ...).
  int64_t NextRun();

  // Whether one of the call's inputs has exactly this storage path ("/"
  // trimmed at both ends).
  bool HasInput(std::string_view rel) const;
  // Whether the call may lock the path: its actor holds editor there (an
  // app's own lock does not hinder it), or, for a call without an actor,
  // the path is one of its inputs.
  bool MayFreeze(const base::Context& ctx, std::string_view rel) const;
  // Whether a path of a storage may be listed to the call: inside its
  // root, and visible to its actor unless the host calls on its own.
  bool MayList(const base::Context& ctx, int64_t storage_id, std::string_view storage_name,
               std::string_view rel) const;

  // Locks promised on outputs the job has not written yet, by ref; the
  // job takes them when it writes the output.
  void PromiseLock(std::string_view ref, model::AppPluginLock lock);
  std::map<std::string, model::AppPluginLock> PromisedLocks() const;
  // The lock promised for the ref, taken out of the scope.
  std::optional<model::AppPluginLock> TakePromisedLock(std::string_view ref);
  // Links promised on outputs: kept in the order promised; Take gives the
  // ref's (out of the scope), Drop empties the list and removes their
  // staging folders (Close drops them first).
  void Promise(PromisedShare p);
  std::vector<PromisedShare> TakePromises(std::string_view ref);
  bool HasPromises() const;
  void DropPromises();
  // An exposed copy of a public page as a file the call may read:
  // "pub:<n>" with the copy at path.
  void AddPublic(std::string_view ref, std::string_view name, int64_t size, std::string_view mime,
                 std::string_view path);

  // A thumbnail call's input: the body copied into the spool folder as
  // "in-0-<safe name>" (created afresh, 0600), at most limit bytes
  // (kErrThumbOver past them), and filed as the call's "in:0". The ref and
  // the bytes copied.
  struct SpooledInput {
    pluginwire::FileRef Ref;
    int64_t Bytes = 0;
  };
  base::Result<SpooledInput> SpoolThumbInput(base::Reader& body, std::string_view name, std::string_view mime,
                                             int64_t limit);
  // The outside hosts a thumbnail call sent requests to (lower case, no
  // port), each once, in the order first contacted; NoteSent does nothing
  // in any other call.
  void NoteSent(std::string_view host);
  std::vector<std::string> Sent() const;

  // Closes every handle and removes the spool folder; later calls do
  // nothing.
  void Close();

 private:
  struct handle;
  explicit Scope(ScopeOptions options) : opt_(std::move(options)) {}
  const ScopeFile* fileLocked(std::string_view ref) const;
  // Under mu_: the spool folder made when it is not yet, then a file in it.
  base::Status makeDir();
  base::Result<std::unique_ptr<base::File>> createLocal(const std::string& name);
  base::Result<std::shared_ptr<handle>> takeHandle(int64_t number, bool remove);

  ScopeOptions opt_;
  mutable std::mutex mu_;
  std::string dir_;
  int dirFd_ = -1;
  std::map<std::string, ScopeFile, std::less<>> files_;
  std::vector<std::string> order_;
  std::map<int64_t, std::shared_ptr<handle>> handles_;
  int64_t nextHandle_ = 0;
  int64_t nextOut_ = 0;
  int64_t runs_ = 0;
  ProgressFunc progress_;
  std::map<std::string, model::AppPluginLock> promisedLocks_;
  std::vector<std::string> sent_;
  std::vector<PromisedShare> promises_;
  bool closed_ = false;
};
using ScopePtr = std::shared_ptr<Scope>;

// A thumbnail call's input beyond its byte limit.
inline const base::Sentinel kErrThumbOver{"over the size limit"};

// The context with the scope bound, and the scope bound to a context.
base::Context WithScope(const base::Context& ctx, ScopePtr scope);
Scope* ScopeFrom(const base::Context& ctx);

// A name safe inside the spool folder: trimmed, "\" read as "/", its last
// element only, control characters dropped; empty for ".", "..", "/".
std::string SafeName(std::string_view name);

// A text taken from an app for people: control characters out (line
// breaks and tabs as spaces), trimmed, and longer than limit bytes cut to
// its first bytes (never inside a character) followed by "…".
std::string CutText(std::string_view text, size_t limit);

}  // namespace tavmo::runtime
