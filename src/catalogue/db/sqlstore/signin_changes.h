// How the store learns of committed changes to what a sign-in read reads
// (sessions, API tokens, accounts, their tenants and permission overrides),
// for the cache of sign-in answers.
//
// SQLite: triggers move the counter row of signin_changes with every such
// change, whoever makes it; each check begins a read on one of a few kept
// connections (PRAGMA data_version), reads the counter (one indexed row)
// when anything was committed since, and everything is forgotten when it
// moved. PostgreSQL: triggers send the
// stored key of a changed session or token, or the changed account's id,
// on the channel kSigninChannel; a listener of its own passes each on.
// Until its first LISTEN took effect and while its connection is down,
// nothing may be answered from the cache. MySQL: never.
//
// SQLite also: the counters of catalogue_changes (app locks, sign-in
// failure counts), read by the same checks in the same statement, for the
// caches of those rows (db::ChangeWatch); none on the other engines.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "catalogue/db/change_watch.h"
#include "catalogue/db/signin_watch.h"
#include "catalogue/db/sqlstore/store.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sql.h"

namespace tavmo::db::sqlstore {

inline constexpr std::string_view kSigninChannel = "tavmo_signin";

class SigninChanges {
 public:
  SigninChanges(sql::DB db, Engine engine);
  ~SigninChanges() { Stop(); }

  bool Current(const base::Context& ctx, const std::shared_ptr<SigninSink>& sink);
  // The catalogue's change counters for a read beginning now (SQLite);
  // none on the other engines, after Stop, inside a carried transaction or
  // when the read failed.
  std::optional<ChangeCounts> Counts(const base::Context& ctx);
  // Ends the listener; Current answers false from then on.
  void Stop();

  // A payload of the channel passed on to sink: "s:" or "t:" and a stored
  // key, "u:" and an account id; anything else forgets everything.
  static void Pass(std::string_view payload, SigninSink& sink);

  // SQLite: a mark of everything committed to the catalogue, by anyone
  // (the header of its WAL index): two equal marks read at two moments
  // mean nothing was committed in between, so a read begun after the first
  // still stands at the second. None on the other engines, after Stop, and
  // until a check saw the index live (Current does that on its first
  // calls), or while a commit is writing it.
  using CommitMark = std::array<unsigned char, 48>;
  std::optional<CommitMark> Committed() const;

 private:
  // The counters as a check read them: the sign-in counter and those of
  // catalogue_changes.
  struct counters {
    int64_t signin = 0;
    ChangeCounts rows;
  };
  bool currentSQLite(const base::Context& ctx, SigninSink& sink, bool may_wait);
  // sink: the sign-in cache, told of a moved sign-in counter; nullptr
  // leaves that to its own next check.
  std::optional<counters> readSQLite(const base::Context& ctx, bool may_wait, SigninSink* sink);
  void probeIndex(const base::Context& ctx, const std::array<unsigned char, 48>& before);
  bool currentPostgres(const std::shared_ptr<SigninSink>& sink);
  void listening(bool on);

  sql::DB db_;
  Engine engine_;
  // SQLite: the highest counter seen, everything older forgotten.
  std::atomic<int64_t> seen_{-1};
  std::mutex forget_mu_;
  // A few connections of its own (read-only ones where the catalogue has
  // readers), each kept with the counter it last read there: its data
  // version tells, without a statement, whether anything was committed
  // since, and only then is the counter read again. A check takes a free
  // one, so checks seldom wait for one another and never for the pool.
  struct counterSlot;
  struct counterSlots;
  std::shared_ptr<counterSlots> slots_;
  // The WAL index header, which tells when nothing was committed at all.
  struct walIndex;
  std::shared_ptr<walIndex> wal_;
  // PostgreSQL.
  std::mutex mu_;
  std::shared_ptr<SigninSink> sink_;
  std::unique_ptr<sql::postgres::Listener> listener_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> listening_{false};
};

}  // namespace tavmo::db::sqlstore
