#include "content/realtime/hub.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "kit/syspath/syspath.h"

namespace tavmo::realtime {

using ojson = nlohmann::ordered_json;

// One batch of changes under a watched root.
struct watchPending {
  std::set<std::string> dirs;
  bool overflow = false;
  int64_t count = 0;
  ChangeEvent last;
  bool uniform = true;
};

struct watch {
  Client* client = nullptr;
  int64_t storageID = 0;
  std::string prefix;
  std::string display;
  SteadyTime lastSent{};
  bool sent = false;
  std::chrono::nanoseconds window{0};
  std::optional<watchPending> pending;
  Scheduler::Handle timer = 0;
};

namespace {

constexpr size_t kWatchDirCap = 256;

bool sameChange(const ChangeEvent& a, const ChangeEvent& b) {
  return a.Action == b.Action && a.Name == b.Name && a.NewName == b.NewName && a.Derived == b.Derived;
}

// A message that does not serialise (a name that is not UTF-8) is none.
std::optional<std::string> dumpMessage(const ojson& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void putNames(ojson& j, const ChangeEvent& ev, bool names, int64_t count) {
  j["action"] = ev.Action;
  if (names) {
    if (!ev.Name.empty()) j["name"] = ev.Name;
    if (!ev.NewName.empty()) j["new_name"] = ev.NewName;
  }
  if (count >= 2) j["count"] = count;
}

bool offer(Client& c, std::optional<std::string> msg) {
  // A message that cannot be serialised counts as sent and is lost.
  if (!msg) return true;
  return c.Send.TryPush(std::move(*msg));
}

// The serialised message, shared by every queue it goes to; null when it
// cannot be serialised.
SendQueue::Message shareMessage(const ojson& j) {
  auto m = dumpMessage(j);
  return m ? std::make_shared<const std::string>(std::move(*m)) : nullptr;
}

bool offerShared(Client& c, const SendQueue::Message& msg) { return !msg || c.Send.TryPush(msg); }

}  // namespace

// --- SendQueue ---

bool SendQueue::TryPush(std::string msg) { return TryPush(std::make_shared<const std::string>(std::move(msg))); }

bool SendQueue::TryPush(Message msg) {
  if (!msg) return false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(msg));
  }
  cv_.notify_one();
  if (on_push_) on_push_();
  return true;
}

SendQueue::Message SendQueue::Pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return nullptr;
  Message m = std::move(q_.front());
  q_.pop_front();
  return m;
}

SendQueue::Message SendQueue::TryPop() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return nullptr;
  Message m = std::move(q_.front());
  q_.pop_front();
  return m;
}

std::vector<std::string> SendQueue::Drain() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(q_.size());
  for (const auto& m : q_) out.push_back(*m);
  q_.clear();
  return out;
}

void SendQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t SendQueue::Size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

// --- Client ---

std::string Client::Identity() const {
  std::string id = std::to_string(UserID);
  if (!PresenceKey.empty()) id += "/" + PresenceKey;
  return id;
}

bool Client::AllowsPath(std::string_view storage, std::string_view rel) const {
  if (!Confined) return true;
  if (storage != ConfineAdapter) return false;
  if (ConfineRel.empty()) return true;
  return rel == ConfineRel || (rel.size() > ConfineRel.size() && rel.starts_with(ConfineRel) && rel[ConfineRel.size()] == '/');
}

// --- paths ---

std::string normalizeDir(std::string_view folder) {
  size_t b = folder.find_first_not_of('/');
  if (b == std::string_view::npos) return "";
  size_t e = folder.find_last_not_of('/');
  std::string cleaned = base::CleanPath("/" + std::string(folder.substr(b, e - b + 1)));
  return cleaned == "/" ? std::string() : cleaned;
}

std::string RoomKey(int64_t storage_id, std::string_view folder) {
  return std::to_string(storage_id) + ":" + normalizeDir(folder);
}

bool internalChange(std::string_view folder, const ChangeEvent& ev) {
  return syspath::Hidden(folder) || (!ev.Name.empty() && syspath::IsName(ev.Name)) ||
         (!ev.NewName.empty() && syspath::IsName(ev.NewName));
}

std::optional<std::string> relUnder(std::string_view prefix, std::string_view folder) {
  if (prefix.empty()) return std::string(folder.starts_with('/') ? folder.substr(1) : folder);
  if (folder == prefix) return std::string();
  if (folder.size() > prefix.size() && folder.starts_with(prefix) && folder[prefix.size()] == '/')
    return std::string(folder.substr(prefix.size() + 1));
  return std::nullopt;
}

// --- Hub ---

Hub::Hub(std::shared_ptr<Scheduler> sched, HubOptions opt) : sched_(std::move(sched)), opt_(opt) {}

Hub::~Hub() {
  std::lock_guard lk(mu_);
  for (auto& [key, r] : rooms_) sched_->Cancel(r.timer);
  for (auto& [sid, list] : watches_)
    for (auto& w : list) sched_->Cancel(w->timer);
  sched_->Cancel(access_.timer);
}

std::chrono::nanoseconds Hub::minWindow(std::chrono::nanoseconds w) const {
  return w < std::chrono::nanoseconds(1) ? opt_.CoalesceMin : w;
}

void Hub::Connect(Client& c) {
  // Not the rooms' lock: a socket being opened never waits behind a
  // room's presence going out to its members.
  std::lock_guard lk(connMu_);
  connected_.insert(&c);
}

size_t Hub::Rooms() {
  std::lock_guard lk(mu_);
  return rooms_.size();
}

void Hub::Subscribe(Client& c, int64_t storage_id, std::string_view folder, std::string_view display) {
  std::string key = RoomKey(storage_id, folder);
  std::lock_guard lk(mu_);
  if (c.room_ == key) {
    c.file_.clear();
    broadcastPresenceLocked(key);
    return;
  }
  std::string prev = c.room_;
  if (!prev.empty()) removeLocked(c);
  rooms_[key].clients.push_back(&c);
  c.room_ = key;
  c.path_ = std::string(display);
  c.file_.clear();
  interest_.store(rooms_.size() + watches_.size(), std::memory_order_relaxed);
  broadcastPresenceLocked(key);
  if (!prev.empty()) broadcastPresenceLocked(prev);
}

void Hub::removeLocked(Client& c) {
  auto it = rooms_.find(c.room_);
  c.room_.clear();
  if (it == rooms_.end()) return;
  auto& list = it->second.clients;
  list.erase(std::remove(list.begin(), list.end(), &c), list.end());
  if (list.empty()) {
    sched_->Cancel(it->second.timer);
    rooms_.erase(it);
  }
  interest_.store(rooms_.size() + watches_.size(), std::memory_order_relaxed);
}

void Hub::Unsubscribe(Client& c) {
  std::lock_guard lk(mu_);
  {
    std::lock_guard conn(connMu_);
    connected_.erase(&c);
  }
  unwatchLocked(c);
  if (!c.room_.empty()) {
    std::string key = c.room_;
    removeLocked(c);
    broadcastPresenceLocked(key);
  }
}

void Hub::SetFocus(Client& c, std::string_view name) {
  std::lock_guard lk(mu_);
  if (c.room_.empty()) return;
  c.file_ = std::string(name);
  broadcastPresenceLocked(c.room_);
}

void Hub::EmitChange(int64_t storage_id, const std::string& folder, const ChangeEvent& ev) {
  if (interest_.load(std::memory_order_relaxed) == 0) return;
  if (internalChange(folder, ev)) return;
  std::string key = RoomKey(storage_id, folder);
  std::lock_guard lk(mu_);
  emitWatchesLocked(storage_id, folder, ev);
  auto it = rooms_.find(key);
  if (it == rooms_.end() || it->second.clients.empty()) return;
  room& r = it->second;
  bool focusMoved = false;
  if (!ev.Name.empty()) {
    for (Client* c : r.clients) {
      if (c->file_.empty() || c->file_ != ev.Name) continue;
      if (ev.Action == "delete") {
        c->file_.clear();
        focusMoved = true;
      } else if ((ev.Action == "rename" || ev.Action == "move") && !ev.NewName.empty() && ev.NewName != ev.Name) {
        c->file_ = ev.NewName;
        focusMoved = true;
      }
    }
  }
  SteadyTime now = sched_->Now();
  if (!r.pending && (!r.sent || now - r.lastSent >= minWindow(r.window))) {
    r.window = opt_.CoalesceMin;
    r.lastSent = now;
    r.sent = true;
    sendChangeLocked(r, ev, 1);
  } else {
    if (r.pending) {
      if (!sameChange(r.pending->ev, ev)) r.pending->uniform = false;
      r.pending->ev = ev;
      r.pending->count++;
    } else {
      r.pending = pendingChange{ev, 1, true};
    }
    armFlushLocked(key, r);
  }
  if (focusMoved) broadcastPresenceLocked(key);
}

void Hub::armFlushLocked(const std::string& key, room& r) {
  if (r.timer != 0) return;
  auto delay = minWindow(r.window) - (sched_->Now() - r.lastSent);
  r.timer = sched_->After(delay, [this, key](Scheduler::Handle h) { flush(key, h); });
}

void Hub::flush(const std::string& key, Scheduler::Handle fired) {
  std::lock_guard lk(mu_);
  auto it = rooms_.find(key);
  if (it == rooms_.end() || it->second.timer != fired) return;
  room& r = it->second;
  r.timer = 0;
  if (!r.pending) return;
  pendingChange p = std::move(*r.pending);
  r.pending.reset();
  r.lastSent = sched_->Now();
  r.sent = true;
  r.window = std::min(minWindow(r.window) * 2, opt_.CoalesceMax);
  ChangeEvent ev = p.uniform ? p.ev : ChangeEvent{p.ev.Action, "", "", p.ev.Derived};
  sendChangeLocked(r, ev, p.count);
}

void Hub::sendChangeLocked(room& r, const ChangeEvent& ev, int64_t count) {
  // One message per path the members subscribed with.
  std::unordered_map<std::string_view, SendQueue::Message> made;
  for (Client* c : r.clients) {
    auto [m, fresh] = made.try_emplace(c->path_);
    if (fresh) {
      ojson j;
      j["type"] = "change";
      j["path"] = c->path_;
      putNames(j, ev, true, count);
      m->second = shareMessage(j);
    }
    offerShared(*c, m->second);
  }
}

std::vector<PresenceUser> Hub::snapshotLocked(const room& r) const {
  std::vector<PresenceUser> out;
  std::unordered_map<std::string, size_t> at;
  for (const Client* c : r.clients) {
    std::string id = c->Identity();
    auto [it, fresh] = at.emplace(id, out.size());
    if (fresh) {
      out.push_back(PresenceUser{c->UserID, std::move(id), c->Name, c->file_, c->Avatar});
      continue;
    }
    PresenceUser& u = out[it->second];
    if (u.File.empty() && !c->file_.empty()) u.File = c->file_;
    if (u.Avatar.empty() && !c->Avatar.empty()) u.Avatar = c->Avatar;
  }
  std::sort(out.begin(), out.end(), [](const PresenceUser& a, const PresenceUser& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.UID < b.UID;
  });
  return out;
}

std::vector<PresenceUser> Hub::Presence(int64_t storage_id, std::string_view folder) {
  std::string key = RoomKey(storage_id, folder);
  std::lock_guard lk(mu_);
  auto it = rooms_.find(key);
  if (it == rooms_.end()) return {};
  return snapshotLocked(it->second);
}

void Hub::broadcastPresenceLocked(const std::string& key) {
  auto it = rooms_.find(key);
  if (it == rooms_.end()) return;
  std::vector<PresenceUser> snap = snapshotLocked(it->second);
  // A member's message depends only on its own identity and the path it
  // subscribed with: a room of many sockets of few accounts makes each
  // message once, not once per socket.
  std::unordered_map<std::string, SendQueue::Message> made;
  for (Client* c : it->second.clients) {
    std::string self = c->Identity();
    std::string as = self;
    as.push_back('\0');
    as += c->path_;
    auto [m, fresh] = made.try_emplace(std::move(as));
    if (fresh) {
      ojson users = ojson::array();
      for (const auto& u : snap) {
        if (u.UID == self) continue;
        ojson e;
        e["id"] = u.ID;
        e["uid"] = u.UID;
        e["name"] = u.Name;
        if (!u.File.empty()) e["file"] = u.File;
        if (!u.Avatar.empty()) e["avatar"] = u.Avatar;
        users.push_back(std::move(e));
      }
      ojson j;
      j["type"] = "presence";
      j["path"] = c->path_;
      j["users"] = std::move(users);
      m->second = shareMessage(j);
    }
    offerShared(*c, m->second);
  }
}

// --- watches ---

namespace {

std::optional<std::string> treeChangeMessage(const std::string& root, const std::set<std::string>& dirs,
                                             bool overflow, const ChangeEvent& ev, bool uniform, int64_t count) {
  ojson j;
  j["type"] = "tree_change";
  j["root"] = root;
  if (overflow) {
    j["overflow"] = true;
  } else if (!dirs.empty()) {
    j["dirs"] = dirs;
  }
  putNames(j, ev, uniform, count);
  return dumpMessage(j);
}

}  // namespace

void Hub::emitWatchesLocked(int64_t storage_id, const std::string& folder, const ChangeEvent& ev) {
  if (ev.Derived) return;
  auto it = watches_.find(storage_id);
  if (it == watches_.end() || it->second.empty()) return;
  std::string dir = normalizeDir(folder);
  SteadyTime now = sched_->Now();
  for (const auto& w : it->second) {
    std::optional<std::string> rel = relUnder(w->prefix, dir);
    if (!rel) continue;
    if (!w->pending && (!w->sent || now - w->lastSent >= minWindow(w->window))) {
      w->window = opt_.CoalesceMin;
      if (offer(*w->client, treeChangeMessage(w->display, {*rel}, false, ev, true, 1))) {
        w->lastSent = now;
        w->sent = true;
        continue;
      }
    }
    if (!w->pending) w->pending.emplace();
    watchPending& p = *w->pending;
    if (!p.overflow) {
      if (p.dirs.size() < kWatchDirCap || p.dirs.contains(*rel)) {
        p.dirs.insert(*rel);
      } else {
        p.overflow = true;
        p.dirs.clear();
      }
    }
    if (p.count == 0) {
      p.uniform = true;
    } else if (!sameChange(p.last, ev)) {
      p.uniform = false;
    }
    p.last = ev;
    p.count++;
    armWatchFlushLocked(w);
  }
}

void Hub::armWatchFlushLocked(const std::shared_ptr<watch>& w) {
  if (w->timer != 0) return;
  std::chrono::nanoseconds delay{0};
  if (w->sent) delay = minWindow(w->window) - (sched_->Now() - w->lastSent);
  w->timer = sched_->After(delay, [this, w](Scheduler::Handle h) { flushWatch(w, h); });
}

void Hub::flushWatch(const std::shared_ptr<watch>& w, Scheduler::Handle fired) {
  std::lock_guard lk(mu_);
  if (w->timer != fired) return;
  w->timer = 0;
  if (!w->pending) return;
  auto it = watches_.find(w->storageID);
  if (it == watches_.end() || std::find(it->second.begin(), it->second.end(), w) == it->second.end()) return;
  const watchPending& p = *w->pending;
  bool in = offer(*w->client, treeChangeMessage(w->display, p.dirs, p.overflow, p.last, p.uniform, p.count));
  w->lastSent = sched_->Now();
  w->sent = true;
  if (in) {
    w->pending.reset();
    w->window = std::min(minWindow(w->window) * 2, opt_.CoalesceMax);
  } else {
    armWatchFlushLocked(w);
  }
}

void Hub::unwatchLocked(Client& c) {
  for (const auto& w : c.watches_) {
    sched_->Cancel(w->timer);
    w->timer = 0;
    w->pending.reset();
    auto it = watches_.find(w->storageID);
    if (it == watches_.end()) continue;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), w), list.end());
    if (list.empty()) watches_.erase(it);
  }
  c.watches_.clear();
  interest_.store(rooms_.size() + watches_.size(), std::memory_order_relaxed);
}

void Hub::Watch(Client& c, const std::vector<WatchRoot>& roots) {
  std::lock_guard lk(mu_);
  unwatchLocked(c);
  for (const auto& root : roots) {
    auto w = std::make_shared<watch>();
    w->client = &c;
    w->storageID = root.StorageID;
    w->prefix = normalizeDir(root.Dir);
    w->display = root.Display;
    watches_[root.StorageID].push_back(w);
    c.watches_.push_back(std::move(w));
  }
  interest_.store(rooms_.size() + watches_.size(), std::memory_order_relaxed);
}

size_t Hub::Watching(Client& c) {
  std::lock_guard lk(mu_);
  return c.watches_.size();
}

std::vector<std::string> Hub::WatchedRoots(int64_t storage_id) {
  std::lock_guard lk(mu_);
  std::set<std::string> roots;
  if (auto it = watches_.find(storage_id); it != watches_.end())
    for (const auto& w : it->second) roots.insert(w->prefix);
  return {roots.begin(), roots.end()};
}

// --- notices ---

void Hub::AccessChanged(const std::vector<int64_t>& user_ids) {
  std::lock_guard lk(mu_);
  for (int64_t id : user_ids)
    if (id > 0) access_.users.insert(id);
  armAccessLocked();
}

void Hub::AccessChangedInTenant(int64_t tenant_id) {
  if (tenant_id < 1) return;
  std::lock_guard lk(mu_);
  access_.tenants.insert(tenant_id);
  armAccessLocked();
}

void Hub::AccessChangedEverywhere() {
  std::lock_guard lk(mu_);
  access_.everywhere = true;
  armAccessLocked();
}

void Hub::armAccessLocked() {
  if (access_.timer != 0) return;
  if (!access_.everywhere && access_.tenants.empty() && access_.users.empty()) return;
  access_.timer = sched_->After(opt_.AccessDelay, [this](Scheduler::Handle h) { flushAccess(h); });
}

void Hub::flushAccess(Scheduler::Handle fired) {
  std::lock_guard lk(mu_);
  if (access_.timer != fired) return;
  accessPending p = std::move(access_);
  access_ = accessPending{};
  SendQueue::Message all = shareMessage(ojson{{"type", "access.changed"}, {"scope", "all"}});
  SendQueue::Message own = shareMessage(ojson{{"type", "access.changed"}});
  if (!all || !own) return;
  std::lock_guard conn(connMu_);
  for (Client* c : connected_) {
    if (p.everywhere || (c->Tenant > 0 && p.tenants.contains(c->Tenant))) {
      c->Send.TryPush(all);
    } else if (p.users.contains(c->UserID)) {
      c->Send.TryPush(own);
    }
  }
}

void Hub::AppUpdated(std::string_view app, std::string_view version) {
  SendQueue::Message msg =
      shareMessage(ojson{{"type", "app.updated"}, {"app", std::string(app)}, {"version", std::string(version)}});
  if (!msg) return;
  std::lock_guard lk(connMu_);
  for (Client* c : connected_) c->Send.TryPush(msg);
}

void Hub::EmitVault(int64_t storage_id, std::string_view folder, const VaultEvent& ev) {
  if (ev.Type != "vault.lock" && ev.Type != "vault.generation") return;
  std::string key = RoomKey(storage_id, folder);
  std::lock_guard lk(mu_);
  auto it = rooms_.find(key);
  if (it == rooms_.end()) return;
  for (Client* c : it->second.clients) {
    ojson j;
    j["type"] = ev.Type;
    j["path"] = c->path_;
    if (ev.Type == "vault.lock") {
      j["held"] = ev.Held;
      if (ev.Held && ev.Holder) {
        ojson h;
        h["name"] = ev.Holder->Name;
        h["client"] = ev.Holder->Client;
        if (!ev.Holder->Label.empty()) h["label"] = ev.Holder->Label;
        j["holder"] = std::move(h);
      } else {
        j["holder"] = nullptr;
      }
    } else {
      j["generation"] = ev.Generation;
    }
    offer(*c, dumpMessage(j));
  }
}

}  // namespace tavmo::realtime
