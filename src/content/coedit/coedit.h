// The co-editing relay: several people edit one file together inside an
// app plug-in's editor, and the relay puts their sealed log entries into
// one order per document without ever reading them.
//
// All state lives in the catalogue (sessions, members, entries, blobs,
// cursors), so a restart or a second server on the same database knows
// every session. A session row moves only by compare-and-set on its
// revision inside a transaction: that is the one lock between processes.
// Within a process, changes to one session are ordered by one of 64
// stripe mutexes. Besides the database, the relay keeps only the watcher
// hub (which wakes this process's sockets) and the cursor slots (which
// write each member's latest cursor at most twice a second).
//
// Blobs (the base document and pieces added while editing) are files under
// BlobDir/<sid>/, written through ".put-*" temporaries and renamed; the
// row says the file is complete.
//
// Thread safety: a Relay is built once and shared by every task.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/sharing.h"
#include "content/realtime/scheduler.h"
#include "kit/secretbox/secretbox.h"
#include "lib/crypto/secret.h"

namespace tavmo::coedit {

inline const base::Sentinel kErrNoSession{"coedit: no such session"};
inline const base::Sentinel kErrNotMember{"coedit: not a member of this session"};
inline const base::Sentinel kErrReadOnly{"coedit: this member may not write"};
inline const base::Sentinel kErrKind{"coedit: a member may not append this kind"};
inline const base::Sentinel kErrLease{"coedit: changes need the lease"};
inline const base::Sentinel kErrPayload{"coedit: an entry needs a sealed payload"};
inline const base::Sentinel kErrTooLarge{"coedit: too large"};
inline const base::Sentinel kErrLogFull{
    "coedit: the session log is full; save, and the next opening starts a new session"};
inline const base::Sentinel kErrCounter{"coedit: the counter must grow"};
inline const base::Sentinel kErrOtherBuild{"coedit: the session runs another build of the app"};
inline const base::Sentinel kErrFileChanged{"coedit: the file changed outside the session"};
inline const base::Sentinel kErrKeySet{"coedit: the session key is already set"};
inline const base::Sentinel kErrBlobExists{"coedit: that blob is already stored"};
inline const base::Sentinel kErrBlobName{"coedit: bad blob name"};
inline const base::Sentinel kErrNoBlob{"coedit: no such blob"};
inline const base::Sentinel kErrNotReady{"coedit: the session has no key or no base yet"};
inline const base::Sentinel kErrLaterSave{"coedit: a save of a later point is already recorded"};
inline const base::Sentinel kErrSaveBeyond{"coedit: a save cannot hold entries the log does not have"};
inline const base::Sentinel kErrBadRequest{"coedit: bad request"};
inline const base::Sentinel kErrUnknownJoiner{"coedit: who is joining is not known"};
inline const base::Sentinel kErrFull{"coedit: the session has as many members as it may"};
inline const base::Sentinel kErrNoSecretKey{
    "coedit: no secret key to keep a session key with (TAVMO_SECRET_KEY)"};
inline const base::Sentinel kErrBusy{"coedit: the session kept changing under this request"};
inline const base::Sentinel kErrWatcherOnly{"coedit: nobody is editing this file; a watcher starts no session"};
inline const base::Sentinel kErrLostRace{"coedit: lost the compare-and-set"};

// Entry kinds the relay writes, and those a member may append.
inline constexpr std::string_view kKindJoin = "join";
inline constexpr std::string_view kKindLeave = "leave";
inline constexpr std::string_view kKindSaved = "saved";
inline constexpr std::string_view kKindChanges = "changes";
inline constexpr std::string_view kKindLock = "lock";
inline constexpr std::string_view kKindRelease = "release";
bool MemberKind(std::string_view kind);

inline constexpr std::string_view kLeaseAcquire = "acquire";
inline constexpr std::string_view kLeaseRelease = "release";

inline constexpr std::string_view kModeServer = "server";
inline constexpr std::string_view kModeFolder = "folder";

// Payload of the error an append with another base gets; its message is
// "coedit: the log's head is <head>".
struct ConflictError {
  int64_t Head = 0;
};

// A member as the others are told of it.
struct Member {
  std::string Client;
  std::string User;  // the opaque user reference
  std::string Name;
  int64_t IndexUser = 0;
  bool CanEdit = false;
};
Member WireMember(const model::CoEditMember& m);
// {"client","user","name","index_user","can_edit"}.
std::string MemberJSON(const Member& m);

// One log entry as a socket hands it on.
struct Entry {
  int64_t Seq = 0;
  std::string Kind;
  std::string Client;
  int64_t At = 0;  // Unix milliseconds
  int64_t Ctr = 0;
  std::string CT;  // the sealed bytes
  std::optional<Member> Joined;  // join entries
  int64_t Through = 0;
};
// The JSON object of an entry: ctr, ct (padded standard Base64), member
// and through are left out when empty.
std::string EntryJSON(const Entry& e);

// An ephemeral frame (a cursor).
struct Eph {
  std::string Client;
  int64_t Ctr = 0;
  std::string CT;
  int64_t AtMs = 0;  // not serialised
};

struct OpenRequest {
  std::string Doc;
  int64_t StorageID = 0;
  std::string Path;
  std::string App;
  std::string Build;
  std::string FileSig;
  std::string KeyMode;
};

struct Identity {
  int64_t User = 0;
  std::string Person;  // tells people apart; the account id when empty
  std::string Name;
  bool CanEdit = false;
  std::string TokenHash;
};

struct Hello {
  std::string SID;
  bool Created = false;
  Member Me;
  int64_t Head = 0;
  int64_t ChangesHead = 0;
  int64_t SavedThrough = 0;
  std::string KeyMode;
  crypto::Secret Key;     // server mode: the 32 raw key bytes
  std::string SealedKey;  // folder mode
};

struct Departure {
  std::string SID;
  int64_t StorageID = 0;
  std::string Path;
  std::string App;
  model::CoEditMember Removed;
  std::string Reason;
};

struct Options {
  std::shared_ptr<db::Store> Store;
  std::string BlobDir;
  // Seals session keys of the server-held mode; may be absent.
  std::shared_ptr<const secretbox::Box> Keys;
  std::chrono::milliseconds LeaseTTL{0};
  std::chrono::milliseconds MemberTTL{0};
  int64_t MaxEntryBytes = 0;
  int64_t MaxLogBytes = 0;
  int64_t MaxBlobBytes = 0;
  int64_t MaxMembers = 0;
  std::chrono::milliseconds SavedIdle{0};
  std::chrono::milliseconds UnsavedRetention{0};
  std::chrono::milliseconds NotReadyTTL{0};
  std::chrono::milliseconds PollEvery{0};
  std::function<void(const base::Context&, const Departure&)> OnDeparture;
  std::function<base::Time()> Now;
  // The timers of the cursor writer (the realtime hub's); one of its own
  // when absent.
  std::shared_ptr<realtime::Scheduler> Timers;
  base::Logger Log = base::DefaultLogger();
};

// One socket of this process watching a session. The relay offers to it
// without waiting: a wake-up already pending absorbs another, a frame that
// finds 64 waiting is dropped, and the first end reason stays.
class Watcher {
 public:
  static constexpr size_t kEphCapacity = 64;
  const std::string SID;
  const std::string Client;

  // Takes the pending wake-up: true when the log may have grown.
  bool TakeNotify();
  // Takes every waiting frame, oldest first.
  std::vector<Eph> TakeEph();
  // Why the member's session or membership ended; none while it goes on.
  std::optional<std::string> Ended() const;
  // Waits until a wake-up, a frame or an end is pending, up to d or the
  // end of ctx; true when something is pending.
  bool Wait(const base::Context& ctx, base::Duration d);
  // Leaves the hub; safe to call more than once.
  void Close();

  // For the hub.
  Watcher(std::string sid, std::string client, std::function<void(Watcher*)> on_close);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  void offerNotify();
  void offerEph(const Eph& e);
  void offerEnd(std::string_view reason);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool notify_ = false;
  std::deque<Eph> eph_;
  std::optional<std::string> ended_;
  std::once_flag closed_;
  std::function<void(Watcher*)> on_close_;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  static std::shared_ptr<Relay> New(Options opt);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  Options GetOptions() const { return opt_; }
  bool ServerKeys() const;
  std::chrono::milliseconds PollEvery() const { return opt_.PollEvery; }
  std::chrono::milliseconds MemberTTL() const { return opt_.MemberTTL; }

  base::Result<Hello> Open(const base::Context& ctx, const OpenRequest& req, const Identity& id);
  base::Status SetKey(const base::Context& ctx, std::string_view sid, std::string_view client,
                      std::string_view sealed);
  base::Result<model::CoEditMember> GetMember(const base::Context& ctx, std::string_view sid,
                                              std::string_view client);
  base::Result<model::CoEditMember> Authorise(const base::Context& ctx, std::string_view sid,
                                              std::string_view client, std::string_view token, int64_t user);
  base::Result<model::CoEditSession> Session(const base::Context& ctx, std::string_view sid);
  base::Status Leave(const base::Context& ctx, std::string_view sid, std::string_view client,
                     std::string_view reason);
  base::Status Touch(const base::Context& ctx, std::string_view sid, std::string_view client);
  base::Result<int64_t> Append(const base::Context& ctx, std::string_view sid, std::string_view client,
                               std::string_view kind, int64_t base, int64_t ctr, std::string_view ct);
  base::Result<bool> Lease(const base::Context& ctx, std::string_view sid, std::string_view client,
                           std::string_view op, int64_t changes_seen);
  base::Result<int64_t> SavedTo(const base::Context& ctx, std::string_view sid, std::string_view client,
                                int64_t through, std::string_view sig, std::string_view saved_to);
  base::Result<int64_t> Saved(const base::Context& ctx, std::string_view sid, std::string_view client,
                              int64_t through, std::string_view sig) {
    return SavedTo(ctx, sid, client, through, sig, {});
  }
  base::Result<std::vector<Entry>> Entries(const base::Context& ctx, std::string_view sid, int64_t after,
                                           int64_t limit);

  // Blobs.
  base::Result<int64_t> PutBlob(const base::Context& ctx, std::string_view sid, std::string_view client,
                                std::string_view name, base::Reader& body);
  struct OpenBlob {
    std::unique_ptr<base::File> File;
    int64_t Size = 0;
  };
  base::Result<OpenBlob> Blob(const base::Context& ctx, std::string_view sid, std::string_view client,
                              std::string_view name);
  // The session's blob folder; empty without a blob folder or for an
  // invalid session id.
  std::string SessionDir(std::string_view sid) const;

  // Ephemeral frames and cursors.
  base::Status SendEph(std::string_view sid, std::string_view client, int64_t ctr, std::string_view ct,
                       int64_t at_ms);
  base::Result<std::vector<Eph>> Cursors(const base::Context& ctx, std::string_view sid, int64_t after_ms);

  std::shared_ptr<Watcher> Watch(std::string_view sid, std::string_view client);

  // One sweep: drops silent members, forgets idle sessions; the ids of the
  // sessions forgotten.
  std::vector<std::string> Sweep(const base::Context& ctx);
  // Sweeps every 15 s until ctx ends (the first 15 s after the start).
  void Run(const base::Context& ctx);

 private:
  explicit Relay(Options opt);
  // Writes a step leaves for after the session row moved at its revision:
  // a process that lost the race then writes none of them.
  using Then = std::vector<std::function<base::Status(const base::Context& tx)>>;
  using Step = std::function<base::Result<bool>(const base::Context& tx, model::CoEditSession& s, Then& then)>;
  base::Status change(const base::Context& ctx, std::string_view sid, const Step& step);
  int64_t nowMs() const;
  base::Result<model::CoEditMember> writer(const base::Context& ctx, std::string_view sid, std::string_view client);
  base::Result<bool> reusable(const model::CoEditSession& s, const OpenRequest& req) const;
  base::Result<model::CoEditSession> newSession(const OpenRequest& req, int64_t now) const;
  // Adds the member and its join entry, moving the session at its revision.
  base::Result<model::CoEditMember> addMember(const base::Context& tx, model::CoEditSession& s, const Identity& id,
                                              int64_t now) const;
  base::Result<Hello> hello(const model::CoEditSession& s, const model::CoEditMember& me, bool created) const;
  bool forgettable(const model::CoEditSession& s, int64_t now) const;
  void ended(std::string_view sid);  // a session gone: blobs, watchers, cursor slots

  // Watcher hub.
  void publish(std::string_view sid);
  void eph(std::string_view sid, const Eph& e);
  void end(std::string_view sid, std::string_view client, std::string_view reason);
  void unwatch(Watcher* w);
  void dropBlobs(std::string_view sid);

  // Cursor writer.
  struct cursorSlot {
    realtime::SteadyTime last{};
    bool written = false;
    std::optional<Eph> pending;
    realtime::Scheduler::Handle timer = 0;
  };
  using cursorKey = std::pair<std::string, std::string>;
  void putCursor(const std::string& sid, const Eph& e);
  void flushCursor(const cursorKey& key, realtime::Scheduler::Handle fired);
  void writeCursor(const std::string& sid, const Eph& e);
  void forgetCursors(std::string_view sid, std::string_view client);
  void pruneCursors(realtime::SteadyTime now);

  Options opt_;
  std::shared_ptr<db::Store> store_;
  std::array<std::mutex, 64> stripes_;

  std::mutex hub_mu_;
  std::map<std::string, std::set<Watcher*>, std::less<>> watchers_;

  std::mutex cur_mu_;
  std::map<cursorKey, cursorSlot> slots_;
};

// The key of a document: hex SHA-256 over a fixed label, the storage id in
// decimal, a zero byte and the path.
std::string DocKey(int64_t storage_id, std::string_view path);
std::string TokenHash(std::string_view token);
// A member token: 32 random bytes as 64 hex characters.
base::Result<std::string> NewToken();
// Exactly 32 characters of 0-9 and a-f.
bool ValidSID(std::string_view sid);
// 1 to 128 characters of A-Z, a-z, 0-9, '.', '_' and '-'.
bool ValidBlobName(std::string_view name);

}  // namespace tavmo::coedit
