// The watcher hub that wakes this process's sockets, ephemeral frames, and
// the cursor writer that hands each member's latest cursor to the other
// processes at most twice a second.
#include <algorithm>
#include <string>
#include <utility>

#include "content/coedit/coedit.h"
#include "catalogue/db/store.h"

namespace tavmo::coedit {
namespace {

constexpr size_t kMaxEphBytes = 65536;
constexpr auto kCursorEvery = std::chrono::milliseconds(500);
constexpr auto kCursorSlotIdle = std::chrono::seconds(60);
constexpr auto kCursorWriteLimit = std::chrono::seconds(5);

}  // namespace

Watcher::Watcher(std::string sid, std::string client, std::function<void(Watcher*)> on_close)
    : SID(std::move(sid)), Client(std::move(client)), on_close_(std::move(on_close)) {}

Watcher::~Watcher() { Close(); }

void Watcher::Close() {
  std::call_once(closed_, [this] {
    if (on_close_) on_close_(this);
  });
}

bool Watcher::TakeNotify() {
  std::lock_guard lk(mu_);
  return std::exchange(notify_, false);
}

std::vector<Eph> Watcher::TakeEph() {
  std::lock_guard lk(mu_);
  std::vector<Eph> out(std::make_move_iterator(eph_.begin()), std::make_move_iterator(eph_.end()));
  eph_.clear();
  return out;
}

std::optional<std::string> Watcher::Ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

bool Watcher::Wait(const base::Context& ctx, base::Duration d) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [&] { return notify_ || !eph_.empty() || ended_ || ctx.Done(); });
  bool pending = notify_ || !eph_.empty() || ended_.has_value();
  lk.unlock();
  reg.Unregister();
  return pending;
}

void Watcher::offerNotify() {
  std::lock_guard lk(mu_);
  notify_ = true;
  cv_.notify_all();
}

void Watcher::offerEph(const Eph& e) {
  std::lock_guard lk(mu_);
  if (eph_.size() >= kEphCapacity) return;
  eph_.push_back(e);
  cv_.notify_all();
}

void Watcher::offerEnd(std::string_view reason) {
  std::lock_guard lk(mu_);
  if (!ended_) ended_ = std::string(reason);
  cv_.notify_all();
}

std::shared_ptr<Watcher> Relay::Watch(std::string_view sid, std::string_view client) {
  std::weak_ptr<Relay> self = weak_from_this();
  auto w = std::make_shared<Watcher>(std::string(sid), std::string(client), [self](Watcher* gone) {
    if (auto r = self.lock()) r->unwatch(gone);
  });
  std::lock_guard lk(hub_mu_);
  watchers_[w->SID].insert(w.get());
  return w;
}

void Relay::unwatch(Watcher* w) {
  std::lock_guard lk(hub_mu_);
  auto it = watchers_.find(w->SID);
  if (it == watchers_.end()) return;
  it->second.erase(w);
  if (it->second.empty()) watchers_.erase(it);
}

void Relay::publish(std::string_view sid) {
  std::lock_guard lk(hub_mu_);
  auto it = watchers_.find(sid);
  if (it == watchers_.end()) return;
  for (Watcher* w : it->second) w->offerNotify();
}

void Relay::eph(std::string_view sid, const Eph& e) {
  std::lock_guard lk(hub_mu_);
  auto it = watchers_.find(sid);
  if (it == watchers_.end()) return;
  for (Watcher* w : it->second) {
    if (w->Client != e.Client) w->offerEph(e);
  }
}

void Relay::end(std::string_view sid, std::string_view client, std::string_view reason) {
  std::lock_guard lk(hub_mu_);
  auto it = watchers_.find(sid);
  if (it == watchers_.end()) return;
  for (Watcher* w : it->second) {
    if (client.empty() || w->Client == client) w->offerEnd(reason);
  }
}

base::Status Relay::SendEph(std::string_view sid, std::string_view client, int64_t ctr, std::string_view ct,
                            int64_t /*at_ms: the relay's clock decides*/) {
  if (ct.empty() || ct.size() > kMaxEphBytes) return base::Fail(kErrTooLarge);
  Eph e{std::string(client), ctr, std::string(ct), nowMs()};
  eph(sid, e);
  putCursor(std::string(sid), e);
  return base::Ok();
}

base::Result<std::vector<Eph>> Relay::Cursors(const base::Context& ctx, std::string_view sid, int64_t after_ms) {
  auto rows = TRY(store_->ListCoEditCursors(ctx, sid, after_ms));
  std::vector<Eph> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(Eph{std::move(r.Client), r.Ctr, std::move(r.CT), r.AtMs});
  return out;
}

void Relay::putCursor(const std::string& sid, const Eph& e) {
  const realtime::SteadyTime now = opt_.Timers->Now();
  cursorKey key{sid, e.Client};
  bool write_now = false;
  {
    std::lock_guard lk(cur_mu_);
    cursorSlot& slot = slots_[key];
    if (slot.timer == 0 && (!slot.written || now - slot.last >= kCursorEvery)) {
      slot.last = now;
      slot.written = true;
      write_now = true;
    } else {
      slot.pending = e;
      if (slot.timer == 0) {
        auto wait = std::max(std::chrono::nanoseconds(0),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(kCursorEvery - (now - slot.last)));
        std::weak_ptr<Relay> self = weak_from_this();
        slot.timer = opt_.Timers->After(wait, [self, key](realtime::Scheduler::Handle fired) {
          if (auto r = self.lock()) r->flushCursor(key, fired);
        });
      }
    }
  }
  if (write_now) writeCursor(sid, e);
}

void Relay::flushCursor(const cursorKey& key, realtime::Scheduler::Handle fired) {
  std::optional<Eph> frame;
  {
    std::lock_guard lk(cur_mu_);
    auto it = slots_.find(key);
    if (it == slots_.end() || it->second.timer != fired) return;
    frame = std::move(it->second.pending);
    it->second.pending.reset();
    it->second.timer = 0;
    it->second.last = opt_.Timers->Now();
    it->second.written = true;
  }
  if (frame) writeCursor(key.first, *frame);
}

void Relay::writeCursor(const std::string& sid, const Eph& e) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCursorWriteLimit);
  model::CoEditCursor row;
  row.SID = sid;
  row.Client = e.Client;
  row.Ctr = e.Ctr;
  row.CT = e.CT;
  row.AtMs = e.AtMs != 0 ? e.AtMs : nowMs();
  auto st = store_->PutCoEditCursor(ctx, row);
  cancel();
  if (!st) {
    opt_.Log.Debug("coedit: a cursor was not written for the other processes", {{"sid", sid}, {"err", st.error()}});
  }
}

void Relay::forgetCursors(std::string_view sid, std::string_view client) {
  std::lock_guard lk(cur_mu_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->first.first == sid && (client.empty() || it->first.second == client)) {
      opt_.Timers->Cancel(it->second.timer);
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void Relay::pruneCursors(realtime::SteadyTime now) {
  std::lock_guard lk(cur_mu_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->second.timer == 0 && now - it->second.last > kCursorSlotIdle) it = slots_.erase(it);
    else ++it;
  }
}

}  // namespace tavmo::coedit
