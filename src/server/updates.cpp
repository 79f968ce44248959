#include "server/updates.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "content/notify/event.h"
#include "kit/version/version.h"
#include "server/update_snapshot.h"

namespace tavmo::server {

update::Config UpdateConfig(const config::Config& cfg) {
  update::Config u;
  u.Enabled = cfg.Update.Enabled;
  u.Policy = update::ParsePolicy(cfg.Update.Policy);
  u.Channel = cfg.Update.Channel;
  u.ManifestURL = cfg.Update.ManifestURL;
  u.Window = update::ParseWindow(cfg.Update.Window);
  u.Interval = cfg.Update.Interval;
  u.StateDir = cfg.DataDir;
  u.CurrentVersion = std::string(version::Version());
  u.PublicKey = cfg.Update.PublicKey;
  return u;
}

std::shared_ptr<update::Service> NewUpdateService(const config::Config& cfg, std::shared_ptr<notify::Service> notes) {
  return NewUpdateService(cfg, std::move(notes), UpdateConfig(cfg));
}

std::shared_ptr<update::Service> NewUpdateService(const config::Config& cfg, std::shared_ptr<notify::Service> notes,
                                                  update::Config settings) {
  auto svc = update::Service::New(std::move(settings));
  if (notes) {
    svc->SetOnNewRelease([notes](const update::Decision& d) {
      notify::Event e;
      e.Event = "update_available";
      e.Severity = d.Target.IsSecurity() ? "warning" : "info";
      e.Meta = {{"version", d.Target.Version},
                {"current", std::string(version::Version())},
                {"step", d.Step ? std::string(update::Name(*d.Step)) : std::string()},
                {"action", std::string(update::Name(d.Action))},
                {"notes", d.Target.NotesURL},
                {"reason", d.Reason}};
      if (auto st = notes->Send(base::Background(), e); !st) {
        base::DefaultLogger().Warn("updates: release notice not sent", {{"version", d.Target.Version}, {"err", st.error()}});
      }
    });
  }
  svc->SetPreApply([cfg](const base::Context& ctx, const update::Release& target) {
    return snapshotBeforeUpgrade(ctx, target.Version, cfg);
  });
  return svc;
}

}  // namespace tavmo::server
