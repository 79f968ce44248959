#include "content/space/space.h"

#include <algorithm>
#include <future>
#include <set>

#include "signin/auth/user.h"

namespace tavmo::space {

Service::Service(DriverResolver resolve, std::shared_ptr<quota::Service> quota, std::function<base::Time()> now,
                 base::Duration timeout)
    : resolve_(std::move(resolve)), quota_(std::move(quota)), now_(std::move(now)), timeout_(timeout) {
  if (!now_) now_ = base::Now;
}

Service::entry Service::raw(const base::Context& ctx, int64_t storage_id, std::string_view path) {
  base::Time now = now_();
  auto key = std::make_pair(storage_id, std::string(path));
  {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && now - it->second.at < kCacheTTL) return it->second;
  }
  entry e;
  e.at = now;
  if (resolve_) {
    if (auto drv = resolve_(storage_id); drv && *drv) {
      auto [tctx, cancel] = base::WithTimeout(ctx, timeout_);
      if (auto sp = storage::SpaceOf(tctx, **drv, path)) {
        e.space = *sp;
        e.known = true;
      }
      cancel();
    }
  }
  std::lock_guard lk(mu_);
  if (cache_.size() >= kCacheLimit) cache_.clear();
  cache_[key] = e;
  return e;
}

Figures Service::narrow(const base::Context& ctx, Figures f) const {
  const model::User* u = auth::UserFrom(ctx);
  if (u == nullptr || !quota_) return f;
  auto snap = quota_->Get(ctx, u->ID);
  if (!snap || snap->QuotaBytes <= 0) return f;
  uint64_t limit = static_cast<uint64_t>(snap->QuotaBytes);
  uint64_t used = static_cast<uint64_t>(std::max<int64_t>(snap->UsedBytes, 0));
  Figures out;
  out.Known = true;
  out.Total = f.Known ? std::min(limit, f.Total) : limit;
  out.Used = std::min(used, limit);
  uint64_t left = limit - out.Used;
  out.Free = f.Known ? std::min(left, f.Free) : left;
  return out;
}

Figures Service::Storage(const base::Context& ctx, const model::Storage& st, std::string_view path) {
  entry e = raw(ctx, st.ID, path);
  Figures f;
  if (e.known) f = {e.space.Total, e.space.Used, e.space.Free, true};
  return narrow(ctx, f);
}

Figures Service::Root(const base::Context& ctx, const std::vector<model::Storage>& storages) {
  // Storages are asked in parallel: a slow one costs its time-out once.
  std::vector<std::future<entry>> asks;
  asks.reserve(storages.size());
  for (const model::Storage& st : storages) {
    asks.push_back(std::async(std::launch::async, [this, ctx, id = st.ID] { return raw(ctx, id, ""); }));
  }
  Figures sum;
  std::set<std::string> volumes;
  for (auto& a : asks) {
    entry e = a.get();
    if (!e.known) continue;
    if (!e.space.Volume.empty() && !volumes.insert(e.space.Volume).second) continue;
    sum.Total += e.space.Total;
    sum.Used += e.space.Used;
    sum.Free += e.space.Free;
    sum.Known = true;
  }
  return narrow(ctx, sum);
}

}  // namespace tavmo::space
