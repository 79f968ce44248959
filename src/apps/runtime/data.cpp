#include "apps/runtime/data.h"
#include "catalogue/db/store.h"

#include <charconv>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/appclock/appclock.h"
#include "lib/json/json.h"

namespace tavmo::runtime {

namespace {

constexpr std::string_view kDataBusy = "busy";
constexpr std::string_view kDataTimeout = "timeout";
constexpr std::string_view kKeyRule = "a key is 1 to 512 printable ASCII characters (no space)";

int64_t ParseCounter(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

std::tuple<std::string, std::string, std::string> KeyOf(std::string_view app, std::string_view scope,
                                                        std::string_view key) {
  return {std::string(app), std::string(scope), std::string(key)};
}

base::Error BadInput() { return HostErr(kInvalid, "bad input"); }

// The guest's input: an object whose members have the types asked.
base::Result<nlohmann::json> Input(std::string_view input) {
  nlohmann::json in = nlohmann::json::parse(input, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return base::Fail(BadInput());
  return in;
}
base::Result<std::string> Text(const nlohmann::json& in, const char* key) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(BadInput());
  return it->get<std::string>();
}
base::Result<int64_t> Number(const nlohmann::json& in, const char* key) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return base::Fail(BadInput());
    return static_cast<int64_t>(u);
  }
  return base::Fail(BadInput());
}
base::Result<bool> Flag(const nlohmann::json& in, const char* key) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return false;
  if (!it->is_boolean()) return base::Fail(BadInput());
  return it->get<bool>();
}

appclock::Value Answer(nlohmann::json j) { return appclock::Value{std::move(j)}; }

}  // namespace

// ---- the counter buffer ------------------------------------------------------

CounterBuffer::~CounterBuffer() { Close(base::Background()); }

base::Result<int64_t> CounterBuffer::Add(const base::Context& ctx, const std::shared_ptr<appdata::Store>& store,
                                         std::string_view app, std::string_view scope, std::string_view key,
                                         int64_t by) {
  const Key k = KeyOf(app, scope, key);
  std::optional<int64_t> known;
  {
    std::lock_guard lock(mu_);
    if (auto it = base_.find(k); it != base_.end()) known = it->second;
  }
  if (!known) {
    auto got = TRY(store->Get(ctx, app, scope, key));
    if (got.Found && !got.E.Counter) return base::Fail(appdata::ErrCounterKey);
    known = got.Found ? ParseCounter(got.E.Value) : 0;
  }
  std::lock_guard lock(mu_);
  int64_t baseValue = base_.emplace(k, *known).first->second;
  int64_t& pending = pending_[k];
  int64_t sum = 0, answer = 0;
  if (__builtin_add_overflow(pending, by, &sum) || __builtin_add_overflow(baseValue, sum, &answer)) {
    if (pending == 0) pending_.erase(k);
    return base::Fail(appdata::ErrCounterRange);
  }
  pending = sum;
  if (!store_) store_ = store;
  if (!stop_) {
    stop_ = std::make_shared<bool>(false);
    flusher_ = std::thread([this, stop = stop_] { loop(stop); });
  }
  return answer;
}

std::string CounterBuffer::PendingValue(std::string_view app, std::string_view scope, std::string_view key,
                                        std::string_view stored) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(KeyOf(app, scope, key));
  if (it == pending_.end() || it->second == 0) return std::string(stored);
  int64_t v = 0;
  if (__builtin_add_overflow(ParseCounter(stored), it->second, &v)) return std::string(stored);
  return std::to_string(v);
}

int64_t CounterBuffer::PendingAdd(std::string_view app, std::string_view scope, std::string_view key,
                                  int64_t stored) {
  const Key k = KeyOf(app, scope, key);
  std::lock_guard lock(mu_);
  if (auto it = base_.find(k); it != base_.end()) it->second = stored;
  auto it = pending_.find(k);
  int64_t v = stored;
  if (it != pending_.end() && __builtin_add_overflow(stored, it->second, &v)) v = stored;
  return v;
}

void CounterBuffer::Forget(std::string_view app, std::string_view scope, std::string_view key) {
  const Key k = KeyOf(app, scope, key);
  std::lock_guard lock(mu_);
  pending_.erase(k);
  base_.erase(k);
}

void CounterBuffer::DropApp(std::string_view app) {
  std::lock_guard lock(mu_);
  for (auto* table : {&pending_, &base_}) {
    for (auto it = table->begin(); it != table->end();) {
      if (std::get<0>(it->first) == app) it = table->erase(it);
      else ++it;
    }
  }
}

void CounterBuffer::Flush(const base::Context& ctx) {
  std::map<Key, int64_t, std::less<>> batch;
  std::shared_ptr<appdata::Store> store;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
    store = store_;
  }
  if (!store) return;
  for (const auto& [k, sum] : batch) {
    if (sum == 0) continue;
    auto v = store->Incr(ctx, std::get<0>(k), std::get<1>(k), std::get<2>(k), sum);
    std::lock_guard lock(mu_);
    if (v) base_[k] = *v;
    else base_.erase(k);
  }
}

void CounterBuffer::loop(std::shared_ptr<bool> stop) {
  std::unique_lock lock(mu_);
  while (!*stop) {
    wake_.wait_for(lock, std::chrono::seconds(1), [&] { return *stop; });
    if (*stop) break;
    lock.unlock();
    Flush(base::Background());
    lock.lock();
  }
}

void CounterBuffer::Close(const base::Context& ctx) {
  Flush(ctx);
  std::thread flusher;
  {
    std::lock_guard lock(mu_);
    if (stop_) *stop_ = true;
    stop_.reset();
    flusher = std::move(flusher_);
  }
  wake_.notify_all();
  if (flusher.joinable()) {
    if (flusher.get_id() == std::this_thread::get_id()) flusher.detach();
    else flusher.join();
  }
}

// ---- scopes and failures -------------------------------------------------------

int64_t DataTenant(const base::Context& ctx, const Scope& scope, const DataServices& services) {
  if (scope.DataTenant) return *scope.DataTenant;
  if (!services.MultiTenant) return 0;
  auto key = [&](int64_t tenant) -> int64_t {
    if (tenant < 1) return 0;
    return services.TenantKey ? services.TenantKey(ctx, tenant) : tenant;
  };
  if (scope.Actor()) return key(scope.Actor()->ProviderID.value_or(0));
  if (scope.Page) return key(scope.Page->TenantID);
  return 0;
}

base::Error DataErr(const base::Error& err) {
  if (base::Is(err, appdata::ErrConditionFailed)) return HostErr(kDataBusy, "the condition does not hold");
  if (base::Is(err, appdata::ErrSizeLimit)) return HostErr(kTooLarge, "the app's data is at its size limit");
  if (base::Is(err, appdata::ErrCounterKey))
    return HostErr(kInvalid, "a counter key is written by data_incr only, and data_incr adds only to a counter");
  if (base::Is(err, appdata::ErrCounterRange)) return HostErr(kInvalid, "the counter would leave the 64-bit range");
  if (base::Is(err, appdata::ErrBadKey)) return HostErr(kInvalid, kKeyRule);
  if (base::Is(err, appdata::ErrBadValue)) return HostErr(kInvalid, "a value is valid UTF-8, at most 64 KiB");
  if (base::Is(err, appdata::ErrBadScope)) return HostErr(kInvalid, "scope is tenant or app");
  if (base::Is(err, base::kErrDeadlineExceeded) || base::Is(err, base::kErrCanceled))
    return HostErr(kDataTimeout, "the app's data did not answer in time");
  return HostErr(kUnavailable, "the app's data cannot be reached");
}

// ---- the host functions ---------------------------------------------------------

namespace {

using Services = std::shared_ptr<const DataServices>;

// The input, the store and the store's scope every data function starts with.
struct Begun {
  nlohmann::json in;
  std::string scope;
};
base::Result<Begun> Begin(const base::Context& ctx, const Scope& scope, const DataServices& s,
                          std::string_view input) {
  Begun b;
  b.in = TRY(Input(input));
  std::string named = TRY(Text(b.in, "scope"));
  if (!s.Store) return base::Fail(HostErr(kUnavailable, "this tavmo keeps no app data"));
  if (named.empty() || named == "tenant") b.scope = "t:" + std::to_string(DataTenant(ctx, scope, s));
  else if (named == "app") b.scope = "app";
  else return base::Fail(HostErr(kInvalid, "scope is tenant or app"));
  return b;
}

std::string ShownValue(const DataServices& s, std::string_view app, std::string_view scope, const appdata::Entry& e) {
  if (!e.Counter || !s.Counters) return e.Value;
  return s.Counters->PendingValue(app, scope, e.Key, e.Value);
}

JSONHandler dataGet(Services s) {
  return [s](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    Begun b = TRY(Begin(ctx, scope, *s, input));
    std::string key = TRY(Text(b.in, "key"));
    const std::string& app = scope.App().Name;
    auto got = s->Store->Get(ctx, app, b.scope, key);
    if (!got) return base::Fail(DataErr(got.error()));
    if (!got->Found) return Answer({{"value", ""}, {"rev", 0}, {"found", false}});
    return Answer({{"value", ShownValue(*s, app, b.scope, got->E)}, {"rev", got->E.Rev}, {"found", true}});
  };
}

JSONHandler dataPut(Services s) {
  return [s](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    Begun b = TRY(Begin(ctx, scope, *s, input));
    std::string key = TRY(Text(b.in, "key"));
    std::string value = TRY(Text(b.in, "value"));
    appdata::Cond cond;
    cond.IfAbsent = TRY(Flag(b.in, "if_absent"));
    cond.IfRev = TRY(Number(b.in, "if_rev"));
    auto rev = s->Store->Put(ctx, scope.App().Name, b.scope, key, value, cond);
    if (!rev) return base::Fail(DataErr(rev.error()));
    return Answer({{"rev", *rev}});
  };
}

JSONHandler dataDelete(Services s) {
  return [s](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    Begun b = TRY(Begin(ctx, scope, *s, input));
    std::string key = TRY(Text(b.in, "key"));
    int64_t rev = TRY(Number(b.in, "if_rev"));
    const std::string& app = scope.App().Name;
    auto deleted = s->Store->Delete(ctx, app, b.scope, key, rev);
    if (!deleted) return base::Fail(DataErr(deleted.error()));
    if (s->Counters) s->Counters->Forget(app, b.scope, key);
    return Answer({{"deleted", *deleted}});
  };
}

JSONHandler dataList(Services s) {
  return [s](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    Begun b = TRY(Begin(ctx, scope, *s, input));
    std::string prefix = TRY(Text(b.in, "prefix"));
    std::string after = TRY(Text(b.in, "after"));
    int64_t limit = TRY(Number(b.in, "limit"));
    const std::string& app = scope.App().Name;
    int page = limit >= 1 && limit <= appdata::kMaxPage ? static_cast<int>(limit) : 0;
    auto got = s->Store->List(ctx, app, b.scope, prefix, after, page);
    if (!got) return base::Fail(DataErr(got.error()));
    nlohmann::json items = nlohmann::json::array();
    for (const appdata::Entry& e : got->Entries) {
      items.push_back({{"key", e.Key}, {"value", ShownValue(*s, app, b.scope, e)}, {"rev", e.Rev}});
    }
    return Answer({{"items", std::move(items)}, {"next", got->Next}});
  };
}

JSONHandler dataIncr(Services s) {
  return [s](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    Begun b = TRY(Begin(ctx, scope, *s, input));
    std::string key = TRY(Text(b.in, "key"));
    int64_t by = TRY(Number(b.in, "by"));
    if (!appdata::CheckKey(key)) return base::Fail(HostErr(kInvalid, kKeyRule));
    const std::string& app = scope.App().Name;
    if (scope.Route && s->Counters) {
      auto v = s->Counters->Add(ctx, s->Store, app, b.scope, key, by);
      if (!v) return base::Fail(DataErr(v.error()));
      return Answer({{"value", *v}});
    }
    auto v = s->Store->Incr(ctx, app, b.scope, key, by);
    if (!v) return base::Fail(DataErr(v.error()));
    int64_t shown = s->Counters ? s->Counters->PendingAdd(app, b.scope, key, *v) : *v;
    return Answer({{"value", shown}});
  };
}

}  // namespace

std::map<std::string, JSONHandler> DataFunctions(std::shared_ptr<const DataServices> services) {
  return {
      {"data_get", dataGet(services)},       {"data_put", dataPut(services)},   {"data_delete", dataDelete(services)},
      {"data_list", dataList(services)},     {"data_incr", dataIncr(services)},
  };
}

}  // namespace tavmo::runtime
