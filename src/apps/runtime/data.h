// The apps' key-value data as guests reach it: the data_ host functions
// over the app data store, the tenant scope of a call's data, and the
// counter buffer that gathers the increments of route visits and writes
// them once a second.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "apps/runtime/hostfn.h"
#include "apps/runtime/scope.h"
#include "backends/appdata/appdata.h"
#include "base/context.h"
#include "base/error.h"

namespace tavmo::runtime {

// Increments gathered in memory per app, scope and key, written to the
// store by a flusher that runs while increments wait (every second) and at
// Close. Reads see the gathered sums. Safe for concurrent use; the lock is
// never held during a store operation.
class CounterBuffer {
 public:
  CounterBuffer() = default;
  ~CounterBuffer();
  CounterBuffer(const CounterBuffer&) = delete;
  CounterBuffer& operator=(const CounterBuffer&) = delete;

  // Adds by to the key's pending sum and answers the counter as it will
  // be once written: the last value known stored (read from the store the
  // first time) plus the pending sum. A key holding a plain record is the
  // counter refusal; a sum that would leave the 64-bit range, the range
  // refusal. Starts the flusher.
  base::Result<int64_t> Add(const base::Context& ctx, const std::shared_ptr<appdata::Store>& store,
                            std::string_view app, std::string_view scope, std::string_view key, int64_t by);
  // A stored counter's value (decimal) with the key's pending sum added.
  std::string PendingValue(std::string_view app, std::string_view scope, std::string_view key,
                           std::string_view stored) const;
  // After an increment written straight to the store: when a base is known
  // for the key it becomes stored; the answer is stored plus the pending sum.
  int64_t PendingAdd(std::string_view app, std::string_view scope, std::string_view key, int64_t stored);
  // Drops the key's pending sum and base (the key was deleted).
  void Forget(std::string_view app, std::string_view scope, std::string_view key);
  // Drops every pending sum and base of the app (its data was erased).
  void DropApp(std::string_view app);
  // Writes the pending sums. A failed write forgets the key's base and
  // drops that sum.
  void Flush(const base::Context& ctx);
  // Flushes and stops the flusher; a later Add starts a new one.
  void Close(const base::Context& ctx);

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  void loop(std::shared_ptr<bool> stop);

  mutable std::mutex mu_;
  std::map<Key, int64_t, std::less<>> pending_;
  std::map<Key, int64_t, std::less<>> base_;
  std::shared_ptr<appdata::Store> store_;
  std::thread flusher_;
  std::shared_ptr<bool> stop_;
  std::condition_variable wake_;
};

// What the data functions reach of the registry.
struct DataServices {
  // The store; none: "this tavmo keeps no app data".
  std::shared_ptr<appdata::Store> Store;
  std::shared_ptr<CounterBuffer> Counters;
  bool MultiTenant = false;
  // The data key of a tenant (0 for the platform's own); none: the id.
  std::function<int64_t(const base::Context& ctx, int64_t tenant_id)> TenantKey;
};

// The tenant key a call's "tenant" scope names: the scope's fixed tenant,
// else 0 on a single-tenant install, else the key of the actor's tenant,
// else of the tenant of the call's public page, else 0.
int64_t DataTenant(const base::Context& ctx, const Scope& scope, const DataServices& services);

// A store failure as the guest is told of it.
base::Error DataErr(const base::Error& err);

// data_get, data_put, data_delete, data_list and data_incr by name.
std::map<std::string, JSONHandler> DataFunctions(std::shared_ptr<const DataServices> services);

}  // namespace tavmo::runtime
