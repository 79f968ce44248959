#include "catalogue/db/sqlstore/signin_changes.h"

#include <unistd.h>

#include <charconv>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "catalogue/db/tx.h"

namespace tavmo::db::sqlstore {

void SigninChanges::Pass(std::string_view payload, SigninSink& sink) {
  if (payload.size() > 2 && (payload.starts_with("s:") || payload.starts_with("t:"))) {
    sink.ForgetKey(payload.substr(2));
    return;
  }
  if (payload.size() > 2 && payload.starts_with("u:")) {
    int64_t id = 0;
    std::string_view digits = payload.substr(2);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      sink.ForgetAccount(id);
      return;
    }
  }
  sink.ForgetAll();
}

bool SigninChanges::Current(const base::Context& ctx, const std::shared_ptr<SigninSink>& sink) {
  // A transaction's reads see its own writes before anybody else does.
  if (!sink || CarriedTx(ctx, db_) != nullptr) return false;
  switch (engine_) {
    case Engine::kSQLite:
      return currentSQLite(ctx, *sink);
    case Engine::kPostgres:
      return currentPostgres(sink);
    case Engine::kMySQL:
      break;
  }
  return false;
}

struct SigninChanges::counterSlot {
  sql::DB db;
  sql::Conn conn;
  uint64_t version = 0;
  int64_t value = 0;
  bool read = false;
};

struct SigninChanges::counterSlots {
  std::mutex mu;
  bool closed = false;
  std::vector<std::shared_ptr<counterSlot>> all;
  void Drop(const counterSlot* slot) {
    std::lock_guard lock(mu);
    std::erase_if(all, [&](const auto& s) { return s.get() == slot; });
  }
};

namespace {

// The slots this thread holds, per store; each leaves its store's list
// when the thread ends.
struct threadSlots {
  struct held {
    const void* owner;
    std::weak_ptr<void> slots;
    std::function<void()> drop;
    void* slot;
  };
  std::vector<held> mine;
  ~threadSlots() {
    for (auto& h : mine)
      if (auto alive = h.slots.lock()) h.drop();
  }
};
thread_local threadSlots tls_slots;

}  // namespace

SigninChanges::SigninChanges(sql::DB db, Engine engine)
    : db_(std::move(db)), engine_(engine), slots_(std::make_shared<counterSlots>()) {}

SigninChanges::counterSlot* SigninChanges::slotHere() {
  for (auto& h : tls_slots.mine)
    if (h.owner == this && !h.slots.expired()) return static_cast<counterSlot*>(h.slot);
  // Entries of stores gone (or an earlier store at this address) go.
  std::erase_if(tls_slots.mine, [&](const auto& h) { return h.slots.expired() || h.owner == this; });
  const sql::DB readers = db_.Readers();
  auto own = sql::Open(db_.DriverName(), readers ? readers.ConnectionString() : db_.ConnectionString());
  if (!own) return nullptr;
  own->SetMaxOpenConns(1);
  own->SetMaxIdleConns(1);
  auto pinned = own->Pin(base::Background());
  if (!pinned) {
    (void)own->Close();
    return nullptr;
  }
  auto slot = std::make_shared<counterSlot>();
  slot->db = *own;
  slot->conn = std::move(*pinned);
  {
    std::lock_guard lock(slots_->mu);
    if (slots_->closed) return nullptr;
    slots_->all.push_back(slot);
  }
  counterSlot* raw = slot.get();
  std::weak_ptr<counterSlots> list = slots_;
  tls_slots.mine.push_back({this, slots_, [list, raw] {
                              if (auto l = list.lock()) l->Drop(raw);
                            },
                            raw});
  return raw;
}

bool SigninChanges::currentSQLite(const base::Context& ctx, SigninSink& sink) {
  if (stopped_.load()) return false;
  counterSlot* slot = slotHere();
  if (slot == nullptr) return false;
  // Begun now, after the check came: a commit before it moves the version.
  auto version = slot->conn.ReadDataVersion(ctx);
  if (!version) return false;
  if (!slot->read || *version != slot->version) {
    // Read after the version was: a commit in between shows as a moved
    // version next time, and the counter is read again then.
    int64_t n = 0;
    if (!slot->conn.QueryRow(ctx, "SELECT n FROM signin_changes WHERE id = 1").Scan(n)) return false;
    slot->version = *version;
    slot->value = n;
    slot->read = true;
  }
  const int64_t n = slot->value;
  if (n <= seen_.load(std::memory_order_acquire)) return true;
  // Whoever sees the counter move forgets before anybody takes the new
  // value for current.
  std::lock_guard lock(forget_mu_);
  if (n > seen_.load(std::memory_order_relaxed)) {
    sink.ForgetAll();
    seen_.store(n, std::memory_order_release);
  }
  return true;
}

bool SigninChanges::currentPostgres(const std::shared_ptr<SigninSink>& sink) {
  if (listening_.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return false;
  started_ = true;
  sink_ = sink;
  auto made = sql::postgres::Listener::Start(
      db_, std::string(kSigninChannel), "tavmo-signin-" + std::to_string(::getpid()),
      {[this](std::string_view payload) { Pass(payload, *sink_); }, [this](bool on) { listening(on); }});
  if (!made) {
    base::DefaultLogger().Warn("catalogue: sign-in change notifications unavailable; every sign-in is read from the catalogue",
                               {{"err", made.error().message()}});
    return false;
  }
  listener_ = std::move(*made);
  return false;
}

void SigninChanges::listening(bool on) {
  if (on) {
    // What was sent while nobody listened is unknown.
    sink_->ForgetAll();
    listening_.store(true, std::memory_order_release);
    base::DefaultLogger().Info("catalogue: listening for sign-in changes", {{"channel", kSigninChannel}});
    return;
  }
  const bool was = listening_.exchange(false, std::memory_order_acq_rel);
  sink_->ForgetAll();
  if (was && !stopped_)
    base::DefaultLogger().Warn("catalogue: the sign-in change notifications were lost; sign-ins are read from the "
                               "catalogue until they are back",
                               {{"channel", kSigninChannel}});
}

void SigninChanges::Stop() {
  stopped_ = true;
  {
    // The counter connections close as their threads end or with this;
    // no new one opens.
    std::lock_guard lock(slots_->mu);
    slots_->closed = true;
    for (auto& slot : slots_->all) (void)slot->db.Close();
  }
  std::unique_ptr<sql::postgres::Listener> listener;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    listener = std::move(listener_);
  }
  listener.reset();
  listening_.store(false, std::memory_order_release);
}

}  // namespace tavmo::db::sqlstore
