// A bounded pool of worker threads for small background jobs (thumbnail
// requests, event deliveries).
//
// Callers never wait for a job: TryGo queues it or answers false when the
// queue is full, so a burst of writes cannot start an unbounded number of
// threads or tasks. A job that throws is caught and logged. Safe for
// concurrent use; Close (also run by the destructor) refuses new jobs,
// lets the workers finish what is queued and joins them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavmo::jobpool {

class Pool {
 public:
  Pool(std::string name, size_t workers, size_t capacity);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues fn; false when the queue is full or the pool is closed.
  bool TryGo(std::function<void()> fn);
  // Blocks until every job queued so far has run.
  void Drain();
  void Close();
  size_t Queued() const;

 private:
  void work();

  std::string name_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  size_t busy_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// What a caught throw says: its what() text, or "unknown exception".
std::string PanicText(std::exception_ptr p);

}  // namespace tavmo::jobpool
