// Jobs run on a bounded pool in the order they were queued per key: a job
// starts only once every earlier job that shares one of its keys has
// ended, while jobs of unrelated keys run side by side.
//
// The replication fan-out keeps each replica path's changes in order this
// way (a write's late copy can never land after the delete that followed
// it) with a fixed number of threads however many changes arrive. Jobs
// waiting for their turn count against the capacity like queued ones, and
// Go refuses a job instead of blocking when the capacity is reached. Since
// a job is placed in every queue of its keys at once, under one lock, the
// order between any two jobs is the same in all queues they share, so the
// oldest waiting job can always run. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/jobpool/jobpool.h"

namespace tavmo::jobpool {

class Ordered {
 public:
  Ordered(std::string name, size_t workers, size_t capacity);
  ~Ordered();
  Ordered(const Ordered&) = delete;
  Ordered& operator=(const Ordered&) = delete;

  // Queues fn behind every earlier job sharing one of keys (duplicates
  // count once; no key: no order); false when capacity jobs are pending.
  bool Go(std::vector<std::string> keys, std::function<void()> fn);
  // Jobs queued or running.
  size_t Pending() const;
  size_t Workers() const { return workers_; }
  // Blocks until nothing is pending.
  void Drain();

 private:
  struct Job {
    std::vector<std::string> keys;
    std::function<void()> fn;
    bool started = false;
  };
  using JobPtr = std::shared_ptr<Job>;
  bool headEverywhere(const JobPtr& j) const;
  // Hands j to the pool; false when the pool is closed.
  bool start(const JobPtr& j);
  // Takes j out of its lines; the new heads go to next.
  void unlink(const JobPtr& j, std::vector<JobPtr>* next);
  void finish(const JobPtr& j);

  size_t workers_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::unordered_map<std::string, std::deque<JobPtr>> lines_;
  size_t pending_ = 0;
  Pool pool_;  // last: its workers are joined before the lines go
};

}  // namespace tavmo::jobpool
