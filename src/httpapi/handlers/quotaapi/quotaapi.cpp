#include "httpapi/handlers/quotaapi/quotaapi.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/account_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "lib/http/request.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "kit/tenant/tenant.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::quotaapi {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kQuotaBodyLimit = 64 * 1024;

void quotaError(http::ResponseWriter& w, int status, std::string_view text) {
  kit::WriteJSON(w, status, ojson{{"error", std::string(text)}});
}

// 404 for an account that does not exist, 500 for anything else.
void quotaFailed(http::ResponseWriter& w, const base::Error& err) {
  quotaError(w, base::Is(err, quota::kErrUserNotFound) ? 404 : 500, err.message());
}

ojson snapshotJSON(const quota::Snapshot& s) {
  ojson j{{"used_bytes", s.UsedBytes}, {"quota_bytes", s.QuotaBytes}};
  // A whole percentage reads as a whole number.
  if (std::floor(s.PercentUsed) == s.PercentUsed && std::abs(s.PercentUsed) < 1e15) {
    j["percent_used"] = static_cast<int64_t>(s.PercentUsed);
  } else {
    j["percent_used"] = s.PercentUsed;
  }
  j["unlimited"] = s.Unlimited;
  return j;
}

std::optional<int64_t> wholeID(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1) return std::nullopt;
  return v;
}

}  // namespace

nlohmann::ordered_json storageUsageJSON(const StorageUsageRow& row) {
  ojson j{{"name", row.name}, {"used_bytes", row.used_bytes}, {"file_count", row.file_count}};
  if (row.coverage) j["coverage"] = *row.coverage;
  return j;
}

std::optional<int64_t> quotaUserID(const http::Request& r) {
  std::string v = r.PathValue("user_id");
  if (v.empty()) v = r.PathValue("id");
  return wholeID(v);
}

void Quota::snapshot(http::ResponseWriter& w, const base::Context& ctx, int64_t account) const {
  if (!Quotas) {
    quotaError(w, 500, "quota: no quota service");
    return;
  }
  auto snap = Quotas->Get(ctx, account);
  if (!snap) {
    quotaFailed(w, snap.error());
    return;
  }
  kit::WriteJSON(w, 200, snapshotJSON(*snap));
}

void Quota::Me(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr) {
    quotaError(w, 401, "unauthenticated");
    return;
  }
  // Only the caller's own figure: the id comes from the session, never
  // from the request.
  snapshot(w, r.Context(), u->ID);
}

void Quota::AdminGet(http::ResponseWriter& w, http::Request& r) const {
  auto id = quotaUserID(r);
  if (!id) {
    quotaError(w, 400, "bad id");
    return;
  }
  if (!kit::OwnsUser(w, r, Store.get(), *id, "user")) return;
  snapshot(w, r.Context(), *id);
}

void Quota::AdminSet(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto id = quotaUserID(r);
  if (!id) {
    quotaError(w, 400, "bad id");
    return;
  }
  if (!kit::OwnsUser(w, r, Store.get(), *id, "user")) return;
  if (!auth::CallerMayAdminister(ctx)) {
    // A delegated administrator: never an administrator's account.
    std::optional<model::User> target;
    if (Store) {
      if (auto got = Store->GetUser(ctx, *id)) target = std::move(*got);
    }
    if (!target) {
      quotaError(w, 404, "user not found");
      return;
    }
    if (kit::RefuseAdminTarget(w, r, &*target, "")) return;
  }
  auto body = kit::ReadJSONObject(r, kQuotaBodyLimit);
  if (!body) {
    quotaError(w, 400, "bad json");
    return;
  }
  auto it = body->find("quota_bytes");
  if (it == body->end() || !it->is_number_integer()) {
    quotaError(w, 400, "bad json");
    return;
  }
  int64_t bytes = 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      quotaError(w, 400, "bad json");
      return;
    }
    bytes = static_cast<int64_t>(u);
  } else {
    bytes = it->get<int64_t>();
  }
  if (bytes < 0) {
    quotaError(w, 400, "quota_bytes must be >= 0");
    return;
  }
  if (!Quotas) {
    quotaError(w, 500, "quota: no quota service");
    return;
  }
  if (auto st = Quotas->SetQuota(ctx, *id, bytes); !st) {
    quotaFailed(w, st.error());
    return;
  }
  snapshot(w, ctx, *id);
}

void Quota::AdminRecompute(http::ResponseWriter& w, http::Request& r) const {
  auto id = quotaUserID(r);
  if (!id) {
    quotaError(w, 400, "bad id");
    return;
  }
  if (!kit::OwnsUser(w, r, Store.get(), *id, "user")) return;
  if (!Quotas) {
    quotaError(w, 500, "quota: no quota service");
    return;
  }
  auto used = Quotas->Recompute(r.Context(), *id);
  if (!used) {
    quotaFailed(w, used.error());
    return;
  }
  kit::WriteJSON(w, 200, ojson{{"ok", true}, {"used_bytes", *used}});
}

void Quota::StorageUsage(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  const model::User* u = auth::UserFrom(ctx);
  if (u == nullptr) {
    quotaError(w, 401, "unauthenticated");
    return;
  }
  if (!Store) {
    quotaError(w, 500, "quota: no catalogue");
    return;
  }
  auto listed = Store->ListEnabledStorages(ctx);
  if (!listed) {
    quotaError(w, 500, listed.error().message());
    return;
  }
  // The storages of the caller's tenant, as the file manager lists them.
  auto scope = tenant::FromContext(ctx);
  std::vector<model::Storage> storages;
  for (auto& st : *listed)
    if (tenant::CanAccessStorage(scope, st.ID)) storages.push_back(std::move(st));
  if (auto root = confine::CallerRoot(ctx)) {
    // A caller confined to a folder inside a storage sees no storage's
    // totals: they would tell of files outside its reach.
    std::vector<model::Storage> kept;
    if (!root->Nothing && root->Rel.empty()) {
      for (auto& st : storages)
        if (st.Name == root->Adapter) kept.push_back(std::move(st));
    }
    storages = std::move(kept);
  }
  ojson rows = ojson::array();
  for (const auto& st : storages) {
    if (ACL) {
      auto set = ACL->LoadSet(ctx, u, st);
      if (!set) {
        quotaError(w, 500, set.error().message());
        return;
      }
      const kit::AccessSet* s = set->get();
      if (s == nullptr || s->User() == nullptr) continue;
      if (s->User()->Role != "admin" && st.RBACEnabled && !s->HasGrants()) continue;
    }
    auto counts = Usage.Get(st.ID);
    if (!counts) {
      auto stats = Store->StorageStats(ctx, st.ID);
      if (!stats) continue;
      counts = std::make_pair(stats->Files, stats->Bytes);
      Usage.Put(st.ID, *counts);
    }
    StorageUsageRow row{.name = st.Name, .used_bytes = counts->second, .file_count = counts->first};
    if (Coverage) {
      if (auto c = Coverage(ctx, st)) row.coverage = std::make_shared<const nlohmann::json>(std::move(*c));
    }
    rows.push_back(storageUsageJSON(row));
  }
  kit::WriteJSON(w, 200, ojson{{"storages", std::move(rows)}});
}

std::shared_ptr<Quota> NewQuota(std::shared_ptr<quota::Service> quotas, std::shared_ptr<db::Store> store,
                                std::shared_ptr<kit::ACLResolver> acl, CoverageFunc coverage) {
  auto q = std::make_shared<Quota>();
  q->Quotas = std::move(quotas);
  q->Store = std::move(store);
  q->ACL = std::move(acl);
  q->Coverage = std::move(coverage);
  q->Usage = memcache::Cache<int64_t, std::pair<int64_t, int64_t>>::New(kUsageCacheEntries, kUsageCacheTTL);
  return q;
}

void RegisterQuota(routes::HandlerSet& set, std::shared_ptr<const Quota> q) {
  using Op = void (Quota::*)(http::ResponseWriter&, http::Request&) const;
  const std::pair<const char*, Op> ops[] = {{"Quota.Me", &Quota::Me},
                                            {"Quota.StorageUsage", &Quota::StorageUsage},
                                            {"Quota.AdminGet", &Quota::AdminGet},
                                            {"Quota.AdminSet", &Quota::AdminSet},
                                            {"Quota.AdminRecompute", &Quota::AdminRecompute}};
  for (const auto& [action, op] : ops) {
    set.Set(action, [q, op](http::ResponseWriter& w, http::Request& r) { ((*q).*op)(w, r); });
  }
}

}  // namespace tavmo::handlers::quotaapi
