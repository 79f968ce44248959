// The job queue in a Redis server, so several server instances can share
// one queue without a shared SQL database.
//
// Each op is a hash under "<prefix>:data:<id>". Every op type has its own
// ready set ("<prefix>:pending:<type>", scored by priority then enqueue
// order) and doorbell list ("<prefix>:signal:<type>"), so a type with a
// long backlog never hides another type's ops from a claim; ":types" lists
// the types seen. Delayed ops wait in ":scheduled" until the promoter (one
// task per driver, every second) makes them ready. Running, done, failed
// and cancelled ops are lists. Enqueue and claim are server-side scripts;
// other multi-key changes are MULTI/EXEC. A dedup key is held from enqueue
// until the op is claimed or cancelled, without expiry. Safe for
// concurrent use once Init has returned.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "lib/redis/redis.h"
#include "backends/queue/driver.h"

namespace tavmo::queue::redis {

class Driver final : public queue::Driver {
 public:
  Driver() = default;
  ~Driver() override { (void)Close(); }

  base::Status Ack(const base::Context& ctx, const std::string& id) override;
  base::Status Cancel(const base::Context& ctx, const std::string& id) override;
  base::Status Close() override;
  base::Result<Op> Dequeue(const base::Context& ctx, const std::vector<std::string>& types) override;
  base::Result<std::string> Enqueue(const base::Context& ctx, Op op) override;
  base::Status Fail(const base::Context& ctx, const std::string& id, std::string_view err, bool retry) override;
  base::Result<Op> Get(const base::Context& ctx, const std::string& id) override;
  base::Status Init(const base::Context& ctx, const Config& cfg) override;
  base::Result<Page> List(const base::Context& ctx, std::string_view status, int limit, int offset) override;
  std::string Name() const override { return "redis"; }
  Recovered RecoverOrphans(const base::Context& ctx, base::Duration grace) override;
  Recovered RecoverExpired(const base::Context& ctx) override;
  base::Status Renew(const base::Context& ctx) override;
  base::Status Retry(const base::Context& ctx, const std::string& id) override;
  base::Result<queue::Stats> Stats(const base::Context& ctx) override;

  // One promoter sweep (exposed for tests).
  base::Status PromoteOnce(const base::Context& ctx);

 private:
  std::string key(std::string_view suffix) const { return keyPrefix_ + std::string(suffix); }
  std::string readyKey(std::string_view type) const { return keyPrefix_ + ":pending:" + std::string(type); }
  std::string signalKey(std::string_view type) const { return keyPrefix_ + ":signal:" + std::string(type); }
  std::string dataKey(std::string_view id) const { return keyPrefix_ + ":data:" + std::string(id); }
  // Commands that make an op of the type ready and ring its doorbell.
  std::vector<::tavmo::redis::Args> readyCmds(const std::string& id, const std::string& type, int64_t score) const;
  base::Result<std::vector<std::string>> knownTypes(const base::Context& ctx) const;
  base::Result<std::optional<std::string>> claim(const base::Context& ctx, const std::vector<std::string>& types);
  base::Status waitForSignal(const base::Context& ctx, const std::vector<std::string>& types);
  base::Result<Op> fetchOp(const base::Context& ctx, const std::string& id);
  base::Result<std::vector<Op>> fetchOps(const base::Context& ctx, const std::vector<std::string>& ids);
  base::Result<std::vector<std::string>> readyInClaimOrder(const base::Context& ctx, int64_t end, int64_t& total);
  base::Status migrateLegacyPendingList(const base::Context& ctx);
  void runPromoter(const base::Context& ctx);
  // Whether the op exists and, with a server id, runs under this server's
  // claim: only then may this server finish it.
  bool held(const base::Context& ctx, const std::string& id);
  // The claim of a running op as recovery weighs it.
  struct Claim {
    std::optional<base::Time> StartedAt;
    std::string ClaimedBy;
    int64_t LeaseUntil = 0;
  };
  // Puts the running ops the test selects back to ready (or fails the
  // spent ones), released from their claim.
  Recovered recover(const base::Context& ctx, const std::function<bool(const Claim&)>& take);

  ::tavmo::redis::Client client_;
  std::string keyPrefix_ = "tavmo:queue";
  LeaseSettings lease_;
  bool ownedClient_ = false;
  base::Logger logger_;
  base::Context promoterCtx_;
  base::CancelFunc promoterCancel_;
  base::TaskGroup promoter_;
  std::once_flag promoterOnce_;
  bool started_ = false;
};

void Register();

// Ready-set score: priority clamped to -2048..2048, negated, times 2^41,
// plus the enqueue sequence number.
int64_t PendingScore(int64_t priority, int64_t seq);

}  // namespace tavmo::queue::redis
