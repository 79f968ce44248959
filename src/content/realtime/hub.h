// The realtime hub: the in-memory fan-out point of live updates. Every open
// realtime socket is one Client. A client may sit in the room of one folder
// (the folder its page shows) with a focus (the entry it has open); the hub
// tells the room, coalesced in an adaptive window, which entries changed,
// and who is in it with what open. Beside rooms it keeps the watches of
// sync clients (whole trees, reported as changed folders relative to the
// root, retried while the client's queue is full) and sends access, app
// and vault notices. Nothing is kept on disk.
//
// Thread safety: one mutex guards all hub state and every client's room,
// path, focus and watches. Messages are serialised and offered to a
// client's queue under it; offering never waits, so no socket I/O happens
// under the mutex. Timers (room and watch flushes, the access debounce) run
// on the hub's Scheduler and take the same mutex.
#pragma once

#include <atomic>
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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "content/realtime/emitter.h"
#include "content/realtime/scheduler.h"

namespace tavmo::realtime {

// A client's outgoing messages: a bounded queue that never blocks a pusher
// and that the socket's writer drains.
class SendQueue {
 public:
  // A message as queued: one broadcast is shared by every queue it is in.
  using Message = std::shared_ptr<const std::string>;

  explicit SendQueue(size_t capacity = 32) : cap_(capacity) {}
  // False when the queue is full or closed; the message is then dropped.
  bool TryPush(std::string msg);
  bool TryPush(Message msg);
  // Waits for the next message; none (null) once the queue is closed.
  Message Pop();
  // The next message without waiting; null when there is none.
  Message TryPop();
  // Called after each message queued, outside the queue's lock (a writer
  // served on an event loop is woken so); set before any push.
  void SetOnPush(std::function<void()> f) { on_push_ = std::move(f); }
  // Everything queued, without waiting.
  std::vector<std::string> Drain();
  // Wakes the writer; later pushes fail.
  void Close();
  size_t Size() const;

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> q_;
  bool closed_ = false;
  std::function<void()> on_push_;
};

struct watch;

// One connected socket. The owner keeps it alive from Connect to
// Unsubscribe.
class Client {
 public:
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Name;
  std::string Avatar;
  SendQueue Send{32};
  std::string PresenceKey;  // empty for browser sessions
  bool Confined = false;
  std::string ConfineAdapter;  // a storage name
  std::string ConfineRel;      // a folder in it, without outer slashes
  int64_t Tenant = 0;          // 0: none, or the platform's own

  // The user id, then "/" and the presence key when there is one.
  std::string Identity() const;
  // Whether storage/rel lies within the confinement root.
  bool AllowsPath(std::string_view storage, std::string_view rel) const;

 private:
  friend class Hub;
  std::string room_;
  std::string path_;
  std::string file_;
  std::vector<std::shared_ptr<watch>> watches_;
};

// One entry of a presence list.
struct PresenceUser {
  int64_t ID = 0;
  std::string UID;
  std::string Name;
  std::string File;
  std::string Avatar;
};

// A root a sync client watches: the folder in catalogue form and the path
// as the client wrote it.
struct WatchRoot {
  int64_t StorageID = 0;
  std::string Dir;
  std::string Display;
};

struct HubOptions {
  std::chrono::nanoseconds CoalesceMin = std::chrono::milliseconds(200);
  std::chrono::nanoseconds CoalesceMax = std::chrono::milliseconds(1500);
  std::chrono::nanoseconds AccessDelay = std::chrono::milliseconds(250);
};

class Hub final : public Emitter, public AccessEmitter, public VaultEmitter {
 public:
  // Timers and the clock come from sched, which must outlive the hub.
  Hub(std::shared_ptr<Scheduler> sched, HubOptions opt = {});
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Registers a client for app and access notices; once per socket.
  void Connect(Client& c);
  // Moves the client into the room of storage_id/folder; display is the
  // path it gave, echoed in every room message to it.
  void Subscribe(Client& c, int64_t storage_id, std::string_view folder, std::string_view display);
  // Removes the client from everything; its socket has ended.
  void Unsubscribe(Client& c);
  // Sets the client's focus in its room (empty: cleared).
  void SetFocus(Client& c, std::string_view name);
  // Announces a change to the watches of the storage and the folder's room.
  void EmitChange(int64_t storage_id, const std::string& folder, const ChangeEvent& ev) override;
  // The room's presence list, sorted by name then identity.
  std::vector<PresenceUser> Presence(int64_t storage_id, std::string_view folder);

  // Replaces all the client's watches by one per root, in order.
  void Watch(Client& c, const std::vector<WatchRoot>& roots);
  size_t Watching(Client& c);
  // The distinct watched root folders of a storage ("" the root), sorted.
  std::vector<std::string> WatchedRoots(int64_t storage_id);

  // Access notices, debounced: accounts (ids below 1 skipped), a tenant
  // (ids below 1 ignored), or every client.
  void AccessChanged(const std::vector<int64_t>& user_ids) override;
  void AccessChangedInTenant(int64_t tenant_id) override;
  void AccessChangedEverywhere() override;
  // An app was upgraded: every connected client hears at once.
  void AppUpdated(std::string_view app, std::string_view version);
  // A vault's lock or generation: the clients of the folder's room.
  void EmitVault(int64_t storage_id, std::string_view folder, const VaultEvent& ev) override;

  // Rooms that exist (a room lives while it has clients).
  size_t Rooms();

 private:
  struct pendingChange {
    ChangeEvent ev;
    int64_t count = 0;
    bool uniform = true;
  };
  struct room {
    std::vector<Client*> clients;
    SteadyTime lastSent{};
    bool sent = false;
    std::chrono::nanoseconds window{0};
    std::optional<pendingChange> pending;
    Scheduler::Handle timer = 0;
  };
  struct accessPending {
    bool everywhere = false;
    std::set<int64_t> tenants;
    std::set<int64_t> users;
    Scheduler::Handle timer = 0;
  };

  void removeLocked(Client& c);
  void armFlushLocked(const std::string& key, room& r);
  void flush(const std::string& key, Scheduler::Handle fired);
  void sendChangeLocked(room& r, const ChangeEvent& ev, int64_t count);
  std::vector<PresenceUser> snapshotLocked(const room& r) const;
  void broadcastPresenceLocked(const std::string& key);
  void emitWatchesLocked(int64_t storage_id, const std::string& folder, const ChangeEvent& ev);
  void armWatchFlushLocked(const std::shared_ptr<watch>& w);
  void flushWatch(const std::shared_ptr<watch>& w, Scheduler::Handle fired);
  void unwatchLocked(Client& c);
  void armAccessLocked();
  void flushAccess(Scheduler::Handle fired);
  std::chrono::nanoseconds minWindow(std::chrono::nanoseconds w) const;

  std::shared_ptr<Scheduler> sched_;
  HubOptions opt_;
  std::mutex mu_;
  std::unordered_map<std::string, room> rooms_;
  std::map<int64_t, std::vector<std::shared_ptr<watch>>> watches_;
  // Every connected client, under its own lock (taken after mu_ where
  // both are held).
  std::mutex connMu_;
  std::unordered_set<Client*> connected_;
  accessPending access_;
  // Rooms plus watched storages, readable without the mutex: a change no
  // one can hear costs neither the lock nor an allocation.
  std::atomic<size_t> interest_{0};
};

// The room key of a folder: the storage id, ":", and the folder normalised
// ("" the root, else "/" and the cleaned path without a trailing slash).
std::string RoomKey(int64_t storage_id, std::string_view folder);
std::string normalizeDir(std::string_view folder);
// A change of the server's own folders or names, which no client hears of.
bool internalChange(std::string_view folder, const ChangeEvent& ev);
// Where a normalised folder lies under a normalised root prefix: its path
// relative to the root ("" the root itself), or none.
std::optional<std::string> relUnder(std::string_view prefix, std::string_view folder);

}  // namespace tavmo::realtime
