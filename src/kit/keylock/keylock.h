// Per-key locks: one mutex per text key, made on first use and dropped when
// nobody holds or awaits it.
//
// Map serialises work on one name (an app being installed) without a lock
// per possible name and without one global lock. Waiting on one key never
// blocks other keys. A Map is safe for use from many threads; an empty Map
// is ready to use. The release returned by Lock unlocks once (later calls
// do nothing) and may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavmo::keylock {

// Unlocks the key it came from; acts once.
using Release = std::function<void()>;

class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // Blocks until the key's lock is held.
  Release Lock(std::string_view key);
  // Keys held or awaited now.
  size_t Len() const;

 private:
  struct entry {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    int refs = 0;  // tasks holding or waiting; in locks_ exactly while above 0
  };
  void unlock(const std::string& key, entry* e);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<entry>> locks_;
};

}  // namespace tavmo::keylock
