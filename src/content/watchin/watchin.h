// The server side of watch-agent reports: a registry of the agents seen
// per watch key (Agents) and a per-storage inbox (Inbox) that batches the
// reported folders and hands each batch to the sync worker's external
// change entry points once the reports have quietened down.
//
// Both keep their state in memory only and are safe for concurrent use;
// each storage's batch is drained by at most one task at a time, and the
// lock is never held while a batch is handed over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "content/watchproto/watchproto.h"

namespace tavmo::watchin {

// What the server remembers of the agent of one watch key.
struct AgentStatus {
  watchproto::Agent Agent;
  base::Time SeenAt;
  uint64_t Seq = 0;
  int64_t Reports = 0;
  int64_t Folders = 0;
  int64_t Resyncs = 0;
  std::optional<base::Time> LastResyncAt;
};
void to_json(nlohmann::json& j, const AgentStatus& v);

class Agents {
 public:
  // The clock; the system's when empty.
  std::function<base::Time()> Clock;

  // Records a report of the key; true when it repeats the last one (same
  // agent, same non-zero sequence number).
  bool Note(int64_t keyID, const watchproto::Report& r);
  std::optional<AgentStatus> Get(int64_t keyID) const;
  void Forget(int64_t keyID);

 private:
  mutable std::mutex mu_;
  std::map<int64_t, AgentStatus> byKey_;
};

// The outcome of one hand-over: the folders that could not be handled now
// (a run holds the storage) and the failure, when there was one.
struct Handled {
  std::vector<std::string> LeftOver;
  std::optional<base::Error> Err;
};

// The sync worker's entry points for changes reported from outside.
class Rescanner {
 public:
  virtual ~Rescanner() = default;
  // Folders whose direct content changed.
  virtual Handled ExternalChanges(const base::Context& ctx, int64_t storageID,
                                  const std::vector<std::string>& folders) = 0;
  // Subtrees whose whole content must be looked at again.
  virtual Handled ExternalResync(const base::Context& ctx, int64_t storageID,
                                 const std::vector<std::string>& subtrees) = 0;
};

class Inbox {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit Inbox(std::shared_ptr<Rescanner> r);
  // Waits for the drain tasks, which end at their next wake-up.
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Set before the first Add.
  base::Duration Quiet = base::seconds(2);     // a batch waits this long after the last report
  base::Duration MaxWait = base::seconds(15);  // but never longer after its first
  base::Duration RetryAfter = base::seconds(5);
  int MaxPending = 4096;  // more pending entries collapse into one full resync
  // Whether a hand-over's failure means the storage has no sync loop.
  std::function<bool(const base::Error&)> Gone;
  std::function<SteadyTime()> Clock;

  void Add(int64_t storageID, const std::vector<std::string>& changed, const std::vector<std::string>& resync);
  // Entries waiting in the storage's batch.
  int Pending(int64_t storageID) const;

 private:
  struct box {
    std::set<std::string> changed, resync;
    SteadyTime first{}, last{}, notBefore{};
    bool draining = false;
  };
  SteadyTime now() const;
  void collapse(box& b) const;
  base::Duration due(const box& b, SteadyTime t) const;
  void drain(int64_t storageID);
  // Hands the batch over; false when the storage is gone.
  bool pass(int64_t storageID, const std::vector<std::string>& changed, const std::vector<std::string>& resync,
            std::vector<std::string>& leftChanged, std::vector<std::string>& leftResync);

  std::shared_ptr<Rescanner> r_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<int64_t, box> boxes_;
  std::map<int64_t, std::thread> tasks_;  // the last drain task of each storage
};

}  // namespace tavmo::watchin
