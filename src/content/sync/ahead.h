// Listing folders a step ahead of the walk: while one folder's listing is
// judged against the catalogue, the next folders the walk will reach are
// listed on threads of their own. Internal to the sync package.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "backends/storage/storage.h"

namespace tavmo::sync {

class listAhead {
 public:
  // Lists with ctx on threads of its own, at most depth folders ahead and
  // while the listings it holds have fewer than max_objects objects.
  listAhead(const base::Context& ctx, storage::DriverPtr driver, int64_t storage_id, size_t depth, size_t threads,
            size_t max_objects);
  ~listAhead();
  listAhead(const listAhead&) = delete;
  listAhead& operator=(const listAhead&) = delete;

  // Folders the walk asks for next, in the order it will ask for them,
  // before every folder expected earlier (the walk goes depth first).
  void expect(const std::vector<std::string>& folders);
  // The listing of folder: the one made ahead when it is the folder asked
  // for, it listed cleanly and no change on the storage finished since it
  // began; a live listing otherwise. Folders expected before it and never
  // asked for are dropped.
  base::Result<std::vector<storage::Object>> list(const base::Context& c, std::string_view folder);
  // Ends the threads once their listings in progress return; lists live
  // after.
  void stop();

  // Listings handed out from ahead, for tests.
  int64_t served() const;

 private:
  struct slot {
    std::string folder;
    bool started = false;
    bool done = false;
    uint64_t moves = 0;  // the storage's change count before listing
    base::Result<std::vector<storage::Object>> got{std::vector<storage::Object>{}};
  };
  void loop();

  base::Context ctx_;
  storage::DriverPtr driver_;
  int64_t storage_;
  size_t depth_;
  size_t maxObjects_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<slot>> queue_;
  bool stopping_ = false;
  int64_t served_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace tavmo::sync
