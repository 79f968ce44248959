// Adoption: a plug-in that answered becomes the storage driver
// "plugin:" + its describe name, once its name is its own and free and its
// claims passed the probes the conformance mode asks for; and the handle
// its drivers ask for the current client.
#include <chrono>

#include "backends/storage/registry.h"
#include "backends/storageplugin/client.h"
#include "backends/storageplugin/manager.h"
#include "backends/storageplugin/manager_impl.h"
#include "base/strings.h"

namespace tavmo::storageplugin {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kSelfTestRelease = 15s;

// The descriptor the storage forms are drawn from.
storage::Descriptor descriptorOf(const DescribeResponse& d) {
  storage::Descriptor out;
  out.Driver = "plugin:" + d.Name;
  out.Label = d.Label;
  out.I18nKey = "plugin." + d.Name + ".label";
  out.Fields = d.Fields;
  for (auto& f : out.Fields) {
    if (f.I18nKey.empty()) f.I18nKey = "plugin." + d.Name + "." + f.Key;
  }
  return out;
}

}  // namespace

// ---- the handle ----

base::Result<std::shared_ptr<storageplugin::Client>> entry::Client() const {
  std::lock_guard lock(mu);
  if (state == kStateRunning && client) return client;
  if (!stateErr.empty()) return base::Fail(base::Errorf("plugin {} is {}: {}", row.Name, state, stateErr));
  return base::Fail(base::Errorf("plugin {} is {}", row.Name, state));
}

std::string entry::DriverName() const {
  std::lock_guard lock(mu);
  return "plugin:" + (desc ? desc->Name : row.Driver);
}

std::string entry::metricName() const {
  std::lock_guard lock(mu);
  return row.Name;
}

// ---- adoption ----

base::Status Manager::adopt(const base::Context& ctx, const std::shared_ptr<entry>& e,
                            const std::shared_ptr<storageplugin::Client>& c) {
  DescribeResponse d = TRY(c->Describe(ctx));
  const std::string driver = "plugin:" + d.Name;
  // Keys and aliases that repeat one another are refused before anything
  // is tied or registered: registering them would stop the program.
  storage::Descriptor desc = descriptorOf(d);
  TRY(storage::CheckDescriptor(desc));
  std::string rowDriver, rowName;
  int64_t id;
  {
    std::lock_guard lock(e->mu);
    rowDriver = e->row.Driver;
    rowName = e->row.Name;
    id = e->row.ID;
  }
  if (!rowDriver.empty() && rowDriver != d.Name) {
    return base::Fail(base::Errorf(
        "plugin {} was accepted as driver {} and now describes itself as {}; a plugin keeps the driver name it was "
        "first accepted with (remove and reinstall it to change the name)",
        base::Quote(rowName), base::Quote(rowDriver), base::Quote(d.Name)));
  }
  std::string holder = TRY(driverHolder(ctx, d.Name, id));
  if (!holder.empty()) {
    return base::Fail(base::Errorf("driver {} is already provided by plugin {} (remove that plugin to give the name to "
                                   "this one)",
                                   base::Quote(driver), base::Quote(holder)));
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = drivers_.find(driver); it != drivers_.end() && it->second != id) {
      return base::Fail(
          base::Errorf("driver {} is already provided by another plugin (id {})", base::Quote(driver), it->second));
    }
    drivers_[driver] = id;
  }
  auto [report, verified] = verify(ctx, c, d, e);
  if (!verified) {
    {
      std::lock_guard lock(mu_);
      if (auto it = drivers_.find(driver); it != drivers_.end() && it->second == id) drivers_.erase(it);
    }
    std::lock_guard lock(e->mu);
    e->report = std::move(report);
    return verified;
  }
  {
    std::lock_guard lock(e->mu);
    e->client = c;
    e->desc = d;
    e->report = std::move(report);
    e->state = kStateRunning;
    e->stateErr.clear();
  }
  storage::Unregister(driver);
  storage::UnregisterDescriptor(driver);
  Capabilities caps = d.Capabilities;
  std::weak_ptr<entry> weak = e;
  storage::Register(driver, [weak, caps, ops = opMetrics_]() -> storage::DriverPtr {
    auto en = weak.lock();
    if (!en) return nullptr;
    return NewDriver(en, caps, ops);
  });
  storage::RegisterDescriptor(desc);
  saveRow(
      e,
      [&](model::Plugin& row) {
        if (row.Driver == d.Name && row.Version == d.Version && row.LastError.empty()) return false;
        row.Driver = d.Name;
        row.Version = d.Version;
        row.LastError.clear();
        return true;
      },
      "plugin: persist describe");
  if (metrics_) metrics_->SetUp(rowName, true);
  // An upgrade whose executable came up is settled: its backups go.
  std::optional<model::Plugin> settled;
  {
    std::lock_guard lock(e->mu);
    if (e->pendingBackup) settled = e->row;
    e->pendingBackup = false;
  }
  if (settled && settled->Kind != "remote" && rowError(*settled)) dropUpgradeBackup(binaryPath(*settled));
  log_.Info("plugin up", {{"plugin", rowName}, {"driver", driver}, {"version", d.Version}});
  e->logs->Add("info", "plugin up: driver " + driver + ", version " + d.Version);
  return base::Ok();
}

base::Result<std::string> Manager::driverHolder(const base::Context& ctx, std::string_view name, int64_t id) const {
  auto rows = store_->ListPlugins(ctx);
  if (!rows) return base::Fail(base::Wrapf(rows.error(), "checking who holds driver {}", base::Quote(name)));
  for (const auto& r : *rows) {
    if (r.ID != id && r.Driver == name) return r.Name;
  }
  return std::string();
}

std::pair<std::optional<Report>, base::Status> Manager::verify(const base::Context& ctx,
                                                               const std::shared_ptr<storageplugin::Client>& c,
                                                               const DescribeResponse& d,
                                                               const std::shared_ptr<entry>& e) {
  if (conf_ == "off") return {std::nullopt, base::Ok()};
  std::string name;
  {
    std::lock_guard lock(e->mu);
    name = e->row.Name;
  }
  auto instance = c->SelfTest(ctx);
  if (!instance) {
    log_.Info("plugin has no selftest endpoint; conformance will run when a storage is saved",
              {{"plugin", name}, {"err", instance.error()}});
    return {std::nullopt, base::Ok()};
  }
  Report rep;
  {
    auto drv = newBoundDriver(std::make_shared<fixedHandle>(c, d.Name), d.Capabilities, c, *instance);
    rep = RunConformance(ctx, *drv, d.Capabilities, "", "selftest");
  }
  {
    auto [rctx, rcancel] = base::WithTimeout(base::Background(), kSelfTestRelease);
    (void)c->DeleteInstance(rctx, *instance);
    rcancel();
  }
  std::string summary = rep.Summary();
  if (rep.Verified) {
    log_.Info("plugin conformance", {{"plugin", name}, {"result", summary}});
    return {std::move(rep), base::Ok()};
  }
  if (conf_ == "warn") {
    log_.Warn("plugin fails its own claims but TAVMO_PLUGIN_CONFORMANCE=warn - registering anyway",
              {{"plugin", name}, {"result", summary}});
    return {std::move(rep), base::Ok()};
  }
  base::Status refusal = rep.FailureError();
  // An unverified report names its failures; the summary stands in for none.
  if (refusal) refusal = base::Fail(base::Error("plugin fails its own claims - " + summary));
  return {std::move(rep), refusal};
}

void Manager::unregister(const std::shared_ptr<entry>& e) {
  std::string name;
  int64_t id;
  {
    std::lock_guard lock(e->mu);
    if (!e->desc) return;
    name = "plugin:" + e->desc->Name;
    id = e->row.ID;
  }
  std::lock_guard lock(mu_);
  auto it = drivers_.find(name);
  if (it == drivers_.end() || it->second != id) return;
  drivers_.erase(it);
  storage::Unregister(name);
  storage::UnregisterDescriptor(name);
}

std::optional<Capabilities> Manager::CapabilitiesFor(std::string_view driver) const {
  std::shared_ptr<entry> e;
  {
    std::lock_guard lock(mu_);
    auto d = drivers_.find(driver);
    if (d == drivers_.end()) return std::nullopt;
    auto it = entries_.find(d->second);
    if (it == entries_.end()) return std::nullopt;
    e = it->second;
  }
  std::lock_guard lock(e->mu);
  if (!e->desc || e->state != kStateRunning) return std::nullopt;
  return e->desc->Capabilities;
}

}  // namespace tavmo::storageplugin
