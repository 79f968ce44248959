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
// across a plug-in call, a store call, a process stop or a wait. An
// entry's write turn (entry::writes) is taken before either and held
// across its row's catalogue write only, so the row's writes land in the
// order of its changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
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
#include "catalogue/db/areas/settings.h"
#include "catalogue/db/areas/storage_plugins.h"
#include "catalogue/db/areas/storages.h"
#include "catalogue/model/apps.h"
#include "base/io.h"
#include "kit/keylock/keylock.h"
#include "kit/pluginlog/pluginlog.h"
#include "kit/plugsig/plugsig.h"
#include "kit/secretbox/secretbox.h"
#include "lib/crypto/secret.h"
#include "lib/http/client.h"

namespace tavmo::storageplugin {

class Client;
class entry;
struct Prepared;

// A refusal caused by the input or by policy (a digest that is not the
// pinned one, a signature refused, a size limit, a download host that is
// not public), as opposed to a failure: the administration answers it
// with 400. Rejected(err) keeps err's text and identities.
inline const base::Sentinel ErrRejected{"plugin: rejected"};
base::Error Rejected(const base::Error& err);
// The signature and install refusals callers tell apart.
inline const base::Sentinel ErrSHA256Mismatch{"sha256 mismatch"};
inline const base::Sentinel ErrAlreadyExists{"plugin already exists"};
inline const base::Sentinel ErrStoreRefused{"a store signed this build and does not vouch for it here"};
// The name the store install path knows the gate's refusal by.
inline const base::Sentinel& ErrStoreBuildNotVouched = ErrStoreRefused;
// A feed whose digest is not the one the store pinned.
inline const base::Sentinel ErrFeedNotReviewed{"the feed is not the one the store reviewed"};
// No signature was given where one is needed.
inline const base::Sentinel& ErrSignatureRequired = plugsig::kErrSignatureRequired;
// A name outside the name rule.
inline const base::Sentinel ErrBadPluginName{"plugin name must match [a-z0-9][a-z0-9_-]{0,31}"};
// A source whose build is no longer the one an approval pinned.
inline const base::Sentinel ErrSourceBuildChanged{
    "the source now publishes a different build than the one that was approved"};

// ---- update feeds ----

// The document an update source publishes.
inline constexpr std::string_view kFeedFile = "tavmo-storage.json";
// The code host whose repositories name sources as owner/name.
inline constexpr std::string_view kCodeHostWeb = "https://github.com";

// One build of a feed: where it is downloaded, its digest (lower case
// after reading) and its detached signature (may be empty).
struct FeedBinary {
  std::string URL;
  std::string SHA256;
  std::string Signature;
};
// The feed: the plug-in it describes (may be empty), the release's
// version, the host versions it works with, its notes, and one build per
// platform key ("linux/amd64").
struct Feed {
  std::string Name;
  std::string Version;
  std::string Tavmo;
  std::string Notes;
  std::map<std::string, FeedBinary> Binaries;
};
// Reads a feed document: "tavmo-storage.json is not valid JSON: ...",
// "... names no version", "...: the <platform> build has no sha256 (64
// hex characters)". The notes are trimmed and cut to 8192 bytes at a
// character boundary, then "…" added.
base::Result<Feed> ParseFeed(std::string_view doc);

// Where a store's build comes from: the origin of the store that offers
// it (handed to the build gate) and the build's version as the store
// names it.
struct StoreLink {
  std::string Store;
  std::string Version;
};

// The update state of one plug-in, kept in its row.
struct UpdateInfo {
  std::optional<base::Time> CheckedAt;
  std::string Status;  // "current", "available", "incompatible", "check_failed"
  std::string Version;
  std::string Requires;
  std::string Notes;
  std::string SHA256;
  std::string Platform;
  std::string Error;
  std::string Announced;  // "available@<version>" once announced
};
void to_json(nlohmann::ordered_json& j, const UpdateInfo& u);
// The state recorded in row, as a status shows it: none when the record is
// blank or unreadable; an offer the installed version reached reads as
// "current".
std::optional<UpdateInfo> UpdateInfoOf(const model::Plugin& row);
// Whether the offered version is newer than the installed one: never a
// pre-release or a text that is no semantic version; against an
// installed text that is no semantic version, any other text.
bool Newer(std::string_view offered, std::string_view installed);

// The verdict of a host-version range.
struct RangeVerdict {
  bool Admitted = true;
  std::string Range;  // as read
  std::string Host;   // this host's version
  std::optional<base::Error> Err;
};
// What the server installs: the judge of host-version ranges and the
// announcement of a newly available version. Either may be empty.
struct UpdateHooks {
  std::function<RangeVerdict(std::string_view range)> Range;
  std::function<void(const base::Context& ctx, std::string_view name, std::string_view version,
                     std::string_view notes)>
      Announce;
};

// A build resolved from a source.
struct SourceBuild {
  storageplugin::Feed Feed;
  std::string Platform;
  FeedBinary Binary;
};
// One check over every plug-in with a source.
struct UpdateReport {
  base::Time CheckedAt;
  int64_t Checked = 0;
  std::vector<std::string> Available;
  std::vector<std::string> Failed;
};
void to_json(nlohmann::ordered_json& j, const UpdateReport& r);

// The feed address of a source: owner/name (or the code host's address of
// a repository) becomes the latest release's tavmo-storage.json on web;
// an https address without user information stays itself. Empty: "".
// Anything else is refused.
base::Result<std::string> FeedURL(std::string_view source, std::string_view web = kCodeHostWeb);

// Asked after a build's signature verified: the store origin it was
// installed from (empty: none), the normal claim, the key that verified
// and whether only the legacy form (the sha256 alone) did; an error
// refuses the build. The server's gate is the store client's.
using BuildGate = std::function<base::Status(const base::Context& ctx, std::string_view origin,
                                             const plugsig::BuildClaim& claim, const plugsig::PublicKey& key,
                                             bool legacy)>;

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
  // The waits between a binary plug-in's runs; empty: base::Sleep. Tests
  // give one that passes at once.
  std::function<bool(const base::Context&, base::Duration)> RestartSleep;
  // How long a child may take to print its handshake line; not positive:
  // 20 seconds. Tests give a shorter one.
  base::Duration HandshakeWait{0};
  // The size limit of an executable; not positive: 512 MiB.
  int64_t MaxBinaryBytes = 0;
  // The client of downloads; none: the outbound guard's, which refuses
  // hosts on this machine and private networks (unless LoopbackSources).
  std::shared_ptr<http::Client> HTTPClient;
  // Downloads may reach loopback addresses.
  bool LoopbackSources = false;
  // Trusted Ed25519 public keys, hex or Base64: with any, every executable
  // must come with a signature one of them made.
  std::vector<std::string> TrustedKeys;
  // The platform key of builds ("linux/amd64"); empty: this build's own.
  std::string Platform;
  // The settings the update checks record their time in; none: not kept.
  std::shared_ptr<db::SettingsStore> Settings;
  // The code host's web address sources name repositories on; empty:
  // kCodeHostWeb.
  std::string CodeHostWeb;
  // How long one feed may take to arrive; not positive: 60 seconds.
  base::Duration FeedTimeout{0};
  // Called by an upgrade right after the new executable took the old
  // one's place and the row was saved, before it is started. The server
  // sets it only for its crash tests (TAVMO_TEST_CRASH_AFTER_PLUGIN_SWAP).
  std::function<void()> AfterUpgradeSwap;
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

  int64_t MaxBinaryBytes() const { return maxB_; }
  // Whether installs and upgrades need a signature (trusted keys are set).
  bool RequiresSignature() const { return !trusted_.empty(); }
  // Installs gate (or none); the server installs its gate before Load.
  void SetBuildGate(BuildGate gate);

  // Installs an uploaded executable as the binary plug-in name and starts
  // it: its status, whatever the start's outcome. The name rule's and the
  // "already exists" errors, Rejected refusals, and write failures; no
  // folder is left behind by a failure.
  base::Result<Status> InstallBinary(const base::Context& ctx, std::string_view name, std::string_view fileName,
                                     base::Reader& content, std::string_view signature);
  base::Result<Status> InstallBinaryVersion(const base::Context& ctx, std::string_view name,
                                            std::string_view fileName, base::Reader& content,
                                            std::string_view signature, std::string_view version);
  // Replaces the executable of plug-in id (its installed file name kept),
  // restoring the previous one when the new one does not come up within
  // 45 seconds. The status and the error, either may be set.
  std::pair<std::optional<Status>, base::Status> Upgrade(const base::Context& ctx, int64_t id,
                                                         std::string_view fileName, base::Reader& content,
                                                         std::string_view signature);
  std::pair<std::optional<Status>, base::Status> UpgradeVersion(const base::Context& ctx, int64_t id,
                                                                std::string_view fileName, base::Reader& content,
                                                                std::string_view signature,
                                                                std::string_view version);
  // Downloads the executable at address through the guard, pinned by its
  // SHA-256 (64 hex digits, any case), and installs it as InstallBinary
  // does; its file name is the last element of the final address's path
  // (after redirects).
  base::Result<Status> InstallFromURL(const base::Context& ctx, std::string_view name, std::string_view address,
                                      std::string_view sha256, std::string_view signature);
  base::Result<Status> InstallFromURLVersion(const base::Context& ctx, std::string_view name,
                                             std::string_view address, std::string_view sha256,
                                             std::string_view signature, std::string_view version);
  // Registers the HTTP service at address as the remote plug-in name, its
  // bearer token sealed by the secret box (refused without a secret key),
  // and starts reaching it.
  base::Result<Status> InstallRemote(const base::Context& ctx, std::string_view name, std::string_view address,
                                     const crypto::Secret& token);

  // ---- administration ----

  // Every plug-in's status, by name.
  base::Result<std::vector<Status>> List(const base::Context& ctx);
  base::Result<Status> Get(const base::Context& ctx, int64_t id);
  // None (and no error) when no plug-in has the name.
  base::Result<std::optional<Status>> ByName(const base::Context& ctx, std::string_view name);
  // Stores the flag, then starts (a run that gave up or was refused stays
  // so: Restart runs it again) or stops the plug-in.
  base::Result<Status> SetEnabled(const base::Context& ctx, int64_t id, bool enabled);
  // Stops the plug-in and starts it again with a fresh process when its
  // row is enabled.
  base::Result<Status> Restart(const base::Context& ctx, int64_t id);
  // Stops and forgets the plug-in, removes a binary one's folder and
  // deletes its row.
  base::Status Remove(const base::Context& ctx, int64_t id);

  // The lower-case hex SHA-256 and size of what address serves, downloaded
  // through the guard within the size limit.
  struct Hashed {
    std::string SHA256;
    int64_t Size = 0;
  };
  base::Result<Hashed> HashURL(const base::Context& ctx, std::string_view address);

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

  // ---- update sources ----

  // Installs the range judge and the announcement.
  void SetUpdateHooks(UpdateHooks hooks);
  // Records the source of plug-in id (trimmed; empty: none) and forgets its
  // update state. A remote plug-in takes no source.
  std::pair<std::optional<Status>, base::Status> SetSource(const base::Context& ctx, int64_t id,
                                                           std::string_view source);
  // Checks every binary plug-in with a source, one after another; one
  // check at a time.
  base::Result<UpdateReport> CheckUpdates(const base::Context& ctx);
  // The build a source publishes for this platform, its range admitted.
  base::Result<SourceBuild> ResolveSource(const base::Context& ctx, std::string_view source);
  // The newer build the source of plug-in id offers, and a copy of its row.
  base::Result<std::pair<SourceBuild, model::Plugin>> ResolveUpdate(const base::Context& ctx, int64_t id);
  // Upgrades plug-in id to what its source offers; a non-empty pin must be
  // that build's SHA-256.
  std::pair<std::optional<Status>, base::Status> UpgradeFromSourcePinned(const base::Context& ctx, int64_t id,
                                                                         std::string_view pin);
  std::pair<std::optional<Status>, base::Status> UpgradeFromSource(const base::Context& ctx, int64_t id) {
    return UpgradeFromSourcePinned(ctx, id, "");
  }
  // Installs name from what source publishes, and records the source.
  base::Result<Status> InstallFromSourcePinned(const base::Context& ctx, std::string_view name,
                                               std::string_view source, std::string_view pin);
  base::Result<Status> InstallFromSource(const base::Context& ctx, std::string_view name, std::string_view source) {
    return InstallFromSourcePinned(ctx, name, source, "");
  }
  // Starts the daily check (on) on a thread that ends with ctx, or logs
  // that it is off.
  void StartUpdater(const base::Context& ctx, bool on);
  bool BackgroundUpdates() const;
  // The time of the last completed check, or the zero time.
  base::Time LastUpdateCheck(const base::Context& ctx) const;
  const std::string& CodeHostWeb() const { return web_; }
  std::string Platform() const { return platform(); }

  // ---- builds a store offers ----

  // The verdict of the installed range judge on range (trimmed); an empty
  // range, or no judge, is admitted with no host version.
  RangeVerdict JudgeRange(const base::Context& ctx, std::string_view range) const;
  // The feed at an https address, read only when its SHA-256 is pin (any
  // case): a Rejected refusal wrapping ErrFeedNotReviewed otherwise.
  base::Result<Feed> ReadPinnedFeed(const base::Context& ctx, std::string_view address, std::string_view pin) const;
  // The first candidate that verifies for this instance (its trusted keys
  // and the store's gate); without trusted keys the first non-blank one,
  // unchecked. Blank candidates are skipped.
  base::Result<std::string> pickSignature(const base::Context& ctx, std::string_view name, const FeedBinary& build,
                                          const StoreLink& link, const std::vector<std::string>& candidates) const;
  // Whether signatures are required and whether one of candidates verifies.
  std::pair<bool, bool> SignatureVerifies(const base::Context& ctx, std::string_view name, const FeedBinary& build,
                                          const StoreLink& link, const std::vector<std::string>& candidates) const;
  // Whether signatures are required and, when they are, why none verifies.
  std::pair<bool, base::Status> StoreSignature(const base::Context& ctx, std::string_view name,
                                               const FeedBinary& build, const StoreLink& link,
                                               const std::vector<std::string>& candidates) const;
  // Installs name from a store's build (its address, its SHA-256 as pin,
  // the chosen signature) and records source when it is not blank.
  base::Result<Status> InstallBuild(const base::Context& ctx, std::string_view name, std::string_view source,
                                    const FeedBinary& build, const std::vector<std::string>& candidates,
                                    const StoreLink& link);
  // The status of plug-in id once it is no longer "starting", or after
  // limit.
  base::Result<Status> AwaitStart(const base::Context& ctx, int64_t id, base::Duration limit);
  // Upgrades plug-in id in place to a store's build.
  std::pair<std::optional<Status>, base::Status> UpgradeBuild(const base::Context& ctx, int64_t id,
                                                              const FeedBinary& build, const StoreLink& link,
                                                              const std::vector<std::string>& candidates);

  // ---- the subsystem's own operations (installs, administration) ----

  // What feed offers the plug-in of row: its state (not yet checked_at
  // nor announced) and, when available, the build for this platform.
  std::pair<UpdateInfo, std::optional<FeedBinary>> judge(const model::Plugin& row, const Feed& feed) const;

  // The entry of row (made "disabled" when new). row is read from the
  // catalogue after rowWrites() answered readFrom: it replaces the row held
  // unless a write of that row reached the catalogue since (the read may
  // not have seen it).
  std::shared_ptr<entry> ensureEntry(const model::Plugin& row, uint64_t readFrom);
  // How many row writes reached the catalogue so far; a read of rows
  // takes it first, for ensureEntry.
  uint64_t rowWrites() const { return rowWrites_.load(); }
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

  // The install path every entry shares: expected "" pins nothing, origin
  // "" names no store.
  base::Result<Status> install(const base::Context& ctx, std::string_view name, std::string_view fileName,
                               base::Reader& content, std::string_view signature, std::string_view expected,
                               std::string_view version, std::string_view origin);
  std::pair<std::optional<Status>, base::Status> upgrade(const base::Context& ctx, int64_t id,
                                                         base::Reader& content, std::string_view signature,
                                                         std::string_view expected, std::string_view version,
                                                         std::string_view origin);
  // The private copy one spawn of row runs, checked against the row's
  // digest, and the clean-up that removes it.
  base::Result<Prepared> verifiedCopy(const model::Plugin& row) const;
  // Whether the signature stored beside path is the legacy form; with
  // trusted keys, an error when it is missing or does not verify.
  base::Result<bool> checkStoredSignature(const std::string& path, std::string_view name,
                                          std::string_view sha256) const;
  void noteLegacySignature(const std::shared_ptr<entry>& e, bool legacy);
  // Verifies a build's signature and asks the gate; the legacy flag.
  base::Result<bool> verifyBuild(const base::Context& ctx, std::string_view name, std::string_view version,
                                 std::string_view platform, std::string_view sha256, std::string_view origin,
                                 std::string_view signature) const;
  // For an entry with an unsettled upgrade: settleUpgrade on a thread of
  // its own that ends with the manager.
  void settleLater(const std::shared_ptr<entry>& e);
  // Waits up to 45 seconds for the entry to leave "starting"; a plug-in
  // that failed or was refused gets its previous executable, signature
  // and digest back and is started again. Every problem is logged.
  void settleUpgrade(const std::shared_ptr<entry>& e, std::stop_token halt);
  // GET address through the download client: the answer of status 200.
  base::Result<http::ClientResponse> download(const base::Context& ctx, std::string_view address) const;
  std::string platform() const;

 private:
  explicit Manager(Options opts);

  void runBinary(const base::Context& ctx, const std::shared_ptr<entry>& e);
  void runRemote(const base::Context& ctx, std::shared_ptr<entry> e);
  void onExit(const std::shared_ptr<entry>& e, const base::Error& err);
  base::Result<std::string> driverHolder(const base::Context& ctx, std::string_view name, int64_t id) const;
  std::pair<std::optional<Report>, base::Status> verify(const base::Context& ctx,
                                                        const std::shared_ptr<storageplugin::Client>& c,
                                                        const DescribeResponse& d, const std::shared_ptr<entry>& e);
  // Changes e's row in memory (change runs under its lock and says whether
  // it changed anything) and writes the changed row to the catalogue,
  // holding the row's write turn (entry::writes) throughout.
  base::Status writeRow(const base::Context& ctx, const std::shared_ptr<entry>& e,
                        const std::function<bool(model::Plugin&)>& change) const;
  // Marks e's row written now (its write reached the catalogue); the
  // caller holds its write turn.
  void noteWritten(const std::shared_ptr<entry>& e) const;
  // writeRow within 15 seconds of its own, a failure logged with what.
  void saveRow(const std::shared_ptr<entry>& e, const std::function<bool(model::Plugin&)>& change,
               std::string_view what) const;
  base::Status sleep(const base::Context& ctx, base::Duration d) const;
  // Waits up to d for e to leave "starting"; its state then.
  // The status as soon as it is no longer "starting" (polled every
  // 100 ms), or after limit.
  Status waitOutOfStarting(const std::shared_ptr<entry>& e, base::Duration limit) const;
  base::Result<Status> installFromURL(const base::Context& ctx, std::string_view name, std::string_view address,
                                      std::string_view sha256, std::string_view signature,
                                      std::string_view version, std::string_view origin);
  // Puts the ".previous" executable and signature of e's row back and
  // writes the restored digest into its row; an error when there is none.
  base::Status restorePrevious(const std::shared_ptr<entry>& e);

  std::shared_ptr<db::StoragePluginsStore> store_;
  // Row writes that reached the catalogue (entry::written).
  mutable std::atomic<uint64_t> rowWrites_{0};
  std::shared_ptr<db::StoragesStore> storages_;
  std::string dir_;
  secretbox::Box box_;
  base::Logger log_;
  std::string conf_;
  int64_t maxInFlight_ = 0;
  std::shared_ptr<ManagerMetrics> metrics_;
  std::shared_ptr<storageplugin::OpMetrics> opMetrics_;
  std::function<base::Status(const base::Context&, base::Duration)> sleep_;
  std::function<bool(const base::Context&, base::Duration)> restartSleep_;
  base::Duration handshakeWait_{0};
  base::Context ctx_;
  base::CancelFunc cancel_;

  int64_t maxB_ = 0;
  std::shared_ptr<http::Client> http_;
  std::optional<bool> guardLoopback_;  // the guard's loopback allowance; none: the caller's client
  std::vector<plugsig::PublicKey> trusted_;
  std::string platform_;
  keylock::Map installs_;

  // Update sources.
  base::Result<Feed> fetchFeed(const base::Context& ctx, std::string_view source) const;
  base::Result<std::string> get(const base::Context& ctx, std::string_view address, int64_t limit) const;
  void checkOne(const base::Context& ctx, const std::shared_ptr<entry>& e, base::Time at);
  base::Result<SourceBuild> resolveUpdate(const base::Context& ctx, const model::Plugin& row) const;
  UpdateHooks hooks() const;
  std::shared_ptr<db::SettingsStore> settings_;
  std::string web_;
  base::Duration feedTimeout_{0};
  mutable std::mutex updMu_;  // guards hooks_ and background_
  UpdateHooks hooks_;
  bool background_ = false;
  std::mutex running_;  // held for the whole of one CheckUpdates
  std::vector<std::thread> updaters_;

  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<entry>> entries_;
  std::map<std::string, int64_t, std::less<>> drivers_;
  BuildGate gate_;
  std::vector<std::jthread> settles_;
  std::function<void()> afterSwap_;
  bool shutDown_ = false;
};

// The digest check before a start: "binary missing: ..." when the file
// cannot be opened, changedOnDisk when its SHA-256 is not expected.
base::Status checkBinary(const std::string& path, std::string_view expected);
// "binary changed on disk since it was installed (sha256 <actual>,
// expected <expected>) - reinstall it", each cut to 12 digits and "…".
base::Error changedOnDisk(std::string_view actual, std::string_view expected);
// The file name an upload is stored under: its last path element,
// trimmed ("", ".", "/" and "..": "plugin"); on "windows" with ".exe"
// added unless it ends in .exe, .com, .bat or .cmd.
std::string execName(std::string_view fileName, std::string_view os);
// Writes content to path + ".partial" (mode 0600) while hashing it, then
// renames it to path: the lower-case hex SHA-256. "empty file"; "plugin
// binary larger than N MiB" past limit; the partial file never stays.
base::Result<std::string> writeBinary(const std::string& path, base::Reader& content, int64_t limit);
// Mode 0755 on staged, renamed to final.
base::Status promoteBinary(const std::string& staged, const std::string& final);
// The lower-case hex SHA-256 of the file at path, or the error of opening
// or reading it.
base::Result<std::string> fileSHA256(const std::string& path);
// Removes path + ".previous" and path + ".sig.previous"; errors ignored.
void dropUpgradeBackup(const std::string& path);
// The signature file beside path: the trimmed signature and a line feed,
// then "version V" when version is one clean line; an empty signature
// removes the file.
base::Status writeSignature(const std::string& path, std::string_view signature, std::string_view version);
struct StoredSignature {
  std::string Signature, Version;
};
// The signature file's first line and its last "version " line; the file
// system's error (not-found included) unchanged.
base::Result<StoredSignature> readSignature(const std::string& path);
// A verification error as the refusal an installer reads.
base::Error signatureRefusal(const base::Error& err);
// An address a download may be made from: http(s) with a host; a literal
// IP the guard refuses is refused with the host and the public-host text.
base::Status checkDownloadURL(std::string_view address, std::optional<bool> guardLoopback);
// "<os>/<arch>" of this build.
std::string buildPlatform();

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
