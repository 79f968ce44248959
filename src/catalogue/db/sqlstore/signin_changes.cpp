#include "catalogue/db/sqlstore/signin_changes.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <functional>
#include <string>
#include <thread>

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
  std::mutex mu;
  sql::DB db;
  sql::Conn conn;
  uint64_t version = 0;
  int64_t value = 0;
  bool read = false;
};

// A few kept connections for the counter, each taken by one check at a
// time: a check takes the first free one from where its thread starts.
struct SigninChanges::counterSlots {
  static constexpr size_t kSlots = 8;
  std::array<counterSlot, kSlots> all;
};

SigninChanges::SigninChanges(sql::DB db, Engine engine)
    : db_(std::move(db)), engine_(engine), slots_(std::make_shared<counterSlots>()) {}

bool SigninChanges::currentSQLite(const base::Context& ctx, SigninSink& sink) {
  if (stopped_.load()) return false;
  const size_t start = std::hash<std::thread::id>()(std::this_thread::get_id());
  std::unique_lock<std::mutex> held;
  counterSlot* slot = nullptr;
  for (size_t i = 0; i < counterSlots::kSlots && slot == nullptr; ++i) {
    counterSlot& s = slots_->all[(start + i) % counterSlots::kSlots];
    std::unique_lock lock(s.mu, std::try_to_lock);
    if (lock.owns_lock()) {
      held = std::move(lock);
      slot = &s;
    }
  }
  if (slot == nullptr) {
    slot = &slots_->all[start % counterSlots::kSlots];
    held = std::unique_lock(slot->mu);
  }
  if (stopped_.load()) return false;
  if (!slot->conn) {
    const sql::DB readers = db_.Readers();
    auto own = sql::Open(db_.DriverName(), readers ? readers.ConnectionString() : db_.ConnectionString());
    if (!own) return false;
    own->SetMaxOpenConns(1);
    own->SetMaxIdleConns(1);
    auto pinned = own->Pin(base::WithoutCancel(ctx));
    if (!pinned) {
      (void)own->Close();
      return false;
    }
    slot->db = *own;
    slot->conn = std::move(*pinned);
    slot->read = false;
  }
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
  held.unlock();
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
  for (auto& slot : slots_->all) {
    std::lock_guard lock(slot.mu);
    slot.conn.Close();
    if (slot.db) (void)slot.db.Close();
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
