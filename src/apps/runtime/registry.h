// The app registry: the one owner of the installed apps of a server
// process. The server makes it once at start (Registry::New) over the
// data folder's "app-plugins", fills it from the catalogue (Load), wires
// it to its neighbours (the setters) and closes it at shutdown (Close);
// everything else finds apps through ByName, ByID and All.
//
// Each installed app is an Installed record: its catalogue row, its
// validated manifest and granted permissions and, under the app's own
// lock, its compiled module and its state word ("running", "disabled",
// "failed", "refused"; "setup" is reported, never stored) with the reason
// and the call error code that set it. Compile is the one way an app
// becomes running, failed or refused; a failure of one app lives in its
// state, its log and its row's last error, and never stops the others.
//
// Locks: the registry's lock is taken before an app's, never the other
// way round; the upgrade lock guards the closing mark and is held for
// whole upgrades, so Close waits for one in progress. The registry does
// not serialise Compile of one app: its callers do.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/appsurface/appsurface.h"
#include "apps/runtime/data.h"
#include "apps/runtime/guard.h"
#include "apps/runtime/outfn.h"
#include "apps/runtime/overrides.h"
#include "apps/runtime/refusal.h"
#include "apps/runtime/runtime.h"
#include "apps/runtime/scope.h"
#include "apps/runtime/uibundle.h"
#include "apps/runtime/uicheck.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "base/url.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/share/share.h"
#include "content/appmanifest/manifest.h"
#include "content/appmanifest/permissions.h"
#include "content/appmanifest/ranges.h"
#include "content/assoc/service.h"
#include "edge/outbound/outbound.h"
#include "kit/appclock/appclock.h"
#include "kit/keylock/keylock.h"
#include "kit/pluginlog/pluginlog.h"
#include "kit/pluginwire/messages.h"
#include "kit/pluginwire/outbound.h"
#include "kit/plugsig/plugsig.h"
#include "kit/secretbox/secretbox.h"
#include "kit/semver/semver.h"
#include "lib/crypto/certs.h"
#include "edge/srvtext/srvtext.h"
#include "lib/http/client.h"
#include "lib/http/handler.h"

namespace tavmo::notify {
class Service;
}

namespace tavmo::runtime {

class EngineSet;
class OfficeConverter;
class Jobs;
class EngineHost;

// The state words.
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateDisabled = "disabled";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateRefused = "refused";
// Reported for a running app that waits to be set up; never stored.
inline constexpr std::string_view kStateSetup = "setup";
inline constexpr std::string_view kWaitingForSetup = "waiting to be set up";
// The code of a call to an app that does not run.
inline constexpr std::string_view kUnsupported = "unsupported";

// The longest last error a row keeps, in bytes (then "…").
inline constexpr size_t kLastErrorBytes = 1000;

// The files of an app folder.
inline constexpr std::string_view kManifestFile = "tavmo-app.json";

// One person the directory finds for an app.
struct UserRow {
  int64_t ID = 0;
  std::string Email;
  std::string Name;  // the display name; may be empty
};
// The most people one directory lookup answers.
inline constexpr size_t kMaxUserRows = 20;
// The context that carries the tenant scope of a user.
using UserScopeFunc = std::function<base::Context(const base::Context& ctx, const model::User& user)>;
// Whether a user may see a path of a storage.
using VisibilityFunc =
    std::function<bool(const base::Context& ctx, const model::User* user, int64_t storage_id, std::string_view path)>;


// What an install, upgrade or review is given.
struct InstallInput {
  // The manifest exactly as supplied.
  std::string Manifest;
  std::shared_ptr<base::Reader> Wasm;
  // The interface bundle's archive.
  std::shared_ptr<base::Reader> UI;
  std::shared_ptr<base::Reader> Engine;
  // The expected digest (of the module, or of the manifest for an app
  // without one) and its detached signature.
  std::string SHA256;
  std::string Signature;
  std::string Source, SourceURL, ManifestURL;
  bool Pinned = false;
  std::vector<std::string> Granted;
  bool DryRun = false;
  std::string Lang;
  std::optional<int64_t> ActorID;
  bool Rollback = false;
  // The interface digest recorded for the version being restored.
  std::string UIPin;
  // Mirrored interface files at hand, by their lower-case hex SHA-256.
  std::map<std::string, std::string, std::less<>> Mirrors;
  std::string Notes;
  bool ReviewOnly = false;
  bool ReviewModule = false;
};

// An office engine archive read and checked: its bytes and their digest.
struct StagedEngine {
  std::string Zip;
  std::string Sum;
};

// An install being prepared: everything read and checked, nothing
// written.
struct Staged {
  appmanifest::Manifest M;
  // The module's bytes (HasWasm), or none.
  std::string Wasm;
  bool HasWasm = false;
  // The module's digest; the manifest's for an app without one; the pin
  // of a review that knows the module by its digest only.
  std::string Sum;
  // Trusted keys are configured and the signature verified under one.
  bool Signed = false;
  std::optional<StagedUI> UI;
  std::optional<StagedEngine> Engine;
  bool FromManifest = false;
  bool PinnedModule = false;
  bool HasModule() const { return HasWasm || PinnedModule; }
};

// One permission an app asks for, as a review shows it.
struct PermissionRow {
  std::string ID;
  std::string Label;
  pluginwire::Text Reason;
};
// A host engine the app names and this host lacks.
struct DryRunEngine {
  std::string ID, Name, Kind;
};
// The interface files an upgrade adds, removes and changes (at most 200
// names each, sorted; the counts whole).
struct UIFileDiff {
  std::vector<std::string> Added, Removed, Changed;
  int64_t AddedCount = 0, RemovedCount = 0, ChangedCount = 0;
};
// What an upgrade changes.
struct DryRunUpgrade {
  std::string From;
  std::vector<std::string> Added, Removed;
  bool AddsModule = false;
  std::string ModuleFrom, ModuleTo, UIFrom, UITo;
  std::optional<UIFileDiff> UIFiles;
  std::string TavmoFrom, TavmoTo;
  bool SignedFrom = false, SignedTo = false;
  std::string Notes;
};
// How far one language of an app covers the host's interface strings.
struct LanguageRow {
  std::string Code;
  int64_t Keys = 0;        // texts that are not blank
  int64_t Translated = 0;  // of those, counted catalogue keys
  int64_t Unknown = 0;     // of those, neither a catalogue key nor a plural form of one
  int64_t Total = 0;       // catalogue keys that count for the language
  int64_t Percent = 0;
  bool RTL = false;
};
nlohmann::ordered_json ToJSON(const LanguageRow& r);
// One interface language a running app offers.
struct UILocaleInfo {
  std::string Code;
  std::string Plugin;
  bool RTL = false;
};
// code, source "plugin", plugin, rtl (left out when false).
nlohmann::ordered_json ToJSON(const UILocaleInfo& i);
// The sorted keys of a JSON object whose values are all strings.
base::Result<std::vector<std::string>> ParseCatalogue(std::string_view bytes);

// A review of an install or upgrade: nothing is written.
struct DryRunAnswer {
  std::string Manifest;  // the staged manifest's JSON
  std::vector<PermissionRow> Permissions;
  std::string WasmSHA256;
  int64_t WasmBytes = 0;
  bool Signed = false;
  std::string Kind;
  std::string ManifestSHA256;
  std::vector<LanguageRow> Languages;
  std::optional<int64_t> InstalledID;
  std::string InstalledVersion;
  std::vector<DryRunEngine> EnginesMissing;
  std::optional<appmanifest::Compat> Compat;
  std::optional<DryRunUpgrade> Upgrade;
  bool Engine = false;
  std::optional<UIInfo> UI;
  bool FromManifest = false;
};
// The JSON of a review, keys in their fixed order.
nlohmann::ordered_json ToJSON(const DryRunAnswer& a);
// The manifest's permissions with their labels in lang and the app's
// reasons (its own, else the ui block's).
std::vector<PermissionRow> PermissionRows(const appmanifest::Manifest& m, std::string_view lang);
// The normalised host range of a manifest; empty for none or one that
// does not parse.
std::string RangeText(const appmanifest::Manifest* m);

// One base an administrator gave one of an app's routes: a dedicated host
// (lower case), or a prefix on the instance's own hosts (host empty).
struct RouteBaseRow {
  int64_t ID = 0;
  std::string Host;
  std::string Prefix;
  int64_t TenantID = 0;  // always 0 on the own hosts
  bool Enabled = false;
  bool Default = false;  // at most one per route
  bool operator==(const RouteBaseRow&) const = default;
};

// An app's setup record: how far its administrator got with the setup and
// the bases of its routes by route id, in the order they were added. Base
// ids count up per app and are never reused.
struct SetupRecord {
  bool Done = false;
  bool AppDone = false;
  std::map<std::string, std::vector<RouteBaseRow>, std::less<>> Routes;
  int64_t NextBase = 0;
  std::optional<base::Time> CompletedAt;
  int64_t CompletedBy = 0;
};
// The stored JSON of a record (done, app_done, routes, next_base,
// completed_at, completed_by; empty ones left out) and back.
std::string EncodeSetup(const SetupRecord& r);
base::Result<SetupRecord> DecodeSetup(std::string_view json);

// What the registry asks the router about hosts, path segments and
// tenants; any of them may be unset (no own host, nothing reserved, no
// origin, no tenant).
struct SetupHosts {
  std::function<bool(const base::Context&, std::string_view host)> IsTavmoHost;
  std::function<bool(std::string_view segment)> Reserved;
  std::function<std::string(const base::Context&, int64_t tenant_id)> OwnOrigin;
  std::function<bool(const base::Context&, int64_t tenant_id)> TenantExists;
};

// A refused route-base change: its text is the cause's, the cause's
// sentinel stays; Field names the input at fault ("host", "prefix",
// "tenant_id").
struct RouteBaseError {
  std::string Field;
};
const RouteBaseError* AsRouteBaseError(const base::Error& err);

// A base as the setup screen shows it: the row and its public address.
struct SetupBaseView {
  RouteBaseRow Row;
  std::string URL;
};
// id, host, prefix, tenant_id, enabled, default, url.
nlohmann::ordered_json ToJSON(const SetupBaseView& v);

// One base of the router's short-link table.
struct ServedBase {
  int64_t ID = 0;
  std::string Host, Prefix;
  int64_t TenantID = 0;
  bool Enabled = false;
  std::string App, Route;
  bool operator==(const ServedBase&) const = default;
};

// What erasing an app's data would take away.
struct EraseCounts {
  int64_t DataKeys = 0, DataBytes = 0, StateRows = 0, Locks = 0, Links = 0;
  // Keys, rows, locks or links; bytes alone do not count.
  bool Any() const { return DataKeys + StateRows + Locks + Links > 0; }
};
struct EraseAnswer {
  EraseCounts Counts;
  std::string Warning;  // the setup block's reset warning, localized
  std::string Confirm;  // the word to type: the app's name
};
// counts {data_keys, data_bytes, state_rows, locks, links}, warning (left
// out when empty), confirm.
nlohmann::ordered_json ToJSON(const EraseAnswer& a);
// The facts of a removal check and its refusal ("confirm_mismatch" comes
// with the facts).
struct RemoveCheck {
  std::optional<EraseAnswer> Facts;
  base::Status Err;
};

// Route and Shorten: nothing to call now (answered as a miss).
inline const base::Sentinel kErrRouteNotAnswered{"wasmplugin: the route is not answered now"};
// Whether an address may be sent to a visitor's browser (pluginwire's rule).
using pluginwire::CheckOutboundURL;
// Exactly one of a checked redirect, a titled page of checked link and
// texts of at most 4 KiB, and a miss.
base::Status CheckRouteOutput(const pluginwire::RouteOutput& out);

// The setup errors, each the whole text of its error.
inline const base::Sentinel kErrNoSuchRoute{"no_such_route"};
inline const base::Sentinel kErrRouteHostIsTavmo{"route_host_is_tavmo"};
inline const base::Sentinel kErrRouteHostTaken{"route_host_taken"};
inline const base::Sentinel kErrRouteBaseTaken{"route_base_taken"};
inline const base::Sentinel kErrNoSuchTenant{"no_such_tenant"};
inline const base::Sentinel kErrNoSuchBase{"no_such_base"};
inline const base::Sentinel kErrSetupDone{"setup_done"};
inline const base::Sentinel kErrSetupNotNeeded{"setup_not_needed"};
inline const base::Sentinel kErrSetupAppStep{"setup_app_step"};
inline const base::Sentinel kErrSetupNoBase{"setup_no_base"};
inline const base::Sentinel kErrConfirmMismatch{"confirm_mismatch"};
// How long the reset export of an erasure may run.
inline constexpr base::Duration kResetLimit = std::chrono::seconds(30);
// How often the route forwarder rebuilds the table without a nudge.
inline constexpr base::Duration kRouteRefresh = std::chrono::seconds(10);

struct RegistryOptions {
  // Every catalogue read and write of the registry. Required.
  std::shared_ptr<db::Store> Store;
  // The registry folder (the data folder's "app-plugins"). Required.
  std::string Dir;
  // The server's secret key; empty: a secret box without a key.
  std::string SecretKey;
  // Trusted public keys for app signatures; none: no signature required.
  std::vector<std::string> TrustedKeys;
  // A demo instance: changes are refused, no wake-ups are armed.
  bool Demo = false;
  // Downloads of app files; none: a client through the outbound guard.
  std::shared_ptr<http::Client> HTTP;
  // Lets the default download client reach loopback addresses.
  bool LoopbackSources = false;
  // The code host's raw-file and API addresses; empty: its own.
  std::string GitHubRawBase;
  std::string GitHubAPIBase;
  // The transport of the apps' own requests and of mirrored interface
  // files; none: through the outbound guard, loopback refused. Tests give
  // one that reaches their own peer.
  std::optional<http::ClientOptions> Outbound;
  // Tests only: called right after an upgrade set the previous folder
  // aside (a test tool ends itself there).
  std::function<void()> AfterStash;
  // The server log; none: the process's default logger.
  std::optional<base::Logger> Log;
  // Opens a storage for apps by its id.
  std::function<base::Result<std::shared_ptr<storage::Driver>>(int64_t storage_id)> StorageResolver;
  // Byte limits; 0 or less: 64, 256, 512 and 128 MiB.
  int64_t MaxWasmBytes = 0;
  int64_t MaxInputBytes = 0;
  int64_t MaxOutputBytes = 0;
  int64_t MaxUIBytes = 0;
  // Places of each app's job and call gates; 0 or less: 2 and 8.
  int64_t PerPluginJobs = 0;
  int64_t PerPluginCalls = 0;
  // The clock apps see; off: read from TAVMO_APP_CLOCK.
  appclock::AppClock Clock;
  // The install serves several tenants.
  bool MultiTenant = false;
  // The warm pool of route calls; 0 or less: half the processors.
  int64_t RoutePool = 0;
  // The runtime's engine (translated; the interpreter for tests).
  wasmkernel::RuntimeSettings::Engine Backend = wasmkernel::RuntimeSettings::Engine::kTranslate;
  // The host engine programs apps may run; none: the host's, probed.
  std::shared_ptr<EngineSet> Engines;
  // The apps' data store; none: apps keep no data ("this tavmo keeps no
  // app data").
  std::shared_ptr<appdata::Store> AppData;
  // The id the schedule's claims carry (the server's identity, which
  // outlives restarts); empty: 16 random hexadecimal characters.
  std::string InstanceID;
};

// The errors of a page load (compared by identity): no such page, and a
// page that no longer serves.
inline const base::Sentinel kErrPageNotFound{"page not found"};
inline const base::Sentinel kErrPageGone{"page is no longer available"};
// What apps' links may hold: exposed copies of one link (each file at
// most kMaxExposedFile), of one app's links together, and the links of one
// app that serve at once.
inline constexpr int64_t kMaxExposedFile = int64_t{64} << 20;
inline constexpr int64_t kMaxExposedLink = int64_t{128} << 20;
inline constexpr int64_t kMaxExposedApp = int64_t{256} << 20;
inline constexpr int64_t kMaxAppLinks = 1000;
// How long the folders of links gone and staging folders left behind
// stay before the page sweep removes them.
inline constexpr base::Duration kStagingKeep = std::chrono::hours(168);

// One exposed copy of an app link, as the link's file list keeps it.
struct PageFileRecord {
  std::string Ref;   // "pub:" and its place in the list
  std::string Name;  // the name visitors see
  std::string File;  // the copy's name in the link folder
  int64_t Size = 0;
  std::string Mime;
};
// The link's records (none for an empty or unreadable list), and the list
// as the row keeps it.
std::vector<PageFileRecord> PageFiles(const model::Share& link);
std::string PageFilesJSON(const std::vector<PageFileRecord>& files);

// One exposed copy opened for a visitor.
struct OpenedPageFile {
  PageFileRecord Record;
  std::unique_ptr<base::File> Body;
  base::Time ModTime{};
};

// One download of an asset that calls wait for.
struct AssetFlight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int64_t size = 0;
  std::optional<base::Error> err;
};
// An app's asset cache folder inside the registry folder.
std::string AssetCacheDir(std::string_view registry_dir, std::string_view app);
// Removes the folder's least recently used assets (files named by 64
// lower-case hex digits) until they hold at most bound bytes, never keep.
void TrimAssets(const std::string& folder, const std::string& keep, int64_t bound);

// The defaults filled in: the numbers, the logger.
RegistryOptions WithDefaults(RegistryOptions opt);

// A one-place queue of nudges: a send never waits and is dropped while a
// nudge is pending; the receiver takes it.
class Nudge {
 public:
  void Send();
  // Whether a nudge came within wait (ctx ending first: no).
  bool Wait(const base::Context& ctx, base::Duration wait);
  // Ends the queue: waits answer no at once, sends are dropped.
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

class Registry;

// An installed app's office engine as the office back ends are given it:
// paths inside the app's folder, the pins it was installed with.
struct OfficeEnginePackage {
  std::string App, Version;
  pluginwire::Text Label;
  std::string Engine, EngineSHA256, UI, UISHA256, EditorDir;
  bool operator==(const OfficeEnginePackage&) const = default;
};

// The kept earlier version an app's status shows.
struct PreviousVersion {
  std::string Version;
  base::Time ReplacedAt{};
  // A sentence in the caller's language, filled by the administration.
  std::string Message;
  // The kept version had an interface bundle.
  bool UI = false;
};

// The kept version's interface bundle and the grants it ran with.
struct KeptUI {
  UIBundlePtr Bundle;
  appmanifest::Grants Grants;
};

// Told of every successful upgrade or rollback: the app's name and its
// new version.
using UpgradeListener = std::function<void(std::string_view name, std::string_view version)>;

// The kept versions folder of an app's name, below the registry folder.
std::string KeptVersionsDir(std::string_view registry_dir, std::string_view name);
// A kept folder's name: nanoseconds since 1970 and the version with every
// run of characters other than letters, digits, ".", "_" and "-" as one
// "_".
std::string KeptFolderName(int64_t unix_nanos, std::string_view version);

// The office engine archive's limits: one member, and all of them
// unpacked.
inline constexpr uint64_t kEngineMaxEntryBytes = uint64_t{160} << 20;
inline constexpr uint64_t kEngineMaxUnpackedBytes = uint64_t{512} << 20;
// An office engine archive (engine.zip) held to its rules, each member
// streamed once: files and folders only, plain relative names unique
// without regard to case, stored or deflated, within the limits, every
// ".wasm" member beginning with the WebAssembly magic, and the engine's
// own programs present.
base::Status CheckEngineZip(std::string_view bytes);
// The largest office engine archive.
inline constexpr int64_t kEngineMaxZipBytes = int64_t{256} << 20;
// An app folder's office engine archive ("engine.zip", 0600); nothing for
// none.
base::Status WriteEngine(const std::string& folder, const StagedEngine* engine);

// A guarded download of app files: the body at an address, refused past
// limit bytes; its errors carry a FetchError.
using Download = std::function<base::Result<std::string>(const base::Context& ctx, std::string_view url, int64_t limit)>;
// The office engine archive of an install from a repository or an
// address: none without an engines.office block or for a review (nothing
// is downloaded); else download's body at resolve of engines.office.url,
// within the archive's limit, as the install's Engine. A blank address is
// "manifest_invalid"; a failed download the fetch refusal for the address
// ("module_not_found" for a 404), its message "office engine: " and why.
base::Result<std::shared_ptr<base::Reader>> FetchEngine(const base::Context& ctx, const appmanifest::Manifest& m,
                                                        const std::function<std::string(std::string_view)>& resolve,
                                                        bool review, const Download& download);

// The code host's addresses: the web base recorded in repository sources
// and accepted in front of a repository name, and the default raw-file and
// API bases.
inline constexpr std::string_view kGitHubWebBase = "https://github.com/";
inline constexpr std::string_view kGitHubWebHost = "github.com/";
inline constexpr std::string_view kGitHubRawDefault = "https://raw.githubusercontent.com";
inline constexpr std::string_view kGitHubAPIDefault = "https://api.github.com";
// The download limits of manifests, release lists and extras catalogues.
inline constexpr int64_t kManifestFetchBytes = int64_t{16} << 20;
inline constexpr int64_t kReleaseListBytes = int64_t{4} << 20;
// A repository as given reduced to what should be owner/name: one web
// address or bare host in front, white space, ".git" and one "/" behind
// taken off. RepoNameOK says whether it is owner/name.
std::string NormalizeRepo(std::string_view repo);
bool RepoNameOK(std::string_view repo);
// One path segment percent-encoded ("/" becomes "%2F").
std::string EscapeSegment(std::string_view s);

// The update record of one app, stored as JSON in its row.
struct AutoUpdated {
  std::string From, To;
  std::optional<base::Time> At;
};
struct UpdateInfo {
  std::optional<base::Time> CheckedAt;
  std::string Status;  // "current", "available", "needs_approval", "incompatible", "check_failed"
  std::string Version, Ref, Requires, Notes;
  std::vector<std::string> Added;
  bool AddsModule = false;
  std::optional<InstallRefusal> Refusal;
  std::optional<AutoUpdated> Auto;
  std::string Announced;  // the last notice sent: status "@" version
};
// Every key left out when empty.
nlohmann::json ToJSON(const UpdateInfo& u);
// The record of JSON text; what decodes of a damaged text.
UpdateInfo UpdateInfoOf(std::string_view text);
// What one check of every app's source found.
struct UpdateReport {
  base::Time CheckedAt{};
  int64_t Checked = 0;
  std::vector<std::string> Updated, Available, NeedsApproval, Failed;
};
// The setting that keeps the time of the last completed check.
inline constexpr std::string_view kUpdatesCheckedKey = "app_plugins.updates_checked_at";
// Release notes kept of a release, in bytes (then "…").
inline constexpr size_t kReleaseNotesBytes = 8192;
// An upgrade to the offered version or beyond settles the row's record to
// "current" (its time, auto and announced kept); the row is changed only
// in memory.
void SettleUpdate(model::AppPlugin& row, std::string_view version);
// An app's recorded source.
struct AppSource {
  bool Has = false;
  std::string Kind;  // "github" or "url"
  std::string Repo, Tag, ManifestURL, ModuleURL;
};
AppSource SourceOf(const model::AppPlugin& row, const appmanifest::Manifest& m);
// The releases of a list (JSON text) newer than installed, newest first:
// tag and notes; drafts, pre-releases and tags that are no release
// versions left out.
base::Result<std::vector<std::pair<std::string, std::string>>> NewerReleases(std::string_view list,
                                                                             const semver::Version& installed);

// A signing authority of a tenant as its administrators see it; the
// certificate's names, fingerprint and validity stay empty when it does
// not read.
struct CAList {
  std::string ID, Subject, Issuer, Fingerprint;
  bool Imported = false;
  base::Time NotBefore{}, NotAfter{}, CreatedAt{};
  std::optional<base::Time> RetiredAt;
  bool Live = false;
};
// id, subject, issuer, fingerprint, imported, not_before, not_after,
// created_at, retired_at (left out when absent), live.
nlohmann::ordered_json ToJSON(const CAList& c);
// A word of advice about an imported authority.
struct CANote {
  std::string Code, Message;
  bool operator==(const CANote&) const = default;
};

// The limits an app draws thumbnails under; 0 stands for the default.
struct ThumbLimits {
  int64_t MaxInputMB = 0, TimeoutS = 0, MemoryMB = 0, Concurrency = 0;
  bool operator==(const ThumbLimits&) const = default;
};

// What an app is asked to draw a thumbnail of: the node, its routing type
// and size, and its content to read.
struct ThumbDraw {
  int64_t NodeID = 0, StorageID = 0;
  std::string Path, Name, Mime;
  int64_t Size = 0;
  base::Reader* Body = nullptr;
};
// The largest drawing answer read, and the image it may hold.
inline constexpr int64_t kThumbAnswerBytes = int64_t{8} << 20;
inline constexpr int64_t kThumbImageBytes = int64_t{4} << 20;
// How long the stored thumbnail limits are reused.
inline constexpr base::Duration kThumbLimitsFor = std::chrono::seconds(10);

// One installed app.
class Installed : public std::enable_shared_from_this<Installed> {
 public:
  model::AppPlugin Row;
  appmanifest::Manifest Manifest;
  appmanifest::Grants Grants;
  // The granted permissions, sorted by byte order.
  std::vector<appmanifest::Permission> Perms;

  struct StateReport {
    std::string Word;
    std::string Reason;
  };
  // The word and reason; "setup" for a running app that waits to be set
  // up.
  StateReport State() const;
  // The call error code of the failure that set the state, else empty.
  std::string StateCode() const;
  // Whether the row names a module file.
  bool HasModule() const { return !Row.WasmPath.empty(); }
  // The module to call, or an "unsupported" call error.
  base::Result<CompiledPtr> Running() const;
  // The interface bundle; none without a ui block or before it loaded.
  UIBundlePtr UI() const;
  // The interface's summary for the administration; none without a ui
  // block.
  std::optional<UIInfo> UISummary() const;
  // The bundle when its short id is short_id.
  UIBundlePtr UIBundleFor(std::string_view short_id) const;

  // The kept earlier version's row, or none.
  std::optional<model::AppPluginVersion> Previous() const;
  // Sets the kept row and forgets its cached interface bundle.
  void SetPrevious(std::optional<model::AppPluginVersion> row);
  std::optional<PreviousVersion> PreviousInfo() const;

  // Adds a line to the app's log ("info", "warn", "error").
  void Log(std::string_view level, std::string_view text) const { logs_->Add(level, text); }
  const std::shared_ptr<pluginlog::Log>& Logs() const { return logs_; }
  const std::shared_ptr<CallGate>& Calls() const { return calls_; }
  const std::shared_ptr<CallGate>& Jobs() const { return jobs_; }
  // What a call of the runtime knows of this app.
  std::shared_ptr<AppHost> Host() const;
  // The app's mails this hour and signatures this minute (memory only;
  // a new record for the app starts them empty).
  RateWindow& MailRate() const { return *mailRate_; }
  RateWindow& SignRate() const { return *signRate_; }

  // The kinds the app draws thumbnails of: the thumbnails block's
  // extensions and media types whose permission was granted, in manifest
  // order.
  std::pair<std::vector<std::string>, std::vector<std::string>> ThumbKinds() const;
  // Running, with a module and at least one granted thumbnail kind.
  bool DrawsThumbnails() const;

  // Sets the word and reason and clears the code; nudges the route queue
  // and logs a reason.
  void SetState(std::string_view word, std::string_view reason);
  // SetState with the error's text, then the code of the call error it
  // carries.
  void SetCallFailure(std::string_view word, const base::Error& err);

 private:
  friend class Registry;
  bool waitsForSetupLocked() const;

  mutable std::shared_mutex mu_;
  CompiledPtr compiled_;
  UIBundlePtr ui_;
  std::string state_{kStateDisabled};
  std::string stateErr_;
  std::string stateCode_;
  std::optional<SetupRecord> setup_;
  Registry* reg_ = nullptr;
  std::shared_ptr<pluginlog::Log> logs_;
  std::shared_ptr<CallGate> jobs_;
  std::shared_ptr<CallGate> calls_;
  // The kept version: its row and, once asked for, its interface bundle;
  // the bundle loads under prevMu_, so concurrent requests load it once.
  mutable std::mutex prevMu_;
  std::optional<model::AppPluginVersion> prevRow_;
  mutable UIBundlePtr prevUI_;
  std::shared_ptr<RateWindow> mailRate_ = std::make_shared<RateWindow>(base::hours(1));
  std::shared_ptr<RateWindow> signRate_ = std::make_shared<RateWindow>(base::minutes(1));

  // The thumbnail state (thumbs.cpp), under its own lock: the stored limits
  // last read and when, the gate of drawings at once, and the module
  // compiled for a memory limit other than the app's own.
  struct thumbState {
    std::mutex mu;
    std::optional<ThumbLimits> stored;
    base::Time readAt{};
    std::shared_ptr<CallGate> slots;
    CompiledPtr compiled;
    int64_t pages = 0;
  };
  std::shared_ptr<thumbState> thumb_ = std::make_shared<thumbState>();
  // A place among the app's drawings at once (a new gate when the
  // concurrency changed); the context's error when it ends first.
  base::Result<CallGate::Place> thumbSlot(const base::Context& ctx, int64_t concurrency) const;
  // Closes and forgets the thumbnail module.
  void dropThumbModule(const base::Context& ctx) const;
};
using InstalledPtr = std::shared_ptr<Installed>;

// A page link and the app that serves it (none when it is not installed).
struct LoadedPage {
  model::Share Link;
  std::optional<InstalledPtr> App;
};


// The permission changes of an upgrade to m: added (not granted now),
// removed (granted now, not asked for), whether a language pack becomes
// an app.
DryRunUpgrade UpgradeOf(const Installed& installed, const appmanifest::Manifest& m);
// The rest of an upgrade's review: module, interface (and its files),
// signature and host range before and after, the notes.
void UpgradeReview(DryRunUpgrade& u, const Installed& installed, const Staged& s, std::string_view notes);

// One app for the administration.
struct Status {
  int64_t ID = 0;
  std::string Name, Version;
  pluginwire::Text Label, Description;
  std::string Icon, Homepage;
  bool Enabled = false;
  std::string State, StateError;
  std::string Source, SourceURL, ManifestURL;
  std::string SHA256;
  bool Signed = false;
  std::vector<std::string> Permissions;
  bool Scheduled = false;
  int64_t Actions = 0, Views = 0, PublicPages = 0;
  std::string Kind;  // "app" or "language_pack"
  std::vector<LanguageRow> Languages;
  std::optional<appmanifest::Compat> Compat;
  std::string UpdateSource;
  // The last update check's record; none before the first.
  std::optional<UpdateInfo> Update;
  std::string UpdateSaid;
  bool Engine = false;
  std::optional<PreviousVersion> Previous;
  base::Time CreatedAt{}, UpdatedAt{};
};
// The JSON the administration shows, keys in their fixed order.
nlohmann::ordered_json ToJSON(const Status& s);

// An app's thumbnail limits for its administrator: those in force, as
// stored, the defaults and the bounds, and the kinds it draws.
struct ThumbLimitsAnswer {
  ThumbLimits Values, Stored, Defaults, Min, Max;
  std::vector<std::string> Ext, Mime;
};
// max_input_mb, timeout_s, memory_mb, concurrency.
nlohmann::ordered_json ToJSON(const ThumbLimits& l);
// values, stored, defaults, min, max, ext, mime.
nlohmann::ordered_json ToJSON(const ThumbLimitsAnswer& a);
// The limits' bounds and defaults for an app of that manifest on a
// server whose largest app input is max_input_bytes; stored filled in.
ThumbLimitsAnswer ThumbLimitsFor(const appmanifest::Manifest& m, int64_t max_input_bytes, const ThumbLimits& stored);

// The viewer views ("app:<name>/<view>", open) and the thumbnail drawer
// ("app:<name>", thumbnail) a manifest offers to the file types.
struct ManifestHandlerLists {
  std::vector<assoc::AppHandler> Open, Thumbnail;
};
ManifestHandlerLists ManifestHandlers(const appmanifest::Manifest& m);

// "language_pack" or "app".
std::string KindOf(const appmanifest::Manifest& m);
// The manifest's permissions as the row stores them: a JSON list of text.
std::string PermsJSONOf(const appmanifest::Manifest& m);
// text cut to kLastErrorBytes (at a character boundary) followed by "…".
std::string ClipLastError(std::string_view text);

// A refused setting value; its text is "setting <key>: <reason>".
struct SettingError {
  appsurface::FieldProblem Problem;
  std::string Text() const { return "setting " + Problem.Key + ": " + Problem.Code; }
  base::Error Err() const;
};
const SettingError* AsSettingError(const base::Error& err);

// An app's settings as its administrator sees them: the stored values of
// declared fields (a stored secret as "***"; no defaults filled in) and the
// declared fields in manifest order.
struct SettingsView {
  std::map<std::string, std::string> Values;
  std::vector<pluginwire::Field> Fields;
};
// values, fields.
nlohmann::ordered_json ToJSON(const SettingsView& v);
// How long route calls reuse an app's public settings.
inline constexpr base::Duration kSettingsCacheFor = std::chrono::seconds(5);
// A settings default as apps read it: a text as it is, true or false, a
// number in its shortest form (1e+06 from one million up, 1e-05 below
// 0.0001), a list's elements so written between "[" and "]" separated by
// blanks; none for null.
std::optional<std::string> DefaultText(const nlohmann::json& v);

// ---- interface calls, new documents and interface extras ----

// The largest answer of an interface call, and of a new document's
// template.
inline constexpr size_t kUICallMaxAnswer = size_t{4} << 20;
inline constexpr int64_t kNewDocMaxTemplate = int64_t{16} << 20;
// The longest method name of an interface call, in bytes.
inline constexpr size_t kUICallMaxMethod = 128;

// A new document type an app offers the file manager.
struct AppNewDocument {
  std::string Key;     // "app:" + app + ":" + ext
  std::string Plugin;
  std::string View;    // the viewer view that opens it
  std::string Ext;     // without the dot
  pluginwire::Text Label;
  std::string Mime;
  bool Template = false;
};
// key, plugin, view, ext, label, mime, template.
nlohmann::ordered_json ToJSON(const AppNewDocument& d);

// The limits of an app's extras.
inline constexpr int64_t kExtraMaxFileBytes = int64_t{128} << 20;
inline constexpr int64_t kExtrasMaxBytes = int64_t{1} << 30;
inline constexpr int64_t kExtrasMaxFiles = 2000;
inline constexpr int64_t kExtraSniffBytes = 8192;
inline constexpr int64_t kExtraCatalogBytes = int64_t{1} << 20;
inline constexpr size_t kExtraCatalogMaxItems = 500;
inline constexpr size_t kExtraItemMaxFiles = 8;
// The longest an item's install may take.
inline constexpr base::Duration kExtraInstallLimit = std::chrono::minutes(10);
// The extras folder inside the registry folder, and its catalogue format.
inline constexpr std::string_view kExtrasFolder = "_extras";
inline constexpr std::string_view kExtrasFormat = "tavmo-extras/1";
// The refusals of the extras, each the whole text of its error.
inline const base::Sentinel kErrExtraPath{"extras: not a path an added file may have"};
inline const base::Sentinel kErrExtrasNotRead{"extras: this app's interface reads no added files"};
inline const base::Sentinel kErrExtraTooLarge{"extras: the file is larger than one added file may be"};
inline const base::Sentinel kErrExtraNotText{"extras: the file is not text"};
inline const base::Sentinel kErrExtrasCeiling{"extras: the app's added files are at their ceiling"};
inline const base::Sentinel kErrNoSuchExtra{"extras: no such added file"};
inline const base::Sentinel kErrExtraKindNotTaken{"extras: this app does not take files of that kind"};
inline const base::Sentinel kErrNoExtraCatalog{"extras: this app's release offers no catalog of that kind"};
inline const base::Sentinel kErrExtraCatalogNoAddress{
    "extras: the catalog is read where the app was installed from, and this install has no such address"};
inline const base::Sentinel kErrNoSuchExtraItem{"extras: the catalog has no such item"};

// One stored extra.
struct ExtraFile {
  std::string Path;  // relative to the app's extras folder, "/" separated
  std::string Kind;
  int64_t Size = 0;
  base::Time Modified{};
  std::string SHA256;  // only in the answer to an upload
};
// path, kind, size, modified, sha256 (left out when empty).
nlohmann::ordered_json ToJSON(const ExtraFile& f);
// What an administrator sees of an app's extras.
struct ExtrasAnswer {
  std::vector<ExtraFile> Files;
  int64_t Bytes = 0;
  int64_t MaxFileBytes = kExtraMaxFileBytes;
  int64_t MaxBytes = kExtrasMaxBytes;
  std::vector<std::string> Kinds, Catalogs;
  bool Read = false;
};
// files, bytes, max_file_bytes, max_bytes, kinds, catalogs, read.
nlohmann::ordered_json ToJSON(const ExtrasAnswer& a);

// A catalogue of extras as its document says.
struct ExtraCatalogFile {
  std::string Path, URL;
  int64_t Size = 0;
  std::string SHA256;
};
struct ExtraCatalogItem {
  std::string ID, Label, License;
  std::vector<ExtraCatalogFile> Files;
};
struct ExtraCatalogDoc {
  std::string Format, Kind;
  std::vector<ExtraCatalogItem> Items;
};
// One item as the administrator sees it.
struct ExtraCatalogRow {
  std::string ID, Label, License;
  int64_t Size = 0;
  int64_t Files = 0;
  bool Installed = false;
  bool Partial = false;
};
struct ExtraCatalogAnswer {
  std::string Kind;
  std::vector<ExtraCatalogRow> Items;
};
// id, label and license (left out when empty), size, files, installed,
// partial (left out when false).
nlohmann::ordered_json ToJSON(const ExtraCatalogRow& r);
// kind, items.
nlohmann::ordered_json ToJSON(const ExtraCatalogAnswer& a);
// A problem with a catalogue or one of its files: "extras: " + File + ": "
// + Msg, or "extras: the catalog: " + Msg without a file.
struct ExtraCatalogError {
  std::string File;
  std::string Msg;
  std::string Text() const;
  base::Error Err() const;
};
const ExtraCatalogError* AsExtraCatalogError(const base::Error& err);
// A catalogue document read and held to its rules for kind; the errors
// are ExtraCatalogErrors.
base::Result<ExtraCatalogDoc> ParseExtraCatalog(std::string_view body, std::string_view kind);

class Registry : public srvtext::Packs, public assoc::Source, public assoc::EngineSource {
 public:
  static base::Result<std::unique_ptr<Registry>> New(RegistryOptions options);
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Reads every app row and brings each app to its state; fails only
  // when the rows cannot be read.
  base::Status Load(const base::Context& ctx);
  void Close(const base::Context& ctx);

  std::optional<InstalledPtr> ByName(std::string_view name) const;
  std::optional<InstalledPtr> ByID(int64_t id) const;
  // Every app, sorted by name.
  std::vector<InstalledPtr> All() const;
  Status StatusOf(const Installed& app) const;
  // The label of the installed app by language; empty for an app that is
  // not installed.
  pluginwire::Text AppLabel(std::string_view name) const;
  // A lock's reason as text and by language: a plain reason as it is (no
  // languages); a reference "msg:<key> <variables>" worded from the
  // holding app's own message with the variables (a JSON object of texts)
  // filled in, English as the text; nothing when the app or the message
  // is gone or the variables do not read.
  std::pair<std::string, pluginwire::Text> LockReason(const model::AppPluginLock& lock) const;
  // The app's log lines after cursor; "not_found" for an unknown id.
  base::Result<pluginlog::Page> Logs(int64_t id, int64_t cursor) const;
  // Every host engine and whether it is available now.
  std::map<std::string, bool> Engines(const base::Context& ctx) const;
  // The office back ends app conversions go through (server assembly).
  void SetOfficeConverter(std::shared_ptr<OfficeConverter> office);
  // The enabled, running apps that bring an office engine, by name.
  std::vector<OfficeEnginePackage> OfficeEngines() const;
  // The same apps as handlers of the engine capability, in that order:
  // id "app:<name>", the one kind "office".
  std::vector<assoc::AppHandler> EngineHandlers() const override;
  // The viewers of the running apps with an interface, and the apps that
  // draw thumbnails, for the file types (thumblimits.cpp).
  std::vector<assoc::AppHandler> OpenHandlers() const override;
  std::vector<assoc::AppHandler> ThumbnailHandlers() const override;
  // The engine host (server assembly); told at once.
  void SetEngineHost(std::shared_ptr<EngineHost> host);

  // The record of a row, not registered: "grant: ..." for a granted
  // permission that does not parse, the manifest's error unchanged.
  base::Result<InstalledPtr> EntryFor(const model::AppPlugin& row) const;
  // Files the record under its id and name; Drop forgets it.
  void Put(const InstalledPtr& app);
  void Drop(const InstalledPtr& app);
  // Brings the app to "running", "failed" or "refused".
  void Compile(const base::Context& ctx, const InstalledPtr& app);

  // The actor record calls give to apps.
  pluginwire::Actor WireActor(const base::Context& ctx, const Installed* app, const model::User& user,
                              std::string_view ip) const;

  // The interface bundle of an install: read from in.UI within
  // MaxUIBytes, held to the manifest's pin or in.UIPin (a signed-only
  // instance wants one), checked and indexed with every file read once,
  // the pages and templates the manifest names found in it, and the
  // mirrored files taken from in.Mirrors or fetched. Refusals are
  // InstallErrors; nothing is written.
  base::Result<StagedUI> StageUI(const base::Context& ctx, const appmanifest::Manifest& m, const InstallInput& in) const;
  // One mirrored file over https through the outbound transport (four
  // redirects at most, never away from https), at most 32 MiB, held to its
  // pin.
  base::Result<std::string> FetchMirror(const base::Context& ctx, std::string_view url, std::string_view sha256) const;

  // Installs an app: staged, held to the host range and the grants, its
  // files written, its row stored and its module compiled; it counts only
  // when the app runs, else nothing of it is left. Two installs of one
  // name run one after the other.
  base::Result<Status> Install(const base::Context& ctx, const InstallInput& in);
  // Replaces an app's version: the new files written over the stashed
  // folder, the row updated once the new module runs; otherwise the
  // previous folder, row and module come back. One upgrade at a time.
  base::Result<Status> Upgrade(const base::Context& ctx, int64_t id, const InstallInput& in);
  // The review of an upgrade: what changes; nothing written.
  base::Result<DryRunAnswer> ReviewUpgrade(const base::Context& ctx, int64_t id, const InstallInput& in) const;
  // Goes back to the app's kept version: its files read back and held to
  // the kept row, then upgraded to like any new version, so the version it
  // replaces is kept in turn. "not_found" when nothing is kept.
  base::Result<Status> Rollback(const base::Context& ctx, int64_t id, std::optional<int64_t> actor,
                                std::string_view lang);
  // The kept version's interface when short_id (16 characters) begins its
  // digest, with that version's grants; none otherwise or when it does not
  // load.
  std::optional<KeptUI> PreviousUIBundle(const Installed& app, std::string_view short_id) const;
  // The interface origin of a request ("scheme://host" and the base path),
  // or none when the request has none.
  using UIOriginFunc = std::function<std::optional<std::string>(const http::Request&)>;
  // The handler of "/_appui/" addresses: GET and HEAD only, no sign-in;
  // every refusal before a file is found is the same 404.
  http::Handler UIHandler(UIOriginFunc origin) const;

  // Switches an app on (compiled again) or off (unloaded), stored first.
  base::Result<Status> SetEnabled(const base::Context& ctx, int64_t id, bool on);
  // Forgets an app: its module closed, its row and its folders removed.
  base::Status Remove(const base::Context& ctx, int64_t id);

  // The review of an install: staged as for the install, nothing written.
  base::Result<DryRunAnswer> Review(const base::Context& ctx, const InstallInput& in) const;
  // The review of a staged install; installed for an upgrade.
  DryRunAnswer DryRun(const base::Context& ctx, const Staged& s, std::string_view lang, const Installed* installed,
                      std::string_view notes) const;

  // ---- app sources (sources.cpp) ----
  // An app read from a repository on the code host at a tag or branch
  // (empty: "main", then "master"), or at a full lower-case commit id
  // beside the tag it is for; a review reads the manifest alone.
  base::Result<InstallInput> FetchGitHub(const base::Context& ctx, std::string_view repo, std::string_view ref,
                                         std::string_view commit, bool review) const;
  // An app read from the address of its manifest and of its module (empty
  // for an app without one), the module pinned by pin or the manifest.
  base::Result<InstallInput> FetchURL(const base::Context& ctx, std::string_view url, std::string_view manifest_url,
                                      std::string_view pin, std::string_view signature, bool review) const;
  // tavmo-app.json of the repository at ref.
  base::Result<std::string> GitHubManifest(const base::Context& ctx, std::string_view repo,
                                           std::string_view ref) const;
  // The one download of app files: https, plain http to the loopback host
  // only, address literals held to the guard, the body refused past limit
  // bytes. Errors carry a FetchError.
  base::Result<std::string> fetch(const base::Context& ctx, std::string_view url, int64_t limit) const;
  // The manifest at the first of refs that has one, and that ref.
  base::Result<std::pair<std::string, std::string>> githubManifest(const base::Context& ctx, std::string_view repo,
                                                                  const std::vector<std::string>& refs) const;
  // The raw-file and API bases without trailing "/".
  std::string githubRaw() const;
  std::string githubAPI() const;
  // The address of a file a manifest names: "{tag}" replaced by tag, an
  // absolute address as it is, else the file in the repository at ref.
  std::string repoFile(std::string_view repo, std::string_view tag, std::string_view ref,
                       std::string_view file) const;
  // The interface bundle of a downloaded manifest (none without a ui block
  // or for a review); resolve turns the manifest's address into the one
  // downloaded.
  base::Result<std::shared_ptr<base::Reader>> fetchUIBundle(const base::Context& ctx, const appmanifest::Manifest& m,
                                                            const std::function<std::string(std::string_view)>& resolve,
                                                            bool review) const;

  // ---- update checks (updates.cpp) ----
  // One check of every app with a source; callers that come while one
  // runs share its report. Refused on a demo instance.
  base::Result<UpdateReport> CheckUpdates(const base::Context& ctx);
  // The newer version of the app from its source, to upgrade to or (Review)
  // to review from its manifest.
  base::Result<InstallInput> FetchUpdate(const base::Context& ctx, int64_t id) const;
  base::Result<InstallInput> ReviewUpdate(const base::Context& ctx, int64_t id) const;
  // The daily check for the life of ctx (or until Close) when on and not a
  // demo instance.
  void StartUpdater(const base::Context& ctx, bool on);
  bool BackgroundUpdates() const;
  // The stored time of the last check; the zero time for none.
  base::Time LastUpdateCheck(const base::Context& ctx) const;
  // Tests: the clock of checks (none: the system's).
  void SetClock(std::function<base::Time()> clock);

  // Reads and checks what an install was given; writes nothing.
  base::Result<Staged> Stage(const base::Context& ctx, const InstallInput& in) const;
  // The digest of bytes (or a digest) held to the expected one and, with
  // trusted keys, to the detached signature; the digest and whether it is
  // signed.
  base::Result<std::pair<std::string, bool>> CheckIntegrity(std::string_view what, std::string_view bytes,
                                                             std::string_view expected, std::string_view signature) const;
  base::Result<std::pair<std::string, bool>> CheckSum(std::string_view what, std::string_view digest,
                                                      std::string_view expected, std::string_view signature) const;
  // Every permission of the manifest granted, else a refusal of code with
  // the missing ones.
  base::Status CheckGrant(const appmanifest::Manifest& m, const std::vector<std::string>& granted,
                          std::string_view code) const;
  // The app folder with the staged files (0700, files 0600).
  base::Status WriteFiles(std::string_view name, const Staged& s, std::string_view manifest) const;
  // Why a compiled app did not start, as a refusal.
  InstallError LoadRefusal(const Installed& app) const;

  // Language packs: the host's catalogue of translatable keys (replaced
  // whole), the coverage rows of a manifest, and the languages running apps
  // offer, the first app by name winning a language or a key.
  void SetCatalogue(const std::vector<std::string>& keys);
  std::vector<LanguageRow> LanguageRows(const appmanifest::Manifest* m) const;
  std::vector<UILocaleInfo> UILocaleList() const;
  std::vector<std::string> UILocaleCodes() const override;
  // The merged texts of a language; none when no running app offers it.
  std::optional<std::map<std::string, std::string>> UILocale(std::string_view tag) const;
  std::optional<std::string> UIString(std::string_view tag, std::string_view key) const override;

  // The wiring, during assembly.
  void SetUIOrigin(std::string_view origin);
  void SetStorageResolver(std::function<base::Result<std::shared_ptr<storage::Driver>>(int64_t)> resolver);
  void SetHomeResolver(std::function<std::string(const model::User&)> home);
  // The user's default place for results ("<storage>://"), empty without
  // a home resolver or a place.
  std::string HomeOf(const model::User& user) const { return home_ ? home_(user) : std::string(); }
  void SetHeldPermissions(std::function<std::vector<std::string>(const model::User&, const Installed&)> held);
  // Where upgrades and rollbacks are announced ("app_updated"); none: not.
  void SetNotifications(std::shared_ptr<notify::Service> sink);
  const std::shared_ptr<notify::Service>& Notifications() const { return notify_; }
  // The outbound collaborators, set at start before any call: where app
  // mails go; on multi-tenant instances, the tenant scope of a user (the
  // directory and the bell stay inside it); whether a user may see a path;
  // the transport of the apps' requests and asset downloads.
  void SetMailer(std::shared_ptr<AppMailer> mailer);
  const std::shared_ptr<AppMailer>& Mailer() const { return mailer_; }
  void SetUserScope(UserScopeFunc fn);
  void SetVisibility(VisibilityFunc fn);
  // The access sets the actor checks of calls read (who may share, lock
  // or hand over a file); none: every such check answers no.
  void SetACL(std::shared_ptr<const acl::Resolver> resolver);
  void SetHTTPTransport(http::ClientOptions transport);

  // The person behind a call: its actor, else the creator of the public
  // page it serves.
  std::optional<model::User> Person(const base::Context& ctx, const Scope& scope) const;
  // The context a call's directory reads run in: the person's tenant
  // scope (an empty one without a person) when users are scoped.
  base::Context DirectoryScope(const base::Context& ctx, const Scope& scope) const;
  // Whether a notice of the call may be addressed to the user: a call on
  // a storage to people whose tenant holds it, else to the person's own
  // tenant.
  bool MayAddress(const base::Context& ctx, const Scope& scope, const model::User& to) const;

  // asset_fetch's downloads (the handler is AssetFetch): the failure of
  // the key less than a minute ago; the running or a new download of it,
  // a task of its own within 120 s; one download into the cache path,
  // answering its bytes or a host error.
  std::optional<base::Error> recentAssetFailure(const std::string& key) const;
  std::shared_ptr<AssetFlight> assetFlight(const std::string& app, const std::string& url, const std::string& digest,
                                           int64_t limit, const std::string& path);
  base::Result<int64_t> downloadAsset(const base::Context& ctx, const std::string& app, const std::string& url,
                                      const std::string& digest, int64_t limit, const std::string& path) const;
  // Enabled people whose e-mail, display name or username holds the
  // query (trimmed, any case), in the catalogue's order, at most 20; none
  // for an empty query. Confined to the context's tenant scope.
  base::Result<std::vector<UserRow>> LookupUsers(const base::Context& ctx, std::string_view query) const;
  void SetUpgradeListener(UpgradeListener listener);

  int64_t MaxOutputBytes() const { return opts_.MaxOutputBytes; }
  int64_t MaxUIBytes() const { return opts_.MaxUIBytes; }
  const std::string& Dir() const { return opts_.Dir; }
  bool RequiresSignature() const { return !trusted_.empty(); }
  const RegistryOptions& Options() const { return opts_; }
  const appclock::AppClock& AppClock() const { return opts_.Clock; }
  const std::string& UIOrigin() const { return uiOrigin_; }
  const std::string& InstanceID() const { return instanceID_; }
  const secretbox::Box& Box() const { return box_; }
  // The download client's guard, when the registry made the client.
  const std::optional<outbound::Policy>& FetchGuard() const { return fetchGuard_; }
  const http::ClientOptions& Outbound() const { return outbound_; }
  const RuntimePtr& Runtime() const { return rt_; }
  // The route-change nudges.
  Nudge& RouteChanges() { return routes_; }
  // Whether Close has begun; read under the upgrade lock.
  bool Closing();
  std::mutex& UpgradeLock() { return upgradeMu_; }

  // ---- the app schedule (schedule.h, schedule.cpp) ----
  // Where scheduled work is queued as jobs (held weakly: the jobs hold
  // the registry).
  void SetJobQueue(const std::shared_ptr<Jobs>& jobs);
  // The job queue; none before it is set or once it is gone.
  std::shared_ptr<Jobs> JobQueue() const;
  // Starts the scheduler's task (nothing in demo mode); it runs until ctx
  // ends or Close.
  void StartScheduler(const base::Context& ctx);
  // One pass at now: the due rows claimed and run one after another;
  // the rows run.
  base::Result<int64_t> RunDueSchedule(const base::Context& ctx, base::Time now);
  // Claims whose process ended go back to "due": with own, every claim
  // of this instance (at start, when none of its runs can be alive), and
  // any claim older than the lease; the rows released.
  base::Result<int64_t> ReleaseScheduleClaims(const base::Context& ctx, base::Time now, bool own);
  // Removes finished rows whose due time is over a week before now.
  int64_t SweepSchedule(const base::Context& ctx, base::Time now);
  // The app's rows by due time, then key.
  base::Result<std::vector<model::AppPluginScheduleItem>> ScheduleOf(const base::Context& ctx, int64_t app_id) const;
  // Brings a running app's wake-up forward to 5 seconds from now.
  void WakeSoon(const base::Context& ctx, int64_t app_id, std::string_view reason);
  // Asks the app what it wants done until window_end.
  base::Result<pluginwire::TickOutput> Tick(const base::Context& ctx, const Installed& app, base::Time now,
                                            base::Time window_end) const;
  // ---- settings and action overrides (settings.cpp, actionrules.cpp) ----
  // The app's settings for its administrator; "not_found" for an unknown
  // id.
  base::Result<SettingsView> Settings(const base::Context& ctx, int64_t id) const;
  // Replaces the app's settings by the declared keys of values (a missing
  // key keeps its value, a secret sent as "***" keeps its sealed value, an
  // empty secret clears it): each value checked against its field (a
  // SettingError), secrets sealed (without a secret key "manifest_invalid"),
  // nothing written unless all pass. Refused on a demo instance.
  base::Status PutSettings(const base::Context& ctx, int64_t id, const std::map<std::string, std::string>& values);
  // The app's settings with sealed values opened (one that does not open
  // counts as unset) and the manifest's defaults for keys without a value:
  // what the settings host function reads.
  base::Result<std::map<std::string, std::string>> OpenSettings(const base::Context& ctx, const Installed& app) const;
  // OpenSettings without the secret fields, as every call context carries
  // them; none when the settings cannot be read.
  std::optional<std::map<std::string, std::string>> PublicSettingsOf(const base::Context& ctx, const Installed& app) const;
  // PublicSettingsOf, empty when it has none.
  std::map<std::string, std::string> PublicSettings(const base::Context& ctx, const Installed& app) const;
  // The public settings route calls read: kept per app for up to 5
  // seconds while the record is the same.
  std::map<std::string, std::string> RouteSettings(const base::Context& ctx, const InstalledPtr& app) const;

  // ---- routes and the link shortener (routes.cpp) ----
  // Calls the app's route export for a visit of one of its addresses in
  // tenant's data scope (a tenant key): the checked answer, a call error
  // ("plugin_error" for an answer that does not decode or pass
  // CheckRouteOutput, the warm pool's own), or kErrRouteNotAnswered when
  // there is nothing to call (no such app or route, the app not running).
  base::Result<pluginwire::RouteOutput> Route(const base::Context& ctx, std::string_view app, std::string_view route,
                                              int64_t tenant, pluginwire::RouteInput in) const;
  // The bases of each of the app's routes that a call for user (none: the
  // server's own) sees, for its call context; routes without a base are
  // left out; none when the manifest declares no routes.
  std::optional<std::map<std::string, std::vector<pluginwire::RouteBase>>> CallRoutes(
      const base::Context& ctx, const Installed& app, const model::User* user) const;
  // The running app with a link shortener and the grant, the first by name.
  std::optional<InstalledPtr> Shortener() const;
  // "app.<shortener>.<requires>" when the shortener names a permission.
  std::string ShortenerRequires() const;
  // Asks the shortener for a short address for user (none: the server
  // asks) from ip: the answer, whose address lies on one of the bases of
  // its route; an empty address passes with the app's reason; a call
  // error; kErrRouteNotAnswered without a shortener or bases.
  base::Result<pluginwire::ShortenOutput> Shorten(const base::Context& ctx, const model::User* user,
                                                  std::string_view locale, std::string_view ip,
                                                  pluginwire::ShortenInput in) const;

  // The data key of a tenant: 0 on an install that is not multi-tenant,
  // for an id below 1 and for the platform's own tenant; the id otherwise,
  // also when the tenant cannot be read. Kept 60 seconds per tenant.
  int64_t TenantKey(const base::Context& ctx, int64_t tenant_id) const;
  // The app's record count and bytes in the data store; 0 and 0 without a
  // store or when it cannot be read.
  appdata::UsageFigures DataUsage(const base::Context& ctx, std::string_view app) const;
  // The data store's driver and whether it keeps data on this node only;
  // empty and false without a store.
  std::pair<std::string, bool> DataInfo() const;
  // The increments of route visits waiting to be written.
  CounterBuffer& Counters() const { return *counters_; }
  // Whether the link token names a live share for a call of the tenant
  // key: not revoked or expired, no app's public page, of that tenant on a
  // multi-tenant install, its creator (when it has one) an enabled
  // account. Answers are kept 5 seconds per token and tenant key.
  bool LinkLive(const base::Context& ctx, std::string_view token, int64_t tenant) const;

  // The override of each visible action, in manifest order.
  base::Result<std::vector<OverrideRow>> Overrides(const base::Context& ctx, int64_t id) const;
  // Replaces the app's overrides: rows of unknown or hidden actions are
  // dropped, a changed rule is checked ("manifest_invalid") and stored as
  // its delta. Refused on a demo instance.
  base::Status PutOverrides(const base::Context& ctx, int64_t id, const std::vector<OverrideRow>& rows);
  // Every manifest action (hidden ones included, their rows ignored) as it
  // applies now.
  base::Result<std::vector<EffectiveAction>> EffectiveActions(const base::Context& ctx, const Installed& app) const;
  // Every engine name and alias to whether it is available now and
  // granted to the app.
  UsableEngines EnginesFor(const base::Context& ctx, const Installed& app) const;
  // Rewrites the app's stored whole rules as deltas (at start; logged).
  void UpgradeLegacyOverrides(const base::Context& ctx, const Installed& app);

  // ---- interface calls and new documents (uicall.cpp) ----
  // Calls the app's ui_call export for its interface view: the inputs
  // (paths of the storage, 0 for none) in the call's scope, the user (none
  // for nobody) with the client address of ctx, the trimmed method and the
  // parameters as given. Answers the result's JSON as the app wrote it
  // ("null" for none). Call errors: "unsupported" (no such app, no module,
  // not running, no such interface, no ui_call export), "refused" (the
  // method), "busy", "plugin_error" (an answer above 4 MiB, malformed, or
  // the app's error in locale) and the runtime's.
  base::Result<std::string> UICall(const base::Context& ctx, std::string_view app, std::string_view view,
                                   int64_t storage_id, const std::vector<std::string>& paths, const model::User* user,
                                   std::string_view locale, std::string_view method, std::string_view params) const;
  // The new document types offered now: apps by name, declarations in
  // manifest order.
  std::vector<AppNewDocument> NewDocuments() const;
  // The offered type of a key; false when it names none or is not offered.
  std::pair<AppNewDocument, bool> NewDocument(std::string_view key) const;
  // The template of an offered type (empty for one without a template).
  base::Result<std::string> NewDocumentBytes(const base::Context& ctx, std::string_view key) const;

  // ---- interface extras (extras.cpp) ----
  // Every id that names no app: "not_found" "no such plugin"; the changes
  // are refused on a demo instance ("demo_refused").
  base::Result<ExtrasAnswer> Extras(const base::Context& ctx, int64_t id) const;
  // Stores body at path: the kind's checks, at most 128 MiB, text kinds
  // without a zero byte in the first 8 KiB, within the app's ceiling (1
  // GiB, 2,000 files; a file replaced does not count). Nothing is left of
  // a refused upload.
  base::Result<ExtraFile> PutExtra(const base::Context& ctx, int64_t id, std::string_view path, base::Reader& body);
  base::Status DeleteExtra(const base::Context& ctx, int64_t id, std::string_view path);
  // The items of the app's catalogue of kind and how far each is stored.
  base::Result<ExtraCatalogAnswer> ExtraCatalog(const base::Context& ctx, int64_t id, std::string_view kind) const;
  // Downloads every file of the item, held to the catalogue's sizes and
  // digests, then stores them one by one; on a failure, the files stored
  // before it with the error.
  std::pair<std::vector<ExtraFile>, base::Status> InstallExtraItem(const base::Context& ctx, int64_t id,
                                                                    std::string_view kind, std::string_view item);
  // An app's extras folder.
  std::string ExtrasDir(std::string_view app) const;

  // ---- thumbnail limits (thumblimits.cpp) ----
  // "not_found": "no such plugin", or "this app draws no thumbnails".
  base::Result<ThumbLimitsAnswer> GetThumbLimits(const base::Context& ctx, int64_t id) const;
  // Stores the four limits (0: the default), each non-zero one held to its
  // bounds in this order ("out_of_range" with the field as Where and the
  // range as Requires), and notes them in the app's log. Refused on a demo
  // instance.
  base::Result<ThumbLimitsAnswer> PutThumbLimits(const base::Context& ctx, int64_t id, const ThumbLimits& l);

  // ---- app thumbnails (thumbs.cpp) ----
  // The largest input in bytes and the time limit of an app that draws
  // thumbnails now; none for any other.
  std::optional<std::pair<int64_t, base::Duration>> AppLimits(std::string_view app) const;
  // The image bytes the app draws of the file, within its limits in a
  // fresh instance and a scope of the thumbnail functions only; a failure
  // is a drawing error (thumb::drawError) naming the app and the limit that
  // stopped it. The hosts the call sent requests to are audited.
  base::Result<std::string> DrawThumbnail(const base::Context& ctx, std::string_view app, const ThumbDraw& req);

  // ---- document signing (sign.cpp) ----
  // Every operation refuses without a secret key ("signing needs
  // TAVMO_SECRET_KEY"); private keys are kept sealed by it. tenant 0 is a
  // single-tenant instance or the platform.
  // The live authority's certificates (made when the tenant has none).
  base::Result<std::string> CACertPEM(const base::Context& ctx, int64_t tenant) const;
  // The live authority, then every other authority of the tenant.
  base::Result<std::string> CACertsPEM(const base::Context& ctx, int64_t tenant) const;
  // The tenant's authorities, newest first; none is made.
  base::Result<std::vector<CAList>> CAs(const base::Context& ctx, int64_t tenant) const;
  // An administrator's own authority, checked, its key sealed, the live
  // ones retired before it is stored. key_pem is wiped however it ends and
  // is never logged.
  base::Result<model::AppPluginSigningKey> ImportCA(const base::Context& ctx, int64_t tenant, std::string_view cert_pem,
                                                    crypto::Secret key_pem) const;
  // What an import of the certificate would be told; none when it does
  // not read.
  std::vector<CANote> ImportNotes(std::string_view cert_pem) const;
  // Retires the tenant's live authorities; the next use makes a new one.
  base::Status RotateCA(const base::Context& ctx, int64_t tenant) const;

  // The signing functions' parts (sign.cpp), for its host functions.
  struct signingCA {
    model::AppPluginSigningKey Row;
    crypto::PrivateKey Key;
    crypto::Certificate Cert;
  };
  base::Result<signingCA> caFor(const base::Context& ctx, int64_t tenant) const;
  // The app's platform seal in the tenant: kept while it still holds,
  // else renewed; with the authority's certificate.
  base::Result<std::pair<model::AppPluginSigningKey, crypto::Certificate>> sealFor(const base::Context& ctx,
                                                                                  int64_t tenant,
                                                                                  const Installed& app) const;
  base::Result<model::AppPluginSigningKey> storeKey(const base::Context& ctx, int64_t tenant, int64_t plugin,
                                                    std::string_view purpose, std::string_view subject,
                                                    std::string_view cert_der, const crypto::PrivateKey& key,
                                                    base::Time not_after) const;
  // The row's private key opened (an ECDSA one), with its certificate.
  base::Result<std::pair<crypto::PrivateKey, crypto::Certificate>> openKey(const model::AppPluginSigningKey& row) const;
  // ---- app links, public pages and app locks (pages.cpp, sharefn.cpp) ----
  // The share service links are made through (server assembly); without
  // one share_create answers "internal".
  void SetShares(std::shared_ptr<share::Service> shares);
  const std::shared_ptr<share::Service>& Shares() const { return shares_; }
  // The server's public address (trailing "/" dropped), and an optional
  // origin per storage; set at start before any call.
  void SetPublicURL(std::string_view address);
  void SetOrigins(std::function<std::string(const base::Context&, int64_t storage_id)> origin);
  // Records a file the storage has and the catalogue has not seen yet
  // (server assembly); without it such a file has no node for a link.
  using CatalogueFunc =
      std::function<base::Result<model::Node>(const base::Context&, int64_t storage_id, std::string_view path)>;
  void SetCatalogueInput(CatalogueFunc fn);
  // The node of an input of the app's call, catalogued now when the
  // catalogue has not seen it (noted in the app's log); none otherwise.
  std::optional<model::Node> CatalogueInput(const base::Context& ctx, const AppHost& app, int64_t storage_id,
                                            std::string_view path) const;
  // The address of a link: the storage's origin, else the public address,
  // "/s/" and the token.
  std::string LinkURL(const base::Context& ctx, int64_t storage_id, std::string_view token) const;
  // The folder of an app's link folders, and of one link's copies.
  std::string PagesDir(std::string_view app) const;
  std::string PageDir(std::string_view app, std::string_view token) const;
  // The share service's longest link lifetime in days for calls of an app
  // holding public_pages (0: no ceiling); none otherwise.
  std::optional<int64_t> LinkCeiling(const base::Context& ctx, const Installed& app) const;
  // The audit row of a link an app made.
  void AuditShareCreate(const base::Context& ctx, const Installed& app, const model::Share& row, bool has_pin,
                        std::string_view output_ref) const;
  // Opens the links promised for an output just written at path of the
  // storage (the job runner, after each output), then takes the lock
  // promised for it.
  void KeepPromisedShares(const base::Context& ctx, Scope& scope, const Installed& app, int64_t storage_id,
                          std::string_view ref, std::string_view path) const;
  void KeepPromisedLock(const base::Context& ctx, Scope& scope, const Installed& app, int64_t storage_id,
                        std::string_view ref, std::string_view path) const;

  // The page link of a token (trimmed, any case): kErrPageNotFound, or
  // kErrPageGone (with the row, and the app when it is installed) when the
  // link no longer serves or its app is gone or not running.
  base::Result<LoadedPage> LoadPage(const base::Context& ctx, std::string_view token) const;
  // The label of the manifest's public page of the link; none when the
  // app or the page is not there.
  std::optional<pluginwire::Text> PageTitle(const model::Share& link) const;
  // The exposed copy of ref, opened; kErrPageNotFound.
  base::Result<OpenedPageFile> PageFile(const model::Share& link, std::string_view ref) const;
  // A visitor's event for the app's page_event export: the sanitised
  // surface without an open request, or a call error. "open" counts a
  // visit.
  base::Result<pluginwire::Surface> PageEvent(const base::Context& ctx, model::Share& link, const InstalledPtr& app,
                                              std::string_view visitor_ip, pluginwire::ViewEventInput in) const;
  // The storage and path (no leading "/") of the link's node; 0 and empty
  // when it is gone.
  std::pair<int64_t, std::string> PageAnchor(const base::Context& ctx, const model::Share& link) const;
  // Whether the path of the storage still lies inside the root the link
  // recorded (always, without one).
  bool LinkHolds(const base::Context& ctx, const model::Share& link, int64_t storage_id, std::string_view path) const;
  // Removes the folders of links deleted or no longer serving and staging
  // folders older than kStagingKeep; how many went.
  int64_t SweepPages(const base::Context& ctx) const;
  // The app locks in force on a storage (every storage for 0 or less),
  // oldest first.
  base::Result<std::vector<model::AppPluginLock>> Locks(const base::Context& ctx, int64_t storage_id) const;
  // Lifts the lock at the path (expired or not), noted in the holding
  // app's log; false when nothing is locked there.
  base::Result<bool> Unlock(const base::Context& ctx, int64_t storage_id, std::string_view path) const;
  // The storage's name; empty when it is not found.
  std::string StorageName(const base::Context& ctx, int64_t storage_id) const;

  // ---- setup and route bases (setup.cpp) ----
  // Every id that names no app: "not_found" "no such plugin".
  // The setup screen's answer (state, needed, done, completed_at, app_step,
  // routes, permissions, data, warning, own_hosts).
  base::Result<nlohmann::ordered_json> SetupStatus(const base::Context& ctx, int64_t id, std::string_view lang) const;
  // An event of the app step: the sanitized surface (no open or job) and
  // whether the step is done now.
  base::Result<std::pair<pluginwire::Surface, bool>> SetupView(const base::Context& ctx, int64_t id,
                                                              const model::User* user, std::string_view locale,
                                                              pluginwire::ViewEventInput in);
  base::Result<SetupBaseView> AddRouteBase(const base::Context& ctx, int64_t id, std::string_view route,
                                           std::string_view host, std::string_view prefix, int64_t tenant_id,
                                           bool make_default);
  base::Result<SetupBaseView> PatchRouteBase(const base::Context& ctx, int64_t id, int64_t base_id,
                                             std::optional<bool> enabled, std::optional<bool> make_default);
  base::Status DeleteRouteBase(const base::Context& ctx, int64_t id, int64_t base_id);
  base::Status CompleteSetup(const base::Context& ctx, int64_t id, int64_t actor);
  // The router's hooks, set once at start. SetRoutesChanged calls fn at
  // once, then on every change and every 10 seconds until Close.
  void SetRouteHosts(SetupHosts hosts);
  void SetRoutesChanged(std::function<void()> fn);
  // Every base of the running, set-up apps with a module, longest prefix
  // first (apps by name, routes in manifest order, bases as stored).
  std::vector<ServedBase> RouteBases() const;
  // The app's enabled bases of a route its own calls see: those on the
  // own hosts (addressed for tenant) and, multi-tenant, the dedicated ones
  // of tenant (every one otherwise).
  std::vector<pluginwire::RouteBase> AppRouteBases(const base::Context& ctx, const Installed& app,
                                                   std::string_view route, int64_t tenant) const;
  // A copy of the app's record (empty when it has none).
  SetupRecord SetupOf(const Installed& app) const;

  // ---- erasure (erase.cpp) ----
  base::Result<EraseAnswer> EraseFacts(const base::Context& ctx, int64_t id, std::string_view lang) const;
  // The facts and, when there is anything to erase and the trimmed word is
  // not the app's name exactly, "confirm_mismatch".
  RemoveCheck ConfirmRemove(const base::Context& ctx, int64_t id, std::string_view word, std::string_view lang) const;
  // Back to setup with its data erased; bases and base ids kept.
  base::Status Reconfigure(const base::Context& ctx, int64_t id, std::string_view word, int64_t actor);

 private:
  friend class Installed;
  explicit Registry(RegistryOptions opts) : opts_(std::move(opts)) {}

  void routesChanged() { routes_.Send(); }
  // Cancels the asset downloads and waits for their tasks.
  void endAssetDownloads();
  // Setup records: read at load, saved (memory changed only once stored,
  // then the routes nudged), forgotten at removal.
  std::map<std::string, SetupRecord, std::less<>> loadSetups(const base::Context& ctx);
  base::Status saveSetup(const base::Context& ctx, Installed& app, const SetupRecord& rec);
  base::Status forgetSetup(const base::Context& ctx, std::string_view name);
  std::string baseURL(const base::Context& ctx, const RouteBaseRow& b, int64_t tenant) const;
  base::Result<CompiledPtr> compiledForSetup(const Installed& app) const;
  SetupHosts routeHosts() const;
  // Reset export, counters, data store, kept rows, live shares; the first
  // error of the store drop, the kept rows and the share listing.
  base::Status eraseData(const base::Context& ctx, const Installed& app, bool removing);
  void recoverInterruptedUpgrade(const model::AppPlugin& row);
  void persistError(const base::Context& ctx, Installed& app, std::string_view text);
  // The state and the stored reason of a failure.
  void fail(const base::Context& ctx, Installed& app, std::string_view word, const base::Error& err);
  base::Status checkTickExport(const base::Context& ctx, const Installed& app, Compiled& module) const;
  std::string appDir(const Installed& app) const;
  // One path of one bundle, with the grants it runs with and the
  // interface base its policy names.
  // The screen scope of an interface call: the storage's driver, name and
  // read-only mark, the caller's confinement root, the paths as inputs.
  base::Result<ScopePtr> screenScope(const base::Context& ctx, const Installed& app, int64_t storage_id,
                                     const std::vector<std::string>& paths, const model::User* user,
                                     std::string_view locale) const;
  struct newDocFound {
    InstalledPtr app;
    const pluginwire::NewDocument* doc = nullptr;
  };
  std::optional<newDocFound> newDocByKey(std::string_view key) const;
  std::pair<AppNewDocument, bool> newDocOf(const Installed& app, const pluginwire::NewDocument& doc) const;
  // An extra of the bundle's app answered, or false (then not found).
  bool serveExtra(http::ResponseWriter& w, http::Request& r, const appmanifest::Grants& grants, const UIBundle& bundle,
                  std::string_view path) const;
  base::Result<std::vector<ExtraFile>> listExtras(std::string_view app) const;
  struct extraCatalog {
    ExtraCatalogDoc doc;
    base::URL at;
  };
  base::Result<std::string> extrasAddress(const Installed& app, std::string_view address) const;
  base::Result<extraCatalog> readExtraCatalog(const base::Context& ctx, const Installed& app,
                                              std::string_view kind) const;
  // Orders the last step of uploads against removals.
  mutable std::mutex extrasMu_;
  void serveUIFile(http::ResponseWriter& w, http::Request& r, const appmanifest::Grants& grants,
                   const UIBundle& bundle, std::string_view path, std::string_view base) const;
  // The app's interface bundle loaded and kept (none without a ui
  // block); on failure the one it had stays.
  base::Status loadUI(Installed& app) const;

  // The stored thumbnail limits (zeros for none or an unreadable row),
  // read at most every kThumbLimitsFor; and with the defaults filled in.
  ThumbLimits storedThumbLimits(const base::Context& ctx, const Installed& app) const;
  ThumbLimits thumbLimitsOf(const base::Context& ctx, const Installed& app) const;
  // The module a drawing of memory_mb runs in: the app's own at its own
  // ceiling, else one compiled for it and kept.
  base::Result<CompiledPtr> thumbCompiled(const base::Context& ctx, const Installed& app, int64_t memory_mb) const;
  void auditThumbSent(const Installed& app, const Scope& scope, const ThumbDraw& req, int64_t spooled) const;
  // A module check of Compile: a thumbnails block needs the export.
  base::Status checkThumbnailExport(const base::Context& ctx, const Installed& app, Compiled& module) const;

  // The other app, not switched off, that shortens links.
  std::optional<std::string> ShortenerTaken(std::string_view except) const;
  model::AppPlugin RowOf(const Staged& s, const InstallInput& in) const;
  void Unload(const base::Context& ctx, Installed& app);
  base::Status writeFilesInto(const std::string& folder, const Staged& s, std::string_view manifest) const;
  // The office engine of an install: read within its limit, held to the
  // manifest's pin and the archive rules, the editor's folders found in
  // the staged interface.
  base::Result<StagedEngine> stageEngine(const appmanifest::Manifest& m, const InstallInput& in,
                                         const StagedUI* ui) const;
  // A language pack's install: its manifest alone, held to the pin and the
  // signature; a module, bundle or engine is refused.
  base::Result<Staged> stagePack(Staged s, const InstallInput& in) const;
  // Tell the engine host (outside the registry's lock); nothing without one.
  void enginesChanged() const;
  void releaseEngine(std::string_view name) const;
  // The installed engine.zip streamed against the manifest's pin.
  base::Status checkInstalledEngine(const Installed& app) const;
  // Kept versions: the replaced version's stash moved to its kept folder
  // and recorded, older ones pruned (best effort: failures are logged).
  void keepPrevious(const base::Context& ctx, const model::AppPlugin& old, const std::string& stash,
                    std::optional<int64_t> actor);
  // The app's newest kept row onto its record; at start (sweep) kept
  // folders no row names are removed.
  void loadPrevious(const base::Context& ctx, Installed& app, bool sweep = false);
  base::Result<InstallInput> keptInput(std::string_view name, const model::AppPluginVersion& row) const;
  // The audit entry, the notification and the listener of a successful
  // upgrade or rollback.
  void afterUpgrade(const base::Context& ctx, const Installed& app, const model::AppPlugin& old,
                    const InstallInput& in, const DryRunUpgrade* changes);

  // The schedule's parts (schedule.cpp).
  struct storedItems {
    int64_t stored = 0, beyond = 0, refused = 0;
    std::string why;
  };
  base::Duration untilNextDue(const base::Context& ctx, base::Time now) const;
  void setWakeup(const base::Context& ctx, const Installed& app, base::Duration delay, std::string_view reason);
  void runClaimed(const base::Context& ctx, const model::AppPluginScheduleItem& row, base::Time now);
  void runWakeup(const base::Context& ctx, const Installed& app, const model::AppPluginScheduleItem& row,
                 base::Time now);
  void runScheduledItem(const base::Context& ctx, const Installed& app, const model::AppPluginScheduleItem& row);
  storedItems storeItems(const base::Context& ctx, const Installed& app, const std::vector<pluginwire::ScheduleItem>& items,
                         base::Time now, base::Time window_end);
  std::string scheduleOwns(const base::Context& ctx, const Installed& app, const model::Storage& st,
                           const std::vector<std::string>& paths) const;
  void finish(const model::AppPluginScheduleItem& row, std::string_view status, std::string_view job_id,
              std::string_view note, std::optional<base::Time> next_due) const;
  // The action ids the administrator switched off; none when the
  // overrides cannot be read (logged).
  std::vector<std::string> switchedOff(const base::Context& ctx, const Installed& app) const;

  // The update checks: one flight at a time, the background flag, the
  // clock and the daily task.
  struct updateCandidate {
    appmanifest::Manifest M;
    std::string Version, Ref, Notes, Requires, Reason;
  };
  struct updateFlight {
    bool done = false;
    UpdateReport report;
    std::optional<base::Error> err;
  };
  base::Time clock() const;
  bool isClosing();
  base::Result<std::pair<std::optional<updateCandidate>, std::optional<updateCandidate>>> findUpdate(
      const base::Context& ctx, const Installed& app, const AppSource& src) const;
  base::Result<InstallInput> fetchNewer(const base::Context& ctx, int64_t id, bool review) const;
  UpdateReport runUpdateCheck(const base::Context& ctx);
  UpdateInfo checkApp(const base::Context& ctx, const Installed& app, const AppSource& src, base::Time now);
  void announce(const base::Context& ctx, const Installed& app, UpdateInfo& info);
  void saveUpdate(const base::Context& ctx, const Installed& app, const UpdateInfo& info);
  mutable std::mutex updMu_;
  std::condition_variable updDone_;
  std::shared_ptr<updateFlight> flight_;
  bool background_ = false;
  std::function<base::Time()> clock_;
  std::thread updater_;
  base::CancelFunc updaterCancel_ = [] {};

  RegistryOptions opts_;
  keylock::Map installLocks_;
  base::Logger log_;
  RuntimePtr rt_;
  secretbox::Box box_;
  std::vector<plugsig::PublicKey> trusted_;
  std::optional<outbound::Policy> fetchGuard_;
  http::ClientOptions outbound_;
  std::string instanceID_;
  std::string uiOrigin_;
  std::function<std::string(const model::User&)> home_;
  std::function<std::vector<std::string>(const model::User&, const Installed&)> heldPerms_;
  std::shared_ptr<notify::Service> notify_;
  std::shared_ptr<AppMailer> mailer_;
  UserScopeFunc userScope_;
  std::shared_ptr<CallServices> services_;
  std::shared_ptr<db::Store> directory_;
  UpgradeListener upgradeListener_;

  // Asset downloads: running by app "/" digest, and the failures of the
  // last minute; tasks of their own, ended by Close.
  struct AssetFail {
    base::Error err;
    base::Time at;
  };
  mutable std::mutex assetMu_;
  std::map<std::string, std::shared_ptr<AssetFlight>> assetFlights_;
  std::map<std::string, AssetFail> assetFails_;
  std::condition_variable assetsIdle_;
  int assetTasks_ = 0;
  base::Context assetRoot_;
  base::CancelFunc assetCancel_ = [] {};

  // Every change of a signing authority or a platform seal, for all
  // tenants.
  mutable std::mutex signMu_;
  base::Result<model::AppPluginSigningKey> newCA(const base::Context& ctx, int64_t tenant) const;
  base::Result<std::pair<crypto::PrivateKey, crypto::Certificate>> unsealKey(
      const model::AppPluginSigningKey& row) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<EngineHost> engineHost_;
  std::map<int64_t, InstalledPtr> byID_;
  std::map<std::string, InstalledPtr, std::less<>> byName_;
  std::map<std::string, SetupRecord, std::less<>> setups_;
  // Serialises every change of setup records.
  mutable std::mutex setupMu_;
  mutable std::mutex hostsMu_;
  SetupHosts hosts_;
  std::thread forwarder_;

  std::atomic<std::shared_ptr<const std::set<std::string, std::less<>>>> cat_;
  Nudge routes_;
  std::mutex upgradeMu_;
  bool closing_ = false;

  mutable std::mutex scheduleMu_;
  std::weak_ptr<Jobs> jobs_;
  std::thread scheduler_;
  Nudge scheduleStop_;

  // Route calls' public settings by app name.
  struct cachedSettings {
    std::weak_ptr<const Installed> app;
    std::map<std::string, std::string> vals;
    base::Time at{};
  };
  mutable std::mutex settingsMu_;
  mutable std::map<std::string, cachedSettings, std::less<>> settingsCache_;

  // The data functions' counter buffer, and tenant keys by tenant id with
  // the time they were found.
  std::shared_ptr<CounterBuffer> counters_ = std::make_shared<CounterBuffer>();
  // App links: the share service, the public address and storage origins.
  std::shared_ptr<share::Service> shares_;
  std::string publicBase_;
  std::function<std::string(const base::Context&, int64_t)> originFor_;
  CatalogueFunc catalogueInput_;
  mutable std::mutex tenantKeysMu_;
  mutable std::map<int64_t, std::pair<int64_t, base::Time>> tenantKeys_;
  bool linkLiveNow(const base::Context& ctx, const std::string& token, int64_t tenant) const;
  mutable std::mutex liveLinksMu_;
  mutable std::map<std::pair<std::string, int64_t>, std::pair<bool, base::Time>> liveLinks_;
};

// Whether the folder holds the row's version: its manifest bytes equal the
// row's, and the module's (or, without one, the manifest's) SHA-256 is the
// row's digest.
bool DirMatchesRow(const std::string& folder, const model::AppPlugin& row);

}  // namespace tavmo::runtime
