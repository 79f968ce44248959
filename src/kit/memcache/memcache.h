// Bounded, expiring in-memory caches.
//
// Cache<K, V> is a least-recently-used cache with an entry limit and an
// optional time to live counted from an entry's last Put (reads do not
// extend it). There is no sweeper: expired entries leave when a read finds
// them, when the limit pushes them out, or on Expire. A Cache is a cheap
// handle (copies share one cache); a default-constructed Cache is absent:
// Get misses, Put/Delete/Purge do nothing, the counts are 0, so a service
// may leave its cache out without changing its code. One mutex per cache
// serialises its operations.
//
// Through<K, V> keeps a Cache in front of a slower Backing: reads fill the
// cache, writes go to the backing first and then to the cache.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmo::memcache {

using Clock = std::function<base::Time()>;

inline constexpr int kDefaultLimit = 4096;

// Whether an entry written at `at` is past its time to live at `now`; an
// entry exactly ttl old is still live, and ttl <= 0 never expires.
bool Expired(base::Time at, base::Time now, base::Duration ttl);

template <class K, class V>
class Cache {
 public:
  // An absent cache.
  Cache() = default;

  // An empty cache; a limit below 1 becomes 4096, an absent clock the
  // system clock.
  static Cache New(int limit, base::Duration ttl, Clock now = nullptr) {
    Cache c;
    c.s_ = std::make_shared<state>();
    c.s_->limit = limit < 1 ? kDefaultLimit : static_cast<size_t>(limit);
    c.s_->ttl = ttl;
    c.s_->now = now ? std::move(now) : Clock(base::Now);
    return c;
  }

  explicit operator bool() const { return s_ != nullptr; }

  std::optional<V> Get(const K& key) const {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    auto it = s_->items.find(key);
    if (it == s_->items.end()) return std::nullopt;
    if (s_->expired(*it->second)) {
      s_->removeLocked(it->second);
      return std::nullopt;
    }
    s_->order.splice(s_->order.begin(), s_->order, it->second);
    return it->second->val;
  }

  void Put(const K& key, V val) const {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    base::Time now = s_->now();
    auto it = s_->items.find(key);
    if (it != s_->items.end()) {
      it->second->val = std::move(val);
      it->second->at = now;
      s_->order.splice(s_->order.begin(), s_->order, it->second);
      return;
    }
    s_->order.push_front(entry{key, std::move(val), now});
    s_->items.emplace(key, s_->order.begin());
    while (s_->order.size() > s_->limit) s_->removeLocked(std::prev(s_->order.end()));
  }

  void Delete(const K& key) const {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    auto it = s_->items.find(key);
    if (it != s_->items.end()) s_->removeLocked(it->second);
  }

  // Removes every entry the predicate holds for; it runs under the cache's
  // lock and must not use the same cache.
  int DeleteFunc(const std::function<bool(const K&, const V&)>& pred) const {
    if (!s_ || !pred) return 0;
    std::lock_guard lock(s_->mu);
    int n = 0;
    for (auto it = s_->order.begin(); it != s_->order.end();) {
      auto cur = it++;
      if (pred(cur->key, cur->val)) {
        s_->removeLocked(cur);
        ++n;
      }
    }
    return n;
  }

  // Removes every expired entry.
  int Expire() const {
    if (!s_ || s_->ttl <= base::Duration::zero()) return 0;
    std::lock_guard lock(s_->mu);
    int n = 0;
    for (auto it = s_->order.begin(); it != s_->order.end();) {
      auto cur = it++;
      if (s_->expired(*cur)) {
        s_->removeLocked(cur);
        ++n;
      }
    }
    return n;
  }

  void Purge() const {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->order.clear();
    s_->items = {};
  }

  // Entries held, expired ones not yet removed included.
  int Len() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return static_cast<int>(s_->order.size());
  }

 private:
  struct entry {
    K key;
    V val;
    base::Time at;  // last Put
  };
  using list = std::list<entry>;
  struct state {
    std::mutex mu;
    list order;  // most recently used first
    std::unordered_map<K, typename list::iterator> items;
    size_t limit = kDefaultLimit;
    base::Duration ttl{};
    Clock now;

    bool expired(const entry& e) const { return Expired(e.at, now(), ttl); }
    void removeLocked(typename list::iterator it) {
      items.erase(it->key);
      order.erase(it);
    }
  };
  std::shared_ptr<state> s_;
};

// The slower store behind a Through, implemented by the data's owner.
template <class K, class V>
class Backing {
 public:
  virtual ~Backing() = default;
  // Inserts the value when the key is absent; returns what is stored after.
  virtual base::Result<V> Add(const base::Context& ctx, const K& key, const V& val) = 0;
  // The current value, or nothing when the key is absent.
  virtual base::Result<std::optional<V>> Load(const base::Context& ctx, const K& key) = 0;
  virtual base::Status Remove(const base::Context& ctx, const K& key) = 0;
  virtual base::Status Store(const base::Context& ctx, const K& key, const V& val) = 0;
};

// Read-through and write-through over a Cache. It adds no lock: a backing
// call and the cache update are two steps, and the cache follows the last
// step that ran. Thread-safe as far as its cache and backing are.
template <class K, class V>
class Through {
 public:
  Through() = default;
  // The Through owns the cache; the backing may be null (a cache-only layer).
  static Through NewThrough(memcache::Cache<K, V> cache, std::shared_ptr<Backing<K, V>> back) {
    Through t;
    t.cache_ = std::move(cache);
    t.back_ = std::move(back);
    return t;
  }

  // A cache hit, else Fresh.
  base::Result<std::optional<V>> Get(const base::Context& ctx, const K& key) const {
    if (auto v = cache_.Get(key)) return v;
    return Fresh(ctx, key);
  }

  // Reads the backing and brings the cache in line; on a backing error the
  // cache is left as it was.
  base::Result<std::optional<V>> Fresh(const base::Context& ctx, const K& key) const {
    if (!back_) return cache_.Get(key);
    std::optional<V> v = TRY(back_->Load(ctx, key));
    if (v) {
      cache_.Put(key, *v);
    } else {
      cache_.Delete(key);
    }
    return v;
  }

  base::Status Set(const base::Context& ctx, const K& key, V val) const {
    if (back_) TRY(back_->Store(ctx, key, val));
    cache_.Put(key, std::move(val));
    return base::Ok();
  }

  base::Result<V> Add(const base::Context& ctx, const K& key, V val) const {
    if (back_) {
      V stored = TRY(back_->Add(ctx, key, val));
      cache_.Put(key, stored);
      return stored;
    }
    if (auto cur = cache_.Get(key)) return *cur;
    cache_.Put(key, val);
    return val;
  }

  // Removes from the backing, then from the cache even when the backing
  // failed; returns the backing's error.
  base::Status Delete(const base::Context& ctx, const K& key) const {
    base::Status st = base::Ok();
    if (back_) st = back_->Remove(ctx, key);
    cache_.Delete(key);
    return st;
  }

  // The underlying cache, for Expire, Len or a direct read.
  const memcache::Cache<K, V>& Cache() const { return cache_; }

 private:
  memcache::Cache<K, V> cache_;
  std::shared_ptr<Backing<K, V>> back_;
};

}  // namespace tavmo::memcache
