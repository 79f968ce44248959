#include "httpapi/handlers/dashboard/dashboard.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "httpapi/handlers/auditlabel/auditlabel.h"
#include "httpapi/handlers/demomask/demomask.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::dashboard {

namespace {

using ojson = nlohmann::ordered_json;

constexpr int64_t kRecentRows = 10;

class queueOf final : public QueueStats {
 public:
  explicit queueOf(std::shared_ptr<queue::Driver> d) : d_(std::move(d)) {}
  base::Result<queue::Stats> Stats(const base::Context& ctx) override { return d_->Stats(ctx); }

 private:
  std::shared_ptr<queue::Driver> d_;
};

// The storage's state from its last sync run's status.
std::string stateOf(std::string_view status) {
  if (status == "failed") return "error";
  if (status == "aborted") return "stale";
  if (status == "running") return "running";
  return "ok";
}

void putText(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

std::shared_ptr<QueueStats> QueueStatsOf(std::shared_ptr<queue::Driver> driver) {
  if (!driver) return nullptr;
  return std::make_shared<queueOf>(std::move(driver));
}

void Dashboard::Get(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto storages = Store->ListStorages(ctx);
  if (!storages) return kit::WriteJSON(w, 500, ojson{{"error", storages.error().message()}});

  // A tenant's administrator sees the storages linked to the tenant, as
  // its storage administration does; nothing when the links cannot be read.
  auto scope = kit::ConfinedScope(ctx);
  if (scope) {
    std::set<int64_t> own;
    if (auto ids = Store->ListProviderStorageIDs(ctx, scope->ProviderID)) own.insert(ids->begin(), ids->end());
    std::erase_if(*storages, [&](const model::Storage& st) { return !own.count(st.ID); });
  }
  ojson list = ojson::array();
  int64_t files = 0, bytes = 0;
  int syncing = 0;
  std::optional<base::Time> lastSync;
  for (const auto& st : *storages) {
    db::StorageTotals totals;
    if (auto t = Store->StorageStats(ctx, st.ID)) totals = *t;
    files += totals.Files;
    bytes += totals.Bytes;
    ojson s{{"id", st.ID},
            {"name", st.Name},
            {"driver", st.Driver},
            {"mount_path", st.MountPath},
            {"enabled", st.Enabled},
            {"total_files", totals.Files},
            {"total_bytes", totals.Bytes}};
    std::string state = "stale";
    if (auto run = Store->GetLastSyncRun(ctx, st.ID)) {
      s["last_sync_at"] = base::FormatRFC3339(run->StartedAt);
      putText(s, "last_sync_status", run->Status);
      state = stateOf(run->Status);
      if (run->StartedAt != base::Time{} && (!lastSync || run->StartedAt > *lastSync)) lastSync = run->StartedAt;
    }
    s["state"] = state;
    if (state == "running") syncing++;
    list.push_back(std::move(s));
  }

  int64_t users = Store->CountUsers(ctx).value_or(0);
  int64_t sessions = Store->CountActiveSessions(ctx).value_or(0);
  // A tenant's administrator counts the tenant's people only.
  std::optional<std::set<int64_t>> tenantUsers;
  if (scope) {
    if (auto own = Store->ListUsersByProvider(ctx, scope->ProviderID)) {
      users = static_cast<int64_t>(own->size());
      tenantUsers.emplace();
      for (const auto& u : *own) tenantUsers->insert(u.ID);
    }
    sessions = 0;
  }
  int64_t depth = 0;
  if (Queue && !scope) {
    if (auto q = Queue->Stats(ctx)) depth = q->Pending + q->Running;
  }

  std::vector<model::AuditEntry> rows;
  if (auto recent = Store->ListAuditRecent(ctx, kRecentRows)) rows = std::move(*recent);
  if (scope) {
    std::erase_if(rows, [&](const model::AuditEntry& e) {
      return !tenantUsers || !e.UserID || !tenantUsers->count(*e.UserID);
    });
  }
  std::optional<demomask::demoNames> known;
  if (DemoMode) known = demomask::loadDemoNames(ctx, Store.get());
  demomask::demoMask mask(known ? &*known : nullptr);
  std::map<int64_t, std::string> emails, labels;
  if (auto all = Store->ListUsers(ctx)) {
    for (const auto& u : *all) {
      emails[u.ID] = u.Email;
      labels[u.ID] = model::PersonLabel(u.DisplayName, u.Username, u.Email);
    }
  }
  auditlabel::auditNamer namer(ctx, Store.get());
  std::string lang = auditlabel::readerLang(r);
  ojson activity = ojson::array();
  for (auto& e : rows) {
    mask.auditRow(e);
    ojson row = e;
    std::string target = namer.name(&e);
    if (e.UserID) putText(row, "user_email", emails[*e.UserID]);
    putText(row, "target_name", target);
    if (e.UserID) putText(row, "user_name", labels[*e.UserID]);
    putText(row, "label", auditlabel::auditActionLabel(lang, e.Action));
    putText(row, "target_label", auditlabel::auditTargetLabel(lang, e.TargetType, e.TargetID, target));
    activity.push_back(std::move(row));
  }

  ojson caps{{"ffmpeg", false}, {"ghostscript", false}, {"onlyoffice_reachable", false}};
  if (Caps) {
    if (auto c = Caps->Get(ctx)) {
      caps["ffmpeg"] = c->Thumbs.Video;
      caps["ghostscript"] = c->Thumbs.PDF;
      if (c->External) {
        auto it = c->External->find("onlyoffice");
        caps["onlyoffice_reachable"] = it != c->External->end() && it->second.State == "ok";
      }
    }
  }

  ojson out{{"storages", std::move(list)},
            {"total_users", users},
            {"active_sessions", sessions},
            {"queue_depth", depth},
            {"total_files", files},
            {"total_bytes", bytes},
            {"active_syncs", syncing}};
  if (lastSync) out["last_sync_at"] = base::FormatRFC3339(*lastSync);
  out["recent_activity"] = std::move(activity);
  out["capabilities"] = std::move(caps);
  kit::WriteJSON(w, 200, out);
}

void RegisterDashboard(routes::HandlerSet& set, std::shared_ptr<const Dashboard> d) {
  set.Set("Dashboard.Get", [d](http::ResponseWriter& w, http::Request& r) { d->Get(w, r); });
}

}  // namespace tavmo::handlers::dashboard
