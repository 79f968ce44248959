// The plug-in storage driver: a storage plug-in used wherever the server
// uses a storage driver. Each driver value serves one storage: it keeps
// the storage's configuration and makes, on first use, one instance inside
// the plug-in for it, through the client the plug-in's handle supplies at
// that moment (so a restarted plug-in is picked up without a new driver).
// Each call takes a slot of the plug-in's call limiter and is counted and
// timed. Operations the plug-in did not declare are emulated where the
// storage layer needs them (copy, move, ranged reads) or left out of the
// driver (set-mtime, watch, presign, multipart): the driver is one of
// twenty shapes, so the storage layer's As<Interface> finds exactly what
// the plug-in may serve.
//
// Drivers are safe for concurrent use after Init, as the storage contract
// asks; the limiter is shared by every storage of one plug-in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "backends/storage/storage.h"
#include "backends/storageplugin/client.h"
#include "backends/storageplugin/protocol.h"
#include "base/context.h"
#include "base/error.h"

namespace tavmo::storageplugin {

// The plug-in as its drivers see it: its current protocol client (an
// error while it is not running) and its registered driver name.
class Handle {
 public:
  virtual ~Handle() = default;
  virtual base::Result<std::shared_ptr<storageplugin::Client>> Client() const = 0;
  virtual std::string DriverName() const = 0;
};

class limiter;

// A handle that also gives the plug-in's call limiter and metric label
// (the manager's entry offers both; a fixed handle does not).
class limitedHandle {
 public:
  virtual ~limitedHandle() = default;
  virtual std::shared_ptr<limiter> limits() const = 0;
  virtual std::string metricName() const = 0;
};

// A handle over one client that is never replaced: a conformance run
// over a self-test instance. Its driver name is "plugin:" and the
// describe name.
class fixedHandle final : public Handle {
 public:
  fixedHandle(std::shared_ptr<storageplugin::Client> c, std::string name) : c_(std::move(c)), name_(std::move(name)) {}
  base::Result<std::shared_ptr<storageplugin::Client>> Client() const override { return c_; }
  std::string DriverName() const override { return "plugin:" + name_; }

 private:
  std::shared_ptr<storageplugin::Client> c_;
  std::string name_;
};

// A plug-in's call limiter figures, as its status shows them.
struct Stats {
  int64_t InFlight = 0;
  int64_t Waited = 0;
  int64_t Rejected = 0;
  int MaxInFlight = 0;
};
void to_json(nlohmann::ordered_json& j, const Stats& s);

// A call refused after waiting 5 seconds for a slot.
inline const base::Sentinel kErrAtLimit{"plugin is at its concurrency limit"};

// The slots of one plug-in's calls in flight: a counting semaphore with a
// bounded wait, and its counters. Safe from any thread.
class limiter {
 public:
  // capacity not positive: 10.
  limiter(int64_t capacity, std::string name);

  // A held slot; gives it back when it goes.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(limiter* l) : l_(l) {}
    Slot(Slot&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      std::swap(l_, o.l_);
      return *this;
    }
    ~Slot() {
      if (l_ != nullptr) l_->release();
    }

   private:
    limiter* l_ = nullptr;
  };

  // A slot at once, or within the wait (5 seconds unless set otherwise);
  // refused: "<name>: plugin is at its concurrency limit (N operations
  // already in flight)", or the context's error when it ended first.
  base::Result<Slot> acquire(const base::Context& ctx);
  void release();
  Stats stats() const;
  // For tests: the longest wait for a slot.
  void setWait(base::Duration d) { wait_ = d; }

 private:
  const int64_t cap_;
  const std::string name_;
  base::Duration wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
  std::atomic<int64_t> inFlight_{0}, waited_{0}, rejected_{0};
};

// Where a driver's calls are counted: the tavmo_plugin_ops_total,
// tavmo_plugin_op_duration_seconds and tavmo_plugin_in_flight series of
// one plug-in. Implementations must be thread-safe.
class OpMetrics {
 public:
  virtual ~OpMetrics() = default;
  // outcome "ok", "error" or "busy".
  virtual void Count(std::string_view plugin, std::string_view op, std::string_view outcome) = 0;
  virtual void Observe(std::string_view plugin, std::string_view op, double seconds) = 0;
  virtual void AddInFlight(std::string_view plugin, int delta) = 0;
};

// A storage driver of the shape that fits the declared flags, over the
// handle; its limiter and metric label come from the handle once, here,
// when it offers them, and are counted in metrics when given. The driver
// has no configuration until Init.
storage::DriverPtr NewDriver(std::shared_ptr<Handle> h, const Capabilities& caps,
                             std::shared_ptr<OpMetrics> metrics = nullptr);
// The same driver over a fixed client and an instance that exists (a
// self-test instance): its configuration is an empty object; no limiter,
// no metrics.
storage::DriverPtr newBoundDriver(std::shared_ptr<Handle> h, const Capabilities& caps,
                                  std::shared_ptr<storageplugin::Client> c, std::string instance);

}  // namespace tavmo::storageplugin
