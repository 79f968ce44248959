// The persistent job queue: ops, the contract every back end keeps, and the
// shared sentinels.
//
// An Op is one typed job. Drivers (SQLite/MySQL, PostgreSQL, Redis) store
// ops and hand each ready op to exactly one claimer: Dequeue makes it
// running, Ack finishes it, Fail records a failed run (back to pending
// after 30 s, or failed for good), RecoverOrphans returns ops whose worker
// vanished. A dedup key is held from Enqueue until the op leaves pending.
// Drivers are safe for concurrent use once Init has returned.
//
// Several servers may share one queue. A driver given its server's id
// records it on every op it claims with a lease (Unix seconds of that
// server's clock) that Renew extends; recovery then takes only this
// server's own running ops and those whose lease ran out, never the live
// work of another server. Ops claimed without a server id carry no lease
// and are recovered by age alone.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/json/value.h"

namespace tavmo::queue {

inline const base::Sentinel kErrEmpty{"queue: empty"};
inline const base::Sentinel kErrNotFound{"queue: op not found"};
inline const base::Sentinel kErrDuplicate{"queue: duplicate op"};

inline constexpr std::string_view StatusPending = "pending";
inline constexpr std::string_view StatusRunning = "running";
inline constexpr std::string_view StatusDone = "done";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::string_view StatusCancelled = "cancelled";

// Last error of an op whose run was cut off and whose attempts are spent.
inline constexpr std::string_view InterruptedError =
    "interrupted: tavmo stopped while running it, and its attempts are spent";
// Delay of an op put back by Fail with retry.
inline constexpr base::Duration RetryDelay = base::seconds(30);
// How long a claim holds without renewal, and how often servers renew.
inline constexpr base::Duration LeaseTime = base::seconds(60);
inline constexpr base::Duration LeaseRenewEvery = base::seconds(15);

struct Op {
  std::string ID;
  std::string Type;
  tavmo::json::Value Payload;  // a JSON object; null is stored as {}
  std::string Status;
  int64_t Priority = 0;
  int64_t Attempts = 0;
  int64_t MaxAttempts = 0;
  std::string LastError;
  base::Time EnqueuedAt{};
  std::optional<base::Time> StartedAt;
  std::optional<base::Time> FinishedAt;
  std::optional<base::Time> NotBefore;
  std::string DedupKey;  // read by Enqueue only; never in JSON
};

void to_json(nlohmann::json& j, const Op& op);
void from_json(const nlohmann::json& j, Op& op);

struct Stats {
  int64_t Pending = 0;
  int64_t Running = 0;
  int64_t Failed = 0;
  int64_t Done24h = 0;
  int64_t Cancelled = 0;
};

void to_json(nlohmann::json& j, const Stats& s);

// One page of List: the ops and the count of every op the status selects.
struct Page {
  std::vector<Op> Ops;
  int64_t Total = 0;
};

// What RecoverOrphans handled; Err set when it stopped early.
struct Recovered {
  int64_t Count = 0;
  base::Status Err;
};

// Init settings: "db" (sql::DB), "dsn", "url", "key_prefix" (std::string),
// "client" (the Redis driver's client handle), "logger" (base::Logger),
// "server_id" (std::string: the claims' owner), "lease" (base::Duration,
// LeaseTime when absent or below one second).
using Config = std::map<std::string, std::any>;

// The value under key when it holds a T, else nullptr.
template <class T>
const T* ConfigValue(const Config& cfg, const std::string& key) {
  auto it = cfg.find(key);
  if (it == cfg.end()) return nullptr;
  return std::any_cast<T>(&it->second);
}

class Driver {
 public:
  virtual ~Driver() = default;

  // Marks a running op done; kErrNotFound when there is no such op or,
  // with a server id, when this server no longer holds its claim (its lease
  // ran out and the op was taken back). Fail refuses the same way.
  virtual base::Status Ack(const base::Context& ctx, const std::string& id) = 0;
  // Cancels a pending (also a delayed) op and releases its dedup key.
  virtual base::Status Cancel(const base::Context& ctx, const std::string& id) = 0;
  // Ends the driver's own background work and a client it made.
  virtual base::Status Close() = 0;
  // Claims one ready op of the types (empty: any type): highest priority
  // first, then oldest. kErrEmpty when nothing can be claimed now.
  virtual base::Result<Op> Dequeue(const base::Context& ctx, const std::vector<std::string>& types) = 0;
  // Stores a new pending op and returns its id; kErrDuplicate when a
  // pending op holds its dedup key.
  virtual base::Result<std::string> Enqueue(const base::Context& ctx, Op op) = 0;
  // Records a failed run: with retry back to pending 30 s later, else failed.
  virtual base::Status Fail(const base::Context& ctx, const std::string& id, std::string_view err, bool retry) = 0;
  virtual base::Result<Op> Get(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status Init(const base::Context& ctx, const Config& cfg) = 0;
  // A page of ops (all statuses when empty); limit outside 1..500 is 100,
  // a negative offset 0.
  virtual base::Result<Page> List(const base::Context& ctx, std::string_view status, int limit, int offset) = 0;
  virtual std::string Name() const = 0;
  // At start: returns to pending (or fails, attempts spent) the running
  // ops this server claimed, those whose lease ran out, and those claimed
  // without a server id at least grace ago.
  virtual Recovered RecoverOrphans(const base::Context& ctx, base::Duration grace) = 0;
  // While running: the same for other servers' ops whose lease ran out.
  virtual Recovered RecoverExpired(const base::Context& ctx) = 0;
  // Extends the lease of every running op this server claimed; nothing
  // without a server id.
  virtual base::Status Renew(const base::Context& ctx) = 0;
  // Puts a failed op back to pending; kErrNotFound when no failed op has
  // that id.
  virtual base::Status Retry(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<queue::Stats> Stats(const base::Context& ctx) = 0;
};

using Factory = std::function<std::unique_ptr<Driver>()>;
using Handler = std::function<base::Status(const base::Context& ctx, const Op& op)>;

// Enqueue's defaults, shared by every driver: refuses an empty type with
// "<prefix>: op.Type required", makes MaxAttempts 0 into 3, an empty status
// "pending", an empty id a new random one and a null payload {}.
base::Status ApplyEnqueueDefaults(Op& op, std::string_view prefix);
// The payload as JSON text; a failure is "<prefix>: marshal payload: ...".
base::Result<std::string> MarshalPayload(const Op& op, std::string_view prefix);
// 32 lower-case hex characters from 16 random bytes.
base::Result<std::string> NewID();
// List's bounds: limit outside 1..500 becomes 100, negative offset 0.
void ClampPage(int& limit, int& offset);
// Whether the op's attempts are spent (MaxAttempts > 0 and reached).
bool AttemptsSpent(int64_t attempts, int64_t max_attempts);

// The claim owner and lease length of Init's settings.
struct LeaseSettings {
  std::string ServerID;
  int64_t Seconds = std::chrono::duration_cast<std::chrono::seconds>(LeaseTime).count();
};
LeaseSettings ReadLeaseSettings(const Config& cfg);
// Now as Unix seconds, the clock of leases.
int64_t LeaseClock();

}  // namespace tavmo::queue
