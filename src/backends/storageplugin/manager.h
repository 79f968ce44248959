// The storage plug-in manager: every storage plug-in of the instance, one
// catalogue row each, started at boot (a child executable from the
// plug-in folder, or a remote service at its address), adopted once it
// answers (described, its driver name checked, its claims probed) and
// registered with the storage driver registry as "plugin:" + its describe
// name, supervised, and stopped at shutdown. A failure of one plug-in is
// that plug-in's state word and text, never a failure of the start.
//
// The manager keeps one entry per row it has met; each entry holds the
// plug-in's state, its run, its protocol client, its log ring and its call
// limiter. Every operation is safe from any thread. The manager's lock is
// taken before an entry's lock, never the other way, and neither is held
// across a plug-in call, a store call, a process stop or a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/storageplugin/conformance.h"
#include "backends/storageplugin/driver.h"
#include "backends/storageplugin/protocol.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "kit/pluginlog/pluginlog.h"
#include "kit/secretbox/secretbox.h"
#include "lib/crypto/secret.h"

namespace tavmo::storageplugin {

class Client;
class entry;

// The state words.
inline constexpr std::string_view kStateDisabled = "disabled";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateRefused = "refused";

// Where the manager's own series go: tavmo_plugin_up and
// tavmo_plugin_restarts_total, labelled with the row's name.
// Implementations must be thread-safe.
class ManagerMetrics {
 public:
  virtual ~ManagerMetrics() = default;
  virtual void SetUp(std::string_view plugin, bool up) = 0;
  virtual void AddRestart(std::string_view plugin) = 0;
};

struct Options {
  // Where plug-in rows live; required.
  std::shared_ptr<db::StoragePluginsStore> Store;
  // The storages, counted for a status's in_use; none: 0.
  std::shared_ptr<db::StoragesStore> Storages;
  // The plug-in folder; required; made absolute when possible.
  std::string Dir;
  // The sealed-secret box is made from it (remote plug-ins' tokens).
  std::string SecretKey;
  // None: the process default logger.
  std::optional<base::Logger> Logger;
  // The conformance mode word; anything but "off" and "warn" is "enforce".
  std::string Conformance;
  // Concurrent calls into one plug-in; not positive: 10.
  int64_t MaxInFlight = 0;
  // The up and restart series; none: not counted.
  std::shared_ptr<ManagerMetrics> Metrics;
  // The plug-in drivers' calls; none: not counted.
  std::shared_ptr<storageplugin::OpMetrics> OpMetrics;
  // The waits of remote plug-in loops; empty: base::Sleep. Tests give one
  // that records the schedule.
  std::function<base::Status(const base::Context&, base::Duration)> Sleep;
};

// The administration view of one plug-in. Its JSON holds the row's keys
// first (the sealed token and the update record never), then the
// manager's.
struct Status {
  model::Plugin Plugin;
  std::string State;
  std::string StateError;
  int64_t Restarts = 0;
  std::optional<storageplugin::Capabilities> Capabilities;
  std::string Label;
  int64_t FieldCount = 0;
  int64_t InUse = 0;
  std::optional<Report> Conformance;
  Stats Load;
  // The update record (the update feeds fill it; absent until then).
  std::shared_ptr<const nlohmann::ordered_json> Update;
  bool LegacySignature = false;
};
void to_json(nlohmann::ordered_json& j, const Status& s);

class Manager {
 public:
  // Options without a store or a folder: "plugin: store and dir are
  // required"; the box's error unchanged.
  static base::Result<std::shared_ptr<Manager>> New(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& Dir() const { return dir_; }
  // "off", "warn" or "enforce". The storage administration reads it when a
  // storage on a plug-in driver is saved: "off" skips the storage's probe,
  // "warn" accepts a failed one, "enforce" refuses it.
  const std::string& ConformanceMode() const { return conf_; }

  // Makes the folder, removes left-over verified copies, meets every row
  // and starts the enabled ones. Only the folder and the row listing can
  // fail it; a plug-in that cannot start ends in a state word.
  base::Status Load(const base::Context& ctx);
  // Returns when no enabled plug-in is "starting", or after d.
  void WaitReady(base::Duration d);
  // Ends every run and stops every plug-in; entries stay, "disabled".
  void Shutdown();

  // The log lines of plug-in id above cursor, and the current sequence
  // number; an id without a row gives the store's error.
  base::Result<pluginlog::Page> Logs(const base::Context& ctx, int64_t id, int64_t cursor);
  // The log ring of the plug-in that registered driver, while it is
  // registered; none otherwise.
  std::shared_ptr<pluginlog::Log> LogFor(std::string_view driver) const;
  // The capabilities the running plug-in serving driver declared; none
  // when no running plug-in has the name.
  std::optional<storageplugin::Capabilities> CapabilitiesFor(std::string_view driver) const;

  // ---- the subsystem's own operations (installs, administration) ----

  // The entry of row (made "disabled" when new; its row replaced when not).
  std::shared_ptr<entry> ensureEntry(const model::Plugin& row);
  // The entry of id, or one made from the row read by id.
  base::Result<std::shared_ptr<entry>> entryFor(const base::Context& ctx, int64_t id);
  Status statusOf(const base::Context& ctx, const std::shared_ptr<entry>& e) const;
  // Starts the entry unless a run is active; stops it (state "disabled").
  void start(const std::shared_ptr<entry>& e);
  void stop(const std::shared_ptr<entry>& e);
  // Why row may not start, or success.
  static base::Status rowError(const model::Plugin& row);
  // The executable of a binary row.
  std::string binaryPath(const model::Plugin& row) const;
  // Adopts a plug-in that answered: describe, driver-name rules,
  // conformance, registration.
  base::Status adopt(const base::Context& ctx, const std::shared_ptr<entry>& e,
                     const std::shared_ptr<storageplugin::Client>& c);
  void unregister(const std::shared_ptr<entry>& e);
  void setFailed(const std::shared_ptr<entry>& e, std::string_view state, const base::Error& err);
  void persistError(const std::shared_ptr<entry>& e, const base::Error& err);

 private:
  explicit Manager(Options opts);

  void runBinary(const base::Context& ctx, const std::shared_ptr<entry>& e);
  void runRemote(const base::Context& ctx, std::shared_ptr<entry> e);
  void onExit(const std::shared_ptr<entry>& e, const base::Error& err);
  base::Result<std::string> driverHolder(const base::Context& ctx, std::string_view name, int64_t id) const;
  std::pair<std::optional<Report>, base::Status> verify(const base::Context& ctx,
                                                        const std::shared_ptr<storageplugin::Client>& c,
                                                        const DescribeResponse& d, const std::shared_ptr<entry>& e);
  void saveRow(const std::shared_ptr<entry>& e, const model::Plugin& row, std::string_view what) const;
  base::Status sleep(const base::Context& ctx, base::Duration d) const;

  std::shared_ptr<db::StoragePluginsStore> store_;
  std::shared_ptr<db::StoragesStore> storages_;
  std::string dir_;
  secretbox::Box box_;
  base::Logger log_;
  std::string conf_;
  int64_t maxInFlight_ = 0;
  std::shared_ptr<ManagerMetrics> metrics_;
  std::shared_ptr<storageplugin::OpMetrics> opMetrics_;
  std::function<base::Status(const base::Context&, base::Duration)> sleep_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<entry>> entries_;
  std::map<std::string, int64_t, std::less<>> drivers_;
};

// The digest check before a start: "binary missing: ..." when the file
// cannot be opened, changedOnDisk when its SHA-256 is not expected.
base::Status checkBinary(const std::string& path, std::string_view expected);
// "binary changed on disk since it was installed (sha256 <actual>,
// expected <expected>) - reinstall it", each cut to 12 digits and "…".
base::Error changedOnDisk(std::string_view actual, std::string_view expected);
// A run's bearer token: 32 random bytes as 64 lower-case hex digits.
base::Result<crypto::Secret> mintToken();
// The remote-address rule: https passes; plain http only to a private
// host (a name whose addresses, resolved within 10 seconds, are all
// private); else a refusal naming the host.
base::Status checkRemoteAddress(const base::Context& ctx, std::string_view address);
// Whether err is a network failure (a transport error of the HTTP client,
// a deadline, a refused or reset connection, an answer cut short).
bool isNetErr(const base::Error& err);
// A digest or key shown in a message: whole up to 12 characters, else its
// first 12 and "…".
std::string shortDigest(std::string_view s);

}  // namespace tavmo::storageplugin
