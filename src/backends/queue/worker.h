// The worker pool: a fixed number of threads that claim ops of the types a
// handler is registered for, run the handler and acknowledge or fail the op.
//
// Several pools may share one driver: each asks only for its own types, and
// a pool with no handler for a type never claims ops of that type. Stop
// cancels running handlers (which see their context end) and waits until
// every worker has recorded its op's result and returned; an op cut off by
// the stop goes back to pending rather than counting as a failed run.
// Register, Types and Workers are safe from any thread at any time.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "backends/queue/driver.h"

namespace tavmo::queue {

class Pool;
using PoolOption = std::function<void(Pool&)>;

class Pool {
 public:
  // workers below 1 become 1; poll 500 ms, backoff up to 30 s, the
  // process's default logger, then the options in order.
  Pool(std::shared_ptr<Driver> drv, int workers, std::initializer_list<PoolOption> options = {});
  ~Pool();  // stops
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An empty type or absent handler is ignored; a second one replaces the
  // first. Allowed before and after Start.
  void Register(std::string type, Handler handler);
  int Workers() const { return workers_; }
  // The registered op types, in no fixed order.
  std::vector<std::string> Types() const;

  // A call that sends the idle workers to claim again at once instead of
  // after their poll interval (for ops this process has just queued); safe
  // from any thread, also after the pool is gone.
  std::function<void()> Waker() const;

  // Starts the workers, which run until ctx ends or Stop is called.
  void Start(const base::Context& ctx);
  // Stops the workers and waits for them; safe to call more than once.
  void Stop();

  // internal (options)
  void setPollInterval(base::Duration d) { pollInterval_ = d; }
  void setMaxBackoff(base::Duration d) { maxBackoff_ = d; }
  void setLogger(base::Logger l) { logger_ = std::move(l); }

 private:
  void loop(const base::Context& ctx, int worker);
  // Waits d unless ctx ends, the pool stops or a waker rings (also one
  // that rang since the count seen); false when ctx ended or the pool
  // stopped.
  bool sleepCtx(const base::Context& ctx, base::Duration d) const;
  bool sleepCtx(const base::Context& ctx, base::Duration d, uint64_t seen) const;
  struct Bell {
    std::mutex mu;
    uint64_t rings = 0;
    std::vector<base::CancelFunc*> sleepers;
  };
  bool stopped() const { return stop_.Done(); }

  std::shared_ptr<Driver> drv_;
  std::unordered_map<std::string, Handler> handlers_;
  int workers_;
  base::Duration pollInterval_;
  base::Duration maxBackoff_;
  base::Context stop_;
  base::CancelFunc stopFn_;
  base::TaskGroup wg_;
  std::mutex stopMu_;  // serialises Stop's wait
  mutable std::shared_mutex mu_;
  base::Logger logger_;
  std::shared_ptr<Bell> bell_ = std::make_shared<Bell>();
};

PoolOption WithPollInterval(base::Duration d);
// The longest wait between failing Dequeue calls (30 s by default).
PoolOption WithMaxBackoff(base::Duration d);
PoolOption WithLogger(base::Logger logger);

// The wait after a failed Dequeue that waited cur: doubled, at most max.
base::Duration NextBackoff(base::Duration cur, base::Duration max);

// Until ctx ends, every period: renews this server's claims, then returns
// the ops of servers whose lease ran out (logged with their count). A
// failed renewal is logged and tried again at the next period.
void RunLeases(const base::Context& ctx, Driver& drv, const base::Logger& log,
               base::Duration every = LeaseRenewEvery);

}  // namespace tavmo::queue
