// How the store learns of committed changes to what a sign-in read reads
// (sessions, API tokens, accounts, their tenants and permission overrides),
// for the cache of sign-in answers.
//
// SQLite: triggers move the counter row of signin_changes with every such
// change, whoever makes it; each check takes a read of the counter (one
// indexed row) begun after the check came, shared by the checks that came
// meanwhile, and everything is forgotten when it moved. PostgreSQL: triggers send the
// stored key of a changed session or token, or the changed account's id,
// on the channel kSigninChannel; a listener of its own passes each on.
// Until its first LISTEN took effect and while its connection is down,
// nothing may be answered from the cache. MySQL: never.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "catalogue/db/signin_watch.h"
#include "catalogue/db/sqlstore/store.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sql.h"

namespace tavmo::db::sqlstore {

inline constexpr std::string_view kSigninChannel = "tavmo_signin";

class SigninChanges {
 public:
  SigninChanges(sql::DB db, Engine engine) : db_(std::move(db)), engine_(engine) {}
  ~SigninChanges() { Stop(); }

  bool Current(const base::Context& ctx, const std::shared_ptr<SigninSink>& sink);
  // Ends the listener; Current answers false from then on.
  void Stop();

  // A payload of the channel passed on to sink: "s:" or "t:" and a stored
  // key, "u:" and an account id; anything else forgets everything.
  static void Pass(std::string_view payload, SigninSink& sink);

 private:
  bool currentSQLite(const base::Context& ctx, SigninSink& sink);
  bool readCounter(const base::Context& ctx, int64_t& n);
  bool currentPostgres(const std::shared_ptr<SigninSink>& sink);
  void listening(bool on);

  sql::DB db_;
  Engine engine_;
  // SQLite: the highest counter seen, everything older forgotten.
  std::atomic<int64_t> seen_{-1};
  // Checks that arrive together share one read of the counter: each takes
  // the answer of a read begun after it arrived (reads run one at a time,
  // counted as they begin and end).
  std::mutex check_mu_;
  std::condition_variable check_cv_;
  uint64_t begun_ = 0;
  std::atomic<uint64_t> ended_{0};
  bool reading_ = false;
  bool read_ok_ = false;
  // The counter's own connection (a read-only one where the catalogue has
  // readers), opened by the first read and kept: no check waits for the
  // pool. Its data version tells when anything was committed since the
  // counter was last read, which alone is read again then.
  sql::DB counter_;
  sql::Conn counter_conn_;
  uint64_t counter_version_ = 0;
  int64_t counter_value_ = 0;
  bool counter_read_ = false;
  // PostgreSQL.
  std::mutex mu_;
  std::shared_ptr<SigninSink> sink_;
  std::unique_ptr<sql::postgres::Listener> listener_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> listening_{false};
};

}  // namespace tavmo::db::sqlstore
