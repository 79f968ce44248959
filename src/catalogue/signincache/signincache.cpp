#include "catalogue/signincache/signincache.h"

#include <algorithm>
#include <utility>

namespace tavmo::signincache {

Cache::Cache(Limits limits) : limits_(limits), per_shard_(std::max<size_t>(1, limits.entries / kShards)) {}

void Cache::ForgetAll() {
  const uint64_t g = gen_.fetch_add(1) + 1;
  uint64_t f = floor_.load();
  while (f < g && !floor_.compare_exchange_weak(f, g)) {
  }
}

void Cache::ForgetKey(std::string_view digest) {
  // The generation moves first: a read under way keeps nothing.
  gen_.fetch_add(1);
  shard& s = shardOf(digest);
  std::lock_guard lock(s.mu);
  if (auto it = s.sessions.find(digest); it != s.sessions.end()) s.sessions.erase(it);
  if (auto it = s.tokens.find(digest); it != s.tokens.end()) s.tokens.erase(it);
}

void Cache::ForgetAccount(int64_t account_id) {
  gen_.fetch_add(1);
  for (shard& s : shards_) {
    std::lock_guard lock(s.mu);
    std::erase_if(s.sessions, [&](const auto& e) { return e.second.account == account_id; });
    std::erase_if(s.tokens, [&](const auto& e) { return e.second.account == account_id; });
  }
}

size_t Cache::Size() {
  size_t n = 0;
  for (shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.sessions.size() + s.tokens.size();
  }
  return n;
}

template <class T>
std::shared_ptr<const T> Cache::find(table<T> shard::*which, std::string_view key, base::Time now) {
  shard& s = shardOf(key);
  std::lock_guard lock(s.mu);
  table<T>& t = s.*which;
  auto it = t.find(key);
  if (it == t.end()) return nullptr;
  const entry<T>& e = it->second;
  if (e.generation < floor_.load() || (e.ends && now >= *e.ends) || now - e.kept >= limits_.longest) {
    t.erase(it);
    return nullptr;
  }
  return e.answer;
}

template <class T>
void Cache::put(table<T> shard::*which, std::string_view key, std::shared_ptr<const T> kept, int64_t account,
                std::optional<base::Time> ends, uint64_t generation, base::Time now) {
  if (!kept) return;
  shard& s = shardOf(key);
  std::lock_guard lock(s.mu);
  // Anything forgotten since the read began may be this answer.
  if (gen_.load() != generation) return;
  table<T>& t = s.*which;
  if (t.find(key) == t.end() && s.sessions.size() + s.tokens.size() >= per_shard_) {
    // Full: an answer of the larger table goes.
    if (!s.sessions.empty() && s.sessions.size() >= s.tokens.size())
      s.sessions.erase(s.sessions.begin());
    else if (!s.tokens.empty())
      s.tokens.erase(s.tokens.begin());
  }
  t.insert_or_assign(std::string(key), entry<T>{std::move(kept), account, ends, now, generation});
}

db::SharedSessionAccount Cache::FindSession(std::string_view key, base::Time now) {
  return find(&shard::sessions, key, now);
}

db::SharedTokenAccount Cache::FindToken(std::string_view key, base::Time now) { return find(&shard::tokens, key, now); }

void Cache::PutSession(std::string_view key, db::SharedSessionAccount answer, uint64_t generation, base::Time now) {
  if (!answer) return;
  const int64_t account = answer->User.ID;
  const base::Time ends = answer->Expires;
  put(&shard::sessions, key, std::move(answer), account, ends, generation, now);
}

void Cache::PutToken(std::string_view key, db::SharedTokenAccount answer, uint64_t generation, base::Time now) {
  if (!answer) return;
  const int64_t account = answer->User.ID;
  const std::optional<base::Time> ends = answer->Token.ExpiresAt;
  put(&shard::tokens, key, std::move(answer), account, ends, generation, now);
}

Store::Store(std::shared_ptr<db::Store> inner, std::shared_ptr<db::SigninWatch> watch, Limits limits)
    : ForgettingWrites(std::move(inner), std::make_shared<Cache>(limits)),
      watch_(std::move(watch)),
      changes_(std::dynamic_pointer_cast<db::ChangeWatch>(watch_)),
      sink_(cache_) {}

std::optional<db::ChangeCounts> Store::Changes(const base::Context& ctx) {
  if (!changes_) return std::nullopt;
  return changes_->Changes(ctx);
}

base::Result<db::SharedSessionAccount> Store::GetSessionAccount(const base::Context& ctx, std::string_view token) {
  if (!watch_ || !watch_->SigninCurrent(ctx, sink_)) {
    read_.fetch_add(1, std::memory_order_relaxed);
    return inner().GetSessionAccount(ctx, token);
  }
  const base::Time now = base::Now();
  if (auto kept = cache_->FindSession(token, now)) {
    kept_.fetch_add(1, std::memory_order_relaxed);
    return kept;
  }
  const uint64_t generation = cache_->Generation();
  read_.fetch_add(1, std::memory_order_relaxed);
  auto got = inner().GetSessionAccount(ctx, token);
  if (got) cache_->PutSession(token, *got, generation, now);
  return got;
}

base::Result<db::SharedTokenAccount> Store::GetAPITokenAccount(const base::Context& ctx, std::string_view token_hash) {
  if (!watch_ || !watch_->SigninCurrent(ctx, sink_)) {
    read_.fetch_add(1, std::memory_order_relaxed);
    return inner().GetAPITokenAccount(ctx, token_hash);
  }
  const base::Time now = base::Now();
  if (auto kept = cache_->FindToken(token_hash, now)) {
    kept_.fetch_add(1, std::memory_order_relaxed);
    return kept;
  }
  const uint64_t generation = cache_->Generation();
  read_.fetch_add(1, std::memory_order_relaxed);
  auto got = inner().GetAPITokenAccount(ctx, token_hash);
  if (got) cache_->PutToken(token_hash, *got, generation, now);
  return got;
}

}  // namespace tavmo::signincache
