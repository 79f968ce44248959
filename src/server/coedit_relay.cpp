#include "server/coedit_relay.h"
#include "catalogue/db/store.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "catalogue/model/apps.h"

namespace tavmo::server {

base::Status AuditCoEditDeparture(const base::Context& ctx, db::Store& store, const coedit::Departure& d) {
  model::AuditEntry a;
  a.UserID = d.Removed.UserID;
  a.Action = "app_plugin.coedit_leave";
  a.TargetType = "app_plugin";
  a.TargetID = d.App;
  a.Metadata = model::RawJSON(nlohmann::json{{"storage_id", d.StorageID},
                                             {"path", d.Path},
                                             {"session", d.SID},
                                             {"client", d.Removed.Client},
                                             {"reason", d.Reason}}
                                  .dump());
  a.CreatedAt = base::Now();
  return store.InsertAuditEntry(base::WithoutCancel(ctx), a);
}

std::shared_ptr<coedit::Relay> NewCoEditRelay(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                              const secretbox::Box& box,
                                              std::shared_ptr<realtime::Scheduler> timers, const base::Logger& log) {
  if (!cfg.CoEdit.Enabled) {
    log.Info("coedit: editing together is off (TAVMO_COEDIT=0)");
    return nullptr;
  }
  if (!box.Enabled()) {
    log.Info("coedit: no TAVMO_SECRET_KEY - files in ordinary folders are not edited together (an app edits them alone)");
  }
  coedit::Options o;
  o.Store = store;
  o.BlobDir = cfg.CoEdit.Dir;
  o.Keys = std::make_shared<const secretbox::Box>(box);
  o.MaxMembers = cfg.CoEdit.MaxMembers;
  o.MaxLogBytes = cfg.CoEdit.MaxLogMB << 20;
  o.MaxBlobBytes = cfg.CoEdit.MaxBlobMB << 20;
  o.UnsavedRetention = std::chrono::milliseconds(cfg.CoEdit.UnsavedDays * int64_t{86'400'000});
  o.Timers = std::move(timers);
  o.Log = log;
  o.OnDeparture = [store](const base::Context& ctx, const coedit::Departure& d) {
    if (auto st = AuditCoEditDeparture(ctx, *store, d); !st) {
      base::DefaultLogger().Warn("coedit: a departure was not written to the audit log",
                                 {{"sid", d.SID}, {"client", d.Removed.Client}, {"err", st.error()}});
    }
  };
  return coedit::Relay::New(std::move(o));
}

}  // namespace tavmo::server
