#include "catalogue/db/sqlstore/signin_changes.h"

#include <unistd.h>

#include <charconv>
#include <string>

#include "base/log.h"
#include "base/spin.h"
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

// The leader alone: the counter, read again only when the data version of
// its connection moved (something was committed since it was read).
bool SigninChanges::readCounter(const base::Context& ctx, int64_t& n) {
  if (!counter_conn_) {
    const sql::DB readers = db_.Readers();
    auto own = sql::Open(db_.DriverName(), readers ? readers.ConnectionString() : db_.ConnectionString());
    if (!own) return false;
    own->SetMaxOpenConns(1);
    own->SetMaxIdleConns(1);
    auto pinned = own->Pin(ctx);
    if (!pinned) {
      (void)own->Close();
      return false;
    }
    counter_ = *own;
    counter_conn_ = std::move(*pinned);
    counter_read_ = false;
  }
  auto version = counter_conn_.ReadDataVersion(ctx);
  if (!version) return false;
  if (counter_read_ && *version == counter_version_) {
    n = counter_value_;
    return true;
  }
  // Read after the version was: a commit in between shows as a moved
  // version next time and the counter is read again.
  if (!counter_conn_.QueryRow(ctx, "SELECT n FROM signin_changes WHERE id = 1").Scan(n)) return false;
  counter_version_ = *version;
  counter_value_ = n;
  counter_read_ = true;
  return true;
}

bool SigninChanges::currentSQLite(const base::Context& ctx, SigninSink& sink) {
  std::unique_lock lock(check_mu_);
  // The first read to begin from now on answers this check.
  const uint64_t mine = begun_ + 1;
  while (ended_.load(std::memory_order_acquire) < mine) {
    if (reading_) {
      // A read takes a few microseconds: spun for before sleeping.
      lock.unlock();
      const bool came = base::SpinFor(std::chrono::microseconds(100),
                                      [&] { return ended_.load(std::memory_order_acquire) >= mine; });
      lock.lock();
      if (!came && reading_ && ended_.load(std::memory_order_acquire) < mine) check_cv_.wait(lock);
      continue;
    }
    reading_ = true;
    const uint64_t seq = ++begun_;
    lock.unlock();
    int64_t n = 0;
    const bool ok = !stopped_.load() && readCounter(base::WithoutCancel(ctx), n);
    // Forgotten before any check takes the new counter for current.
    if (ok && n > seen_.load(std::memory_order_relaxed)) {
      sink.ForgetAll();
      seen_.store(n, std::memory_order_release);
    }
    lock.lock();
    reading_ = false;
    read_ok_ = ok;
    ended_.store(seq, std::memory_order_release);
    check_cv_.notify_all();
  }
  return read_ok_;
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
  {
    std::unique_lock lock(check_mu_);
    stopped_ = true;
    check_cv_.wait(lock, [&] { return !reading_; });
    counter_conn_.Close();
    if (counter_) (void)counter_.Close();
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
