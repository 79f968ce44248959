// A value that many threads read on every request and few replace.
//
// Readers keep a copy per thread and look at the shared value again only
// when its version moved, so a read takes no lock and writes no shared
// memory (std::atomic<std::shared_ptr> spins on a lock bit that every
// reader writes). Set and Exchange serialise on a mutex. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tavmo::clientip {

template <class T>
class Published {
 public:
  using Ptr = std::shared_ptr<const T>;

  // The value in force; the reference stays valid until this thread's next
  // Get on any Published<T>.
  const Ptr& Get() const {
    struct Cache {
      const Published* owner = nullptr;
      uint64_t version = 0;
      Ptr value;
    };
    thread_local Cache cache;
    uint64_t v = version_.load(std::memory_order_acquire);
    if (cache.owner != this || cache.version != v) {
      std::lock_guard lock(mu_);
      cache.value = value_;
      cache.version = version_.load(std::memory_order_relaxed);
      cache.owner = this;
    }
    return cache.value;
  }

  void Set(Ptr next) { (void)Exchange(std::move(next)); }

  // Installs next and returns the value it replaced.
  Ptr Exchange(Ptr next) {
    std::lock_guard lock(mu_);
    Ptr prev = std::move(value_);
    value_ = std::move(next);
    version_.fetch_add(1, std::memory_order_release);
    return prev;
  }

 private:
  mutable std::mutex mu_;
  Ptr value_;
  std::atomic<uint64_t> version_{1};
};

}  // namespace tavmo::clientip
