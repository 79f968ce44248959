// What this installation can do, for the web application, the command
// line and the administration: the file operations, thumbnail engines and
// text recognition found, antivirus scanning, sign-in and storage drivers,
// the catalogue's database, each enabled storage's driver capabilities,
// and the state of each configured external service, found by probing it
// over HTTP (the state is written back to its row).
//
// One Service is built at start and shared. It keeps the inventory an hour
// while every probed service answered, 30 seconds after one did not, and
// until a setter or Invalidate drops it. One rebuild runs at a time: a
// caller that finds the inventory stale while another rebuilds waits for
// that rebuild's answer instead of probing again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/apps.h"
#include "backends/storage/storage.h"

namespace tavmo::db {
class Store;
}

namespace tavmo::capability {

// The configured facts set once at start.
// An external service as the configuration names it.
struct ConfiguredService {
  std::string URL, InternalURL;
  bool SecretSet = false;
};

struct StaticInventory {
  std::vector<std::string> AuthDrivers, StorageDrivers;
  std::string DBDriver;
  bool SearchEnabled = false;
  std::string Version, Build;
  bool DemoMode = false;
  std::string DemoUser, DemoPass;
  std::string DefaultLocale;
  bool OIDCAutoRedirect = false;
  // The external services whose settings are the configuration's alone
  // (without a secret key the catalogue cannot keep a row whose secret it
  // seals), by name: they count as on where they have an address.
  std::map<std::string, ConfiguredService> ConfiguredOnly;
};

// The host programs found (thumbnail engines, text recognition).
struct HostEngines {
  bool ImageMagick = false, HEIC = false, FFmpeg = false, PDF = false, OCR = false;
};
// This host's: enginebin's probe, the HEIC check, and the text recognition
// program (TAVMO_TESSERACT_BIN when set, else tesseract on the search path).
HostEngines ProbeHost();

using StorageResolver = std::function<base::Result<storage::DriverPtr>(int64_t id)>;
using EngineReport = std::function<std::map<std::string, bool>(const base::Context&)>;

// The probe budget: one probe, every attempt included.
inline constexpr base::Duration kProbeBudget = std::chrono::seconds(5);
inline constexpr int kProbeAttempts = 2;

struct ProbeResult {
  bool Reachable = false;
  std::string Detail;
};
// GET url (no credentials of any kind) within budget, at most two attempts;
// reachable on a 2xx answer. Redirects are followed up to nine hops.
ProbeResult ProbeHTTP(const std::string& url, base::Duration budget = kProbeBudget);
// The hint added to an unreachable service's detail.
std::string ProbeHint(std::string_view name, const std::string& detail);

class Service {
 public:
  explicit Service(std::shared_ptr<db::Store> store, base::Duration okTTL = std::chrono::hours(1),
                   base::Duration failTTL = std::chrono::seconds(30));

  // Each setter drops the cached inventory.
  void SetStaticInventory(StaticInventory s);
  void SetAuthDrivers(std::vector<std::string> names);
  void SetRecoveryLogin(bool on);
  void SetAppPlugins(bool enabled, std::map<std::string, bool> engines);
  void SetAppPluginEngines(EngineReport report);
  void AttachStorageResolver(StorageResolver resolver);
  // Tests replace the host's programs.
  void SetHostEngines(std::function<HostEngines()> probe);

  // The inventory, rebuilt when stale; never fails.
  base::Result<model::Capabilities> Get(const base::Context& ctx);
  // The same, shared: while the inventory stands every caller gets the one
  // record (the same pointer), and a rebuilt inventory is a new record.
  base::Result<std::shared_ptr<const model::Capabilities>> Shared(const base::Context& ctx);
  void Invalidate();

  // Probes the stored row now, stores its state, drops the inventory. A
  // read error (a missing row too) is returned as it is.
  base::Result<model::ExternalServiceState> ProbeExternal(const base::Context& ctx, std::string_view name);
  // Probes values not saved yet; reads and writes nothing.
  model::ExternalServiceState ProbeExternalValues(std::string_view name, bool enabled, std::string_view url,
                                                  std::string_view internal_url, std::string_view secret);

  // How many rebuilds ran (tests and the benchmark).
  int64_t Rebuilds() const;

 private:
  std::shared_ptr<const model::Capabilities> refresh(const base::Context& ctx);
  std::shared_ptr<const model::Capabilities> build(const base::Context& ctx, uint64_t& gen);

  std::shared_ptr<db::Store> store_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const model::Capabilities> cached_;
  std::chrono::steady_clock::time_point until_{};
  StorageResolver resolver_;
  base::Duration okTTL_, failTTL_;
  StaticInventory static_;
  bool recoveryLogin_ = false;
  model::AppPluginsCapabilities appPlugins_;
  EngineReport appPluginEngines_;
  std::function<HostEngines()> host_;
  uint64_t gen_ = 0;             // counts what dropped the inventory
  std::mutex rebuildMu_;         // one rebuild at a time
  int64_t rebuilds_ = 0;
};

}  // namespace tavmo::capability
