#include "kit/keylock/keylock.h"

#include <atomic>

namespace tavmo::keylock {

Release Map::Lock(std::string_view key) {
  entry* e = nullptr;
  std::string k(key);
  {
    std::lock_guard lock(mu_);
    auto& slot = locks_[k];
    if (!slot) slot = std::make_unique<entry>();
    e = slot.get();
    ++e->refs;
  }
  {
    // mu_ is not held here: waiting on this key blocks no other key.
    std::unique_lock lock(e->mu);
    e->cv.wait(lock, [e] { return !e->held; });
    e->held = true;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [this, k = std::move(k), e, done] {
    if (done->exchange(true)) return;
    unlock(k, e);
  };
}

void Map::unlock(const std::string& key, entry* e) {
  {
    std::lock_guard lock(e->mu);
    e->held = false;
  }
  e->cv.notify_one();
  std::lock_guard lock(mu_);
  // The entry stays alive while refs > 0, so e is still valid here.
  if (--e->refs == 0) locks_.erase(key);
}

size_t Map::Len() const {
  std::lock_guard lock(mu_);
  return locks_.size();
}

}  // namespace tavmo::keylock
