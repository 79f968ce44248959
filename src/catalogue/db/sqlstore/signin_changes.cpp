#include "catalogue/db/sqlstore/signin_changes.h"

#include <unistd.h>

#include <charconv>
#include <string>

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

bool SigninChanges::currentSQLite(const base::Context& ctx, SigninSink& sink) {
  int64_t n = 0;
  if (!db_.QueryRow(ctx, "SELECT n FROM signin_changes WHERE id = 1").Scan(n)) return false;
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
