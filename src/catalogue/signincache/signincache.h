// A store that keeps the sign-in answers it read (a session's account, an
// API token's) and gives the same key the same answer again without asking
// the catalogue, for as long as the catalogue's store can show it current.
//
// The store below tells (db::SigninWatch) whether kept answers may be used
// for a read beginning now, and passes on every change it learns of (this
// process's or another's): a session or token by its stored key, an
// account, or everything. While it cannot tell (its notifications are
// down, a transaction is carried, the engine has no way), every read goes
// to the catalogue, as it would without this store. A write of this
// process through this store to accounts, sessions, tokens, tenants or
// permissions forgets everything as it returns, so the next request never
// sees an answer from before it. A session's end and a token's expiry are
// judged from the kept times; an answer is read again after Limits::longest
// whatever happens. At most Limits::entries answers are kept.
//
// Safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.h"
#include "catalogue/db/change_watch.h"
#include "catalogue/db/signin_watch.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_forwarding.h"
#include "catalogue/db/store_records.h"

namespace tavmo::signincache {

struct Limits {
  size_t entries = 10000;
  base::Duration longest = std::chrono::minutes(10);
};

// The kept answers.
class Cache final : public db::SigninSink {
 public:
  explicit Cache(Limits limits);

  void ForgetAll() override;
  void ForgetKey(std::string_view digest) override;
  void ForgetAccount(int64_t account_id) override;

  // The generation a read beginning now is kept under: Put keeps nothing
  // when anything was forgotten since.
  uint64_t Generation() const { return gen_.load(); }
  // A kept answer is shared, never copied: every request given it reads
  // the same value.
  db::SharedSessionAccount FindSession(std::string_view key, base::Time now);
  db::SharedTokenAccount FindToken(std::string_view key, base::Time now);
  void PutSession(std::string_view key, db::SharedSessionAccount answer, uint64_t generation, base::Time now);
  void PutToken(std::string_view key, db::SharedTokenAccount answer, uint64_t generation, base::Time now);

  size_t Size();

 private:
  template <class T>
  struct entry {
    std::shared_ptr<const T> answer;
    int64_t account = 0;
    std::optional<base::Time> ends;
    base::Time kept;
    uint64_t generation = 0;
  };
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  template <class T>
  using table = std::unordered_map<std::string, entry<T>, keyHash, std::equal_to<>>;
  struct shard {
    std::mutex mu;
    table<db::SessionAccount> sessions;
    table<db::TokenAccount> tokens;
  };
  static constexpr size_t kShards = 16;

  shard& shardOf(std::string_view key) { return shards_[keyHash()(key) % kShards]; }
  template <class T>
  std::shared_ptr<const T> find(table<T> shard::*which, std::string_view key, base::Time now);
  template <class T>
  void put(table<T> shard::*which, std::string_view key, std::shared_ptr<const T> answer, int64_t account,
           std::optional<base::Time> ends, uint64_t generation, base::Time now);

  const Limits limits_;
  const size_t per_shard_;
  std::atomic<uint64_t> gen_{1};
  // Answers kept under an older generation than this are forgotten.
  std::atomic<uint64_t> floor_{1};
  std::array<shard, kShards> shards_;
};

// The operation list names the catalogue's types as its own namespace
// does.
namespace detail {
using namespace ::tavmo::db;

// Forwards every operation; those of the areas whose writes change what a
// sign-in reads forget the kept answers when they write (writes.cpp).
class ForgettingWrites : public db::ForwardingStore {
 public:
  ForgettingWrites(std::shared_ptr<db::Store> inner, std::shared_ptr<Cache> cache)
      : ForwardingStore(std::move(inner)), cache_(std::move(cache)) {}

#define TAVMO_SIGNINCACHE_WATCHED(name, R, params) \
  base::Result<R> name(const base::Context& ctx TAVMO_STORE_PARAMS(params)) override;
#define TAVMO_SIGNINCACHE_SKIP(name, R, params)
#include "catalogue/signincache/areas.inc"
#define STORE_AREA_BEGIN(area)
#define STORE_AREA_END(area)
#define STORE_OP(area, name, R, params) TAVMO_SIGNINCACHE_##area(name, R, params)
#define STORE_OP_NOCTX(area, name, R, params)
#include "catalogue/db/store_ops.def"
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN
#undef TAVMO_SIGNINCACHE_SKIP
#undef TAVMO_SIGNINCACHE_WATCHED

  base::Result<void> WithTx(const base::Context& ctx, const db::TxFunc& fn) override;

 protected:
  // After a write: forgets now, and again once the outermost transaction
  // of this thread that it ran in has ended.
  void wrote();

  std::shared_ptr<Cache> cache_;
};

}  // namespace detail
using detail::ForgettingWrites;

class Store final : public ForgettingWrites, public db::ChangeWatch {
 public:
  // watch: the catalogue's store (below every decorator) or nullptr, which
  // keeps nothing.
  Store(std::shared_ptr<db::Store> inner, std::shared_ptr<db::SigninWatch> watch, Limits limits = {});

  // The catalogue's change counters as the watch tells them (when it is
  // also a db::ChangeWatch), for the caches above this store.
  std::optional<db::ChangeCounts> Changes(const base::Context& ctx) override;

  base::Result<db::SharedSessionAccount> GetSessionAccount(const base::Context& ctx, std::string_view token) override;
  base::Result<db::SharedTokenAccount> GetAPITokenAccount(const base::Context& ctx, std::string_view token_hash) override;

  // Answers given from kept ones, and reads that went to the catalogue.
  uint64_t Kept() const { return kept_.load(); }
  uint64_t Read() const { return read_.load(); }
  Cache& cache() { return *cache_; }

 private:
  std::shared_ptr<db::SigninWatch> watch_;
  std::shared_ptr<db::ChangeWatch> changes_;
  std::shared_ptr<db::SigninSink> sink_;
  std::atomic<uint64_t> kept_{0};
  std::atomic<uint64_t> read_{0};
};

}  // namespace tavmo::signincache
