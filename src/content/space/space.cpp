#include "content/space/space.h"

#include <algorithm>
#include <future>
#include <set>

#include "base/log.h"
#include "signin/auth/user.h"

namespace tavmo::space {

Figures Figures::OrStandIn() const {
  if (Known) return *this;
  return {kStandInBytes, 0, kStandInBytes, false};
}

Figures::BlockCounts Figures::Blocks(uint64_t size) const {
  BlockCounts b;
  if (size == 0) return b;
  b.Total = Total / size;
  uint64_t byUse = Used < Total ? (Total - Used) / size : 0;
  b.Free = std::max(byUse, Free / size);
  b.Avail = Free / size;
  return b;
}

Service::Service(DriverResolver resolve, std::shared_ptr<quota::Service> quota, std::function<base::Time()> now,
                 base::Duration timeout)
    : resolve_(std::move(resolve)), quota_(std::move(quota)), now_(std::move(now)), timeout_(timeout) {
  if (!now_) now_ = base::Now;
}

Service::entry Service::raw(const base::Context& ctx, const model::Storage& st, std::string_view path) {
  base::Time now = now_();
  auto key = std::make_pair(st.ID, std::string(path));
  {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && now - it->second.at < kCacheTTL) return it->second;
  }
  entry e;
  e.at = now;
  if (!resolve_) return e;
  base::Status failed = base::Ok();
  if (auto drv = resolve_(st.ID); !drv) {
    failed = base::Fail(drv.error());
  } else if (*drv) {
    auto [tctx, cancel] = base::WithTimeout(ctx, timeout_);
    if (auto sp = storage::SpaceOf(tctx, **drv, path)) {
      e.space = *sp;
      e.known = sp->Total != 0;
    } else {
      failed = base::Fail(sp.error());
    }
    cancel();
  }
  // The caller gave up: what was measured says nothing about the storage.
  if (ctx.Done()) return entry{.space = {}, .known = false, .at = now};
  if (!failed && !base::Is(failed.error(), storage::ErrUnsupported)) {
    base::DefaultLogger().Debug("space: storage did not say how much room it has",
                                {{"storage", st.Name}, {"err", failed.error()}});
  }
  std::lock_guard lk(mu_);
  if (cache_.size() >= kCacheLimit) cache_.clear();
  cache_[key] = e;
  return e;
}

Figures Service::narrow(const base::Context& ctx, Figures f) const {
  const model::User* u = auth::UserFrom(ctx);
  if (u == nullptr || u->ID <= 0 || !quota_) return f;
  auto snap = quota_->Get(ctx, u->ID);
  if (!snap || snap->QuotaBytes <= 0) return f;
  uint64_t limit = static_cast<uint64_t>(snap->QuotaBytes);
  uint64_t used = static_cast<uint64_t>(std::max<int64_t>(snap->UsedBytes, 0));
  Figures out;
  out.Known = true;
  out.Total = f.Known ? std::min(limit, f.Total) : limit;
  out.Used = std::min(used, out.Total);
  uint64_t left = used < limit ? limit - used : 0;
  out.Free = f.Known ? std::min(left, f.Free) : left;
  return out;
}

Figures Service::Storage(const base::Context& ctx, const model::Storage& st, std::string_view path) {
  entry e = raw(ctx, st, path);
  Figures f;
  if (e.known) f = {e.space.Total, e.space.Used, e.space.Free, true};
  return narrow(ctx, f);
}

Figures Service::Root(const base::Context& ctx, const std::vector<model::Storage>& storages) {
  // Storages are asked in parallel: a slow one costs its time-out once.
  std::vector<std::future<entry>> asks;
  asks.reserve(storages.size());
  for (const model::Storage& st : storages) {
    asks.push_back(std::async(std::launch::async, [this, ctx, &st] { return raw(ctx, st, ""); }));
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
