// The initial copy's files side by side. The walk's own thread hands in
// each file in the walk's order; a few workers copy them at once; their
// results are settled (counted, the cursor moved) on the walk's thread and
// in the walk's order only, so what a slice saves always describes a
// prefix of the walk: a copy cut short resumes after the last settled file,
// and a file finished beyond it is found present then, not copied again.
//
// At most `ahead` files are handed in and not settled yet; each runs on the
// next free worker, so no more than `workers` are in flight. A file handed
// in alone runs with no other in flight. Once a
// settlement answers an error nothing more is settled and no further file
// starts; the files in flight end on their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/storage/storage.h"
#include "base/error.h"

namespace tavmo::replica {

// What became of one file: left out by the rules, already on the replica,
// copied, gone from the primary before its turn, failed, or not run
// because the slice ended.
enum class Outcome { Excluded, Present, Copied, Gone, Failed, Cancelled };

struct FileResult {
  std::string Path;
  int64_t Size = 0;
  Outcome Out = Outcome::Cancelled;
  // Failed: the failure code and error.
  std::string Code;
  std::optional<base::Error> Err;
};

class CopyWindow {
 public:
  // Runs on a worker.
  using Work = std::function<FileResult(const std::string& path, const storage::Object& obj)>;
  // Runs on the thread that hands the files in, in the walk's order.
  using Settle = std::function<base::Status(const FileResult&)>;

  CopyWindow(size_t workers, size_t ahead, Work work, Settle settle);
  // Waits for the files in flight.
  ~CopyWindow();
  CopyWindow(const CopyWindow&) = delete;
  CopyWindow& operator=(const CopyWindow&) = delete;

  // Hands in the next file, waiting (and settling what has ended) until it
  // may run. With alone it runs with no other file in flight and is
  // settled before Add returns. The first error a settlement answered.
  base::Status Add(std::string path, storage::Object obj, bool alone = false);
  // A file whose result is known without work, settled in its turn.
  base::Status AddDone(FileResult result);
  // Waits for every file handed in and settles them; the first error a
  // settlement answered.
  base::Status Finish();

 private:
  struct Slot {
    std::string path;
    storage::Object obj;
    bool done = false;
    FileResult result;
  };
  void run();
  // Settles the ended files at the head; lk is released while a
  // settlement runs.
  base::Status settleReady(std::unique_lock<std::mutex>& lk);
  base::Status stoppedStatus() const;
  base::Status push(std::shared_ptr<Slot> slot, bool alone);

  const size_t workers_;
  const size_t ahead_;
  Work work_;
  Settle settle_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::condition_variable take_;
  // Handed in and not settled, in the walk's order.
  std::deque<std::shared_ptr<Slot>> order_;
  // Not taken by a worker yet.
  std::deque<std::shared_ptr<Slot>> todo_;
  size_t running_ = 0;
  bool closing_ = false;
  std::optional<base::Error> stopped_;
  std::vector<std::thread> threads_;
};

}  // namespace tavmo::replica
