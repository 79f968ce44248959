// The app registry (registry.h): options, the folders, loading the rows,
// the records and their states, the lookups and closing.
#include "apps/runtime/registry.h"
#include "apps/runtime/sign.h"

#include "apps/runtime/engines.h"
#include "apps/runtime/sharefn.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/call_impl.h"
#include "apps/runtime/netfn.h"
#include "apps/runtime/outfn.h"
#include "catalogue/tenantstore/tenantstore.h"
#include "apps/runtime/uicheck.h"
#include "kit/version/version.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"

namespace tavmo::runtime {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kRegistryMiB = int64_t{1} << 20;
// Left-over folders of a version an interrupted upgrade set aside.
constexpr std::string_view kBrokenMark = ".broken-";

}  // namespace

// A row's name as a folder name: what a manifest allows (letters, digits,
// "_" and "-"), so no row can point the registry's folder work elsewhere.
bool folderNameOK(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A module path the row names: relative, inside the app folder.
bool modulePathOK(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  for (const auto& part : fs::path(rel)) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

namespace {

std::string readAll(const fs::path& p, bool& ok) {
  auto bytes = base::ReadFile(p.string());
  ok = static_cast<bool>(bytes);
  return ok ? std::move(*bytes) : std::string();
}

std::string utcNow(const appclock::AppClock& clock) { return base::FormatRFC3339(clock.Now()); }

}  // namespace


RegistryOptions WithDefaults(RegistryOptions opt) {
  auto fill = [](int64_t& v, int64_t d) {
    if (v <= 0) v = d;
  };
  fill(opt.MaxWasmBytes, 64 * kRegistryMiB);
  fill(opt.MaxInputBytes, 256 * kRegistryMiB);
  fill(opt.MaxOutputBytes, 512 * kRegistryMiB);
  fill(opt.MaxUIBytes, 128 * kRegistryMiB);
  fill(opt.PerPluginJobs, 2);
  fill(opt.PerPluginCalls, 8);
  if (!opt.Log) opt.Log = base::DefaultLogger();
  return opt;
}

// ---- nudges

void Nudge::Send() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool Nudge::Wait(const base::Context& ctx, base::Duration wait) {
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + wait;
  // Woken at least every 100 ms to see the context's end.
  while (!pending_ && !closed_ && !ctx.Done()) {
    auto step = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (cv_.wait_until(lock, step) == std::cv_status::timeout && std::chrono::steady_clock::now() >= until) break;
  }
  if (!pending_ || closed_) return false;
  pending_ = false;
  return true;
}

void Nudge::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pending_ = false;
  }
  cv_.notify_all();
}

bool Nudge::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- small helpers

std::string KindOf(const appmanifest::Manifest& m) { return m.IsLanguagePack() ? "language_pack" : "app"; }

std::string PermsJSONOf(const appmanifest::Manifest& m) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : m.Perms) list.push_back(p);
  return list.dump();
}

std::string ClipLastError(std::string_view text) { return base::ClipText(text, kLastErrorBytes); }

bool DirMatchesRow(const std::string& folder, const model::AppPlugin& row) {
  bool ok = false;
  std::string manifest = readAll(fs::path(folder) / kManifestFile, ok);
  if (!ok || manifest != row.ManifestJSON) return false;
  std::string digest;
  if (!row.WasmPath.empty()) {
    if (!modulePathOK(row.WasmPath)) return false;
    auto d = FileSHA256((fs::path(folder) / row.WasmPath).string());
    if (!d) return false;
    digest = *d;
  } else {
    digest = crypto::Sha256Hex(manifest);
  }
  return base::ToLower(base::TrimSpace(row.SHA256)) == digest;
}

// ---- Status

nlohmann::ordered_json ToJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["version"] = s.Version;
  j["label"] = s.Label;
  if (!s.Description.empty()) j["description"] = s.Description;
  if (!s.Icon.empty()) j["icon"] = s.Icon;
  if (!s.Homepage.empty()) j["homepage"] = s.Homepage;
  j["enabled"] = s.Enabled;
  j["state"] = s.State;
  if (!s.StateError.empty()) j["state_error"] = s.StateError;
  j["source"] = s.Source;
  if (!s.SourceURL.empty()) j["source_url"] = s.SourceURL;
  if (!s.ManifestURL.empty()) j["manifest_url"] = s.ManifestURL;
  j["sha256"] = s.SHA256;
  j["signed"] = s.Signed;
  j["permissions"] = s.Permissions;
  j["scheduled"] = s.Scheduled;
  j["actions"] = s.Actions;
  j["views"] = s.Views;
  j["public_pages"] = s.PublicPages;
  j["kind"] = s.Kind;
  if (!s.Languages.empty()) {
    j["languages"] = nlohmann::ordered_json::array();
    for (const LanguageRow& r : s.Languages) j["languages"].push_back(ToJSON(r));
  }
  if (s.Compat) j["compat"] = nlohmann::ordered_json::parse(appmanifest::CompatJSON(*s.Compat));
  if (!s.UpdateSource.empty()) j["update_source"] = s.UpdateSource;
  if (s.Update) j["update"] = nlohmann::ordered_json::parse(ToJSON(*s.Update).dump());
  if (!s.UpdateSaid.empty()) j["update_said"] = s.UpdateSaid;
  j["engine"] = s.Engine;
  if (s.Previous) {
    nlohmann::ordered_json p;
    p["version"] = s.Previous->Version;
    p["replaced_at"] = base::FormatRFC3339(s.Previous->ReplacedAt);
    if (!s.Previous->Message.empty()) p["message"] = s.Previous->Message;
    if (s.Previous->UI) p["ui"] = true;
    j["previous"] = std::move(p);
  }
  j["created_at"] = base::FormatRFC3339(s.CreatedAt);
  j["updated_at"] = base::FormatRFC3339(s.UpdatedAt);
  return j;
}

// ---- Installed

bool Installed::waitsForSetupLocked() const { return Manifest.NeedsSetup() && !(setup_ && setup_->Done); }

Installed::StateReport Installed::State() const {
  std::shared_lock lock(mu_);
  if (state_ == kStateRunning && waitsForSetupLocked()) return {std::string(kStateSetup), std::string(kWaitingForSetup)};
  return {state_, stateErr_};
}

std::string Installed::StateCode() const {
  std::shared_lock lock(mu_);
  return stateCode_;
}

base::Result<CompiledPtr> Installed::Running() const {
  std::shared_lock lock(mu_);
  if (compiled_) {
    if (waitsForSetupLocked())
      return base::Fail(
          NewCallError(kUnsupported, "", "plugin is not running: it is waiting to be set up").Err());
    return compiled_;
  }
  std::string msg = Manifest.IsLanguagePack() ? "a language pack has no module to call" : "plugin is not running";
  if (!stateErr_.empty()) msg += ": " + stateErr_;
  return base::Fail(NewCallError(kUnsupported, "", std::move(msg)).Err());
}

UIBundlePtr Installed::UI() const {
  std::shared_lock lock(mu_);
  return ui_;
}

std::optional<UIInfo> Installed::UISummary() const {
  UIBundlePtr b = UI();
  if (!b) return UIInfoOf(&Manifest, nullptr, {});
  std::map<std::string, int64_t, std::less<>> sizes;
  for (const auto& [path, m] : b->Mirrors) sizes[fs::path(m.File).filename().string()] = m.Size;
  return UIInfoOf(&Manifest, &b->Idx, sizes);
}

UIBundlePtr Installed::UIBundleFor(std::string_view short_id) const {
  std::shared_lock lock(mu_);
  return ui_ && ui_->Short == short_id ? ui_ : nullptr;
}

std::shared_ptr<AppHost> Installed::Host() const {
  auto h = std::make_shared<AppHost>();
  h->ID = Row.ID;
  h->Name = Row.Name;
  h->Manifest = Manifest;
  h->Grants = Grants;
  h->Calls = calls_;
  h->Log = logs_;
  Registry* reg = nullptr;
  {
    std::shared_lock lock(mu_);
    reg = reg_;
  }
  if (reg != nullptr) {
    // The settings host function reads the app's opened settings; the
    // registry outlives every call of its apps.
    std::weak_ptr<const Installed> self = weak_from_this();
    h->Settings = [reg, self](const base::Context& ctx) -> base::Result<std::map<std::string, std::string>> {
      auto app = self.lock();
      if (!app) return base::Fail(base::Error("the app was removed"));
      return reg->OpenSettings(ctx, *app);
    };
  }
  return h;
}

void Installed::SetState(std::string_view word, std::string_view reason) {
  Registry* reg = nullptr;
  {
    std::unique_lock lock(mu_);
    state_ = std::string(word);
    stateErr_ = std::string(reason);
    stateCode_.clear();
    reg = reg_;
  }
  if (reg != nullptr) reg->routesChanged();
  if (!reason.empty()) Log("error", std::string(word) + ": " + std::string(reason));
}

void Installed::SetCallFailure(std::string_view word, const base::Error& err) {
  SetState(word, err.message());
  if (const CallError* c = AsCallError(err)) {
    std::unique_lock lock(mu_);
    stateCode_ = c->Code;
  }
}

// ---- Registry

base::Result<std::unique_ptr<Registry>> Registry::New(RegistryOptions options) {
  if (!options.Store) return base::Fail("wasmplugin: store required");
  if (options.Dir.empty()) return base::Fail("wasmplugin: dir required");
  options = WithDefaults(std::move(options));
  std::unique_ptr<Registry> r(new Registry(std::move(options)));
  RegistryOptions& o = r->opts_;
  r->log_ = *o.Log;

  // The download client and its guard; the apps' own transport refuses
  // loopback always.
  if (!o.HTTP) {
    outbound::Policy guard{.Loopback = o.LoopbackSources};
    o.HTTP = guard.DownloadClient(std::chrono::seconds(120));
    r->fetchGuard_ = guard;
  }
  r->outbound_ = o.Outbound ? *o.Outbound : outbound::Policy{}.Transport(std::chrono::seconds(30));

  const fs::path dir(o.Dir);
  for (const fs::path& d : {dir, dir / "cache", dir / "spool", dir / "pages"}) {
    if (auto made = MakePrivateDir(d.string()); !made) return base::Fail(base::Wrap(made.error(), "wasmplugin: dir"));
  }
  // What a crash left: call folders, and versions an interrupted upgrade
  // set aside at the last start.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "spool", ec)) {
    std::error_code rm;
    fs::remove_all(e.path(), rm);
  }
  // Installs write their files beside the app folders first; one that
  // was cut short an hour ago or more is not coming back.
  for (const auto& e : fs::directory_iterator(dir / "_installing", ec)) {
    std::error_code age;
    auto when = fs::last_write_time(e.path(), age);
    if (age || fs::file_time_type::clock::now() - when < std::chrono::hours(1)) continue;
    std::error_code rm;
    fs::remove_all(e.path(), rm);
  }
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().find(kBrokenMark) == std::string::npos) continue;
    std::error_code rm;
    fs::remove_all(e.path(), rm);
  }

  if (!o.Clock.On()) {
    auto clock = appclock::AppClock::FromEnv();
    if (!clock) {
      r->log_.Warn("app-plugins: " + clock.error().message() + "; the apps keep the real clock");
    } else {
      o.Clock = *clock;
    }
  }
  if (o.Clock.On()) {
    r->log_.Warn("app-plugins: the apps' clock is moved (TAVMO_APP_CLOCK) - for screenshots and tests only",
                 {{"app_now", utcNow(o.Clock)}, {"offset", base::FormatDuration(o.Clock.Offset())}});
  }

  runtime::Options ro;
  ro.CacheDir = (dir / "cache").string();
  ro.SpoolDir = (dir / "spool").string();
  ro.Limits.MaxInputBytes = o.MaxInputBytes;
  ro.Limits.MaxOutputBytes = o.MaxOutputBytes;
  ro.MaxWasmBytes = o.MaxWasmBytes;
  ro.Clock = o.Clock;
  auto services = std::make_shared<CallServices>();
  services->Store = o.Store;
  ro.Services = services;
  r->services_ = services;
  r->directory_ = std::make_shared<tenantstore::Store>(o.Store);
  ro.RoutePool = o.RoutePool;
  ro.Backend = o.Backend;
  if (!r->opts_.Engines) r->opts_.Engines = EngineSet::Probe();
  ro.EngineSet = r->opts_.Engines;
  ro.Notice = [log = r->log_](std::string_view text) { log.Info(std::string(text)); };
  ro.Handlers.JSON["http_request"] = runtime::HTTPRequestVia(r.get(), std::string(version::Version()));
  ro.Handlers.JSON["users_lookup"] = runtime::UsersLookup(r.get());
  ro.Handlers.JSON["notify_send"] = runtime::NotifySend(r.get());
  ro.Handlers.JSON["mail_send"] = runtime::MailSend(r.get());
  ro.Handlers.JSON["asset_fetch"] = runtime::AssetFetch(r.get());
  ro.Handlers.JSON["host_sign_info"] = runtime::HostSignInfo(r.get());
  ro.Handlers.JSON["cert_issue"] = runtime::CertIssue(r.get());
  ro.Handlers.JSON["host_sign"] = runtime::HostSign(r.get());
  ro.Handlers.JSON["key_destroy"] = runtime::KeyDestroy(r.get());
  for (auto& [name, fn] : ShareFunctions(r.get())) ro.Handlers.JSON[name] = std::move(fn);
  std::tie(r->assetRoot_, r->assetCancel_) = base::WithCancel(base::Background());
  auto data = std::make_shared<DataServices>();
  data->Store = o.AppData;
  data->Counters = r->counters_;
  data->MultiTenant = o.MultiTenant;
  data->TenantKey = [reg = r.get()](const base::Context& ctx, int64_t id) { return reg->TenantKey(ctx, id); };
  for (auto& [name, fn] : DataFunctions(data)) ro.Handlers.JSON[name] = std::move(fn);
  ro.Handlers.JSON["link_live"] = [reg = r.get(), data](const base::Context& ctx, Scope& scope,
                                                        std::string_view input) -> base::Result<appclock::Value> {
    nlohmann::json in = nlohmann::json::parse(input, nullptr, false);
    if (in.is_discarded() || !in.is_object()) return base::Fail(HostErr(kInvalid, "bad input"));
    auto link = in.find("link");
    if (link != in.end() && !link->is_null() && !link->is_string()) return base::Fail(HostErr(kInvalid, "bad input"));
    const std::string token = link == in.end() || link->is_null() ? "" : link->get<std::string>();
    return appclock::Value{nlohmann::json{{"live", reg->LinkLive(ctx, token, DataTenant(ctx, scope, *data))}}};
  };
  auto rt = runtime::Runtime::New(std::move(ro));
  if (!rt) return base::Fail(rt.error());
  r->rt_ = *rt;

  auto box = secretbox::Box::New(o.SecretKey);
  if (!box) {
    (void)r->rt_->Close(base::Background());
    return base::Fail(base::Wrap(box.error(), "wasmplugin: secretbox"));
  }
  r->box_ = *box;
  auto keys = plugsig::ParsePublicKeys(o.TrustedKeys);
  if (!keys) {
    (void)r->rt_->Close(base::Background());
    return base::Fail(base::Wrap(keys.error(), "wasmplugin"));
  }
  r->trusted_ = std::move(*keys);

  auto id = crypto::RandomBytes(8);
  if (!id) {
    (void)r->rt_->Close(base::Background());
    return base::Fail(base::Wrap(id.error(), "wasmplugin: instance id"));
  }
  r->instanceID_ = o.InstanceID.empty() ? base::HexEncode(*id) : o.InstanceID;
  return r;
}

Registry::~Registry() {
  // A registry dropped without Close still ends its scheduler and asset
  // downloads first.
  scheduleStop_.Close();
  if (scheduler_.joinable()) scheduler_.join();
  endAssetDownloads();
}

std::string Registry::appDir(const Installed& app) const { return (fs::path(opts_.Dir) / app.Row.Name).string(); }

base::Status Registry::Load(const base::Context& ctx) {
  auto rows = opts_.Store->ListAppPlugins(ctx);
  if (!rows) return base::Fail(rows.error());
  {
    auto setups = loadSetups(ctx);
    std::unique_lock lock(mu_);
    setups_ = std::move(setups);
  }
  for (const model::AppPlugin& row : *rows) {
    recoverInterruptedUpgrade(row);
    auto app = EntryFor(row);
    if (!app) {
      log_.Warn("app-plugins: row unreadable", {{"plugin", row.Name}, {"err", app.error()}});
      continue;
    }
    Put(*app);
    UpgradeLegacyOverrides(ctx, **app);
    loadPrevious(ctx, **app, true);
    if (row.Enabled) {
      Compile(ctx, *app);
    } else {
      (*app)->SetState(kStateDisabled, "");
    }
    if (auto compat = appmanifest::CompatOf((*app)->Manifest); compat && !compat->OK) {
      (*app)->Log("warn", row.Name + " " + row.Version + " says it works with tavmo " + compat->Requires +
                              "; this is tavmo " + appmanifest::TavmoVersion() +
                              ". It keeps running; the update check looks for a version that fits.");
    }
  }
  enginesChanged();
  return {};
}

void Registry::recoverInterruptedUpgrade(const model::AppPlugin& row) {
  if (!folderNameOK(row.Name)) return;
  const fs::path folder = fs::path(opts_.Dir) / row.Name;
  const fs::path prev = fs::path(opts_.Dir) / (row.Name + ".prev");
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(prev, ec))) return;
  if (DirMatchesRow(folder.string(), row)) {
    fs::remove_all(prev, ec);
    return;
  }
  // The folder holds the new version the row never recorded: it is set
  // aside (removed at the next start) before the previous one comes back,
  // so a failing rename leaves the app with a folder.
  fs::path aside;
  if (fs::exists(fs::symlink_status(folder, ec))) {
    aside = fs::path(opts_.Dir) /
            (row.Name + std::string(kBrokenMark) +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()));
    fs::rename(folder, aside, ec);
    if (ec) {
      log_.Warn("app-plugins: an interrupted upgrade could not be undone", {{"plugin", row.Name}, {"err", ec.message()}});
      return;
    }
  }
  fs::rename(prev, folder, ec);
  if (ec) {
    std::error_code back;
    if (!aside.empty()) fs::rename(aside, folder, back);
    log_.Warn("app-plugins: an interrupted upgrade could not be undone", {{"plugin", row.Name}, {"err", ec.message()}});
    return;
  }
  log_.Warn("app-plugins: an upgrade was interrupted; the previous version is back",
            {{"plugin", row.Name}, {"version", row.Version}});
}

base::Result<InstalledPtr> Registry::EntryFor(const model::AppPlugin& row) const {
  if (!folderNameOK(row.Name))
    return base::Fail(base::Error("wasmplugin: " + base::Quote(row.Name) + " is not an app name (letters, digits, _ and -)"));
  auto m = TRY(appmanifest::ParseManifest(row.ManifestJSON));
  std::vector<std::string> listed;
  auto decoded = nlohmann::json::parse(row.PermissionsJSON, nullptr, false);
  if (decoded.is_array() && std::all_of(decoded.begin(), decoded.end(), [](const auto& v) { return v.is_string(); })) {
    for (const auto& v : decoded) listed.push_back(v.get<std::string>());
  }
  std::vector<appmanifest::Permission> perms;
  for (const std::string& entry : listed) {
    auto p = appmanifest::ParsePermission(entry);
    if (!p) return base::Fail(base::Wrap(p.error(), "grant"));
    perms.push_back(std::move(*p));
  }
  std::sort(perms.begin(), perms.end());
  auto app = std::make_shared<Installed>();
  app->Row = row;
  app->Manifest = std::move(m);
  app->Grants = appmanifest::Grants(perms);
  app->Perms = std::move(perms);
  app->logs_ = std::make_shared<pluginlog::Log>();
  app->logs_->Mirror(log_, {{"plugin", row.Name}});
  app->jobs_ = CallGate::New(opts_.PerPluginJobs);
  app->calls_ = CallGate::New(opts_.PerPluginCalls);
  return app;
}

void Registry::Put(const InstalledPtr& app) {
  {
    std::unique_lock lock(mu_);
    {
      std::unique_lock alock(app->mu_);
      auto s = setups_.find(app->Row.Name);
      app->setup_ = s == setups_.end() ? std::nullopt : std::optional<SetupRecord>(s->second);
      app->reg_ = this;
    }
    if (auto old = byID_.find(app->Row.ID); old != byID_.end() && old->second->Row.Name != app->Row.Name)
      byName_.erase(old->second->Row.Name);
    byID_[app->Row.ID] = app;
    byName_[app->Row.Name] = app;
  }
  routesChanged();
}

void Registry::Drop(const InstalledPtr& app) {
  {
    std::unique_lock lock(mu_);
    if (auto it = byID_.find(app->Row.ID); it != byID_.end() && it->second == app) byID_.erase(it);
    if (auto it = byName_.find(app->Row.Name); it != byName_.end() && it->second == app) byName_.erase(it);
  }
  routesChanged();
}

void Registry::persistError(const base::Context& ctx, Installed& app, std::string_view text) {
  model::AppPlugin row;
  {
    std::unique_lock lock(app.mu_);
    app.Row.LastError = ClipLastError(text);
    row = app.Row;
  }
  if (auto st = opts_.Store->UpdateAppPlugin(ctx, row); !st) {
    log_.Warn("app-plugins: last error not stored", {{"plugin", row.Name}, {"err", st.error()}});
  }
}

void Registry::fail(const base::Context& ctx, Installed& app, std::string_view word, const base::Error& err) {
  app.SetCallFailure(word, err);
  persistError(ctx, app, err.message());
}

base::Status Registry::loadUI(Installed& app) const {
  UIBundlePtr bundle;
  if (app.Manifest.UI) bundle = TRY(LoadUIBundle(appDir(app), app.Row.Name, app.Row.UISHA256, &app.Manifest));
  std::unique_lock lock(app.mu_);
  app.ui_ = std::move(bundle);
  return {};
}

base::Status Registry::checkTickExport(const base::Context& ctx, const Installed& app, Compiled& module) const {
  if (!app.Grants.Has("schedule")) return {};
  bool has = TRY(module.HasExport(ctx, "tick"));
  if (has) return {};
  return base::Fail(NewCallError(kRefused, "tick",
                                 "the manifest asks for the schedule permission, but the module has no tick export - "
                                 "an app that cannot be woken must not ask to be")
                        .Err());
}

void Registry::Compile(const base::Context& ctx, const InstalledPtr& appPtr) {
  Installed& app = *appPtr;
  const model::AppPlugin& row = app.Row;
  auto clearError = [&] {
    if (!app.Row.LastError.empty()) persistError(ctx, app, "");
  };
  auto swapIn = [&](CompiledPtr module) {
    app.dropThumbModule(ctx);
    CompiledPtr old;
    {
      std::unique_lock lock(app.mu_);
      old = std::exchange(app.compiled_, std::move(module));
    }
    if (old) (void)old->Close(ctx);
  };

  if (app.Manifest.IsLanguagePack()) {
    swapIn(nullptr);
    app.SetState(kStateRunning, "");
    clearError();
    std::vector<std::string> langs;
    for (const auto& [tag, _] : app.Manifest.UILocales) langs.push_back(tag);
    std::sort(langs.begin(), langs.end());
    app.Log("info", "language pack " + row.Name + " " + row.Version + " serves " + base::Join(langs, ", ") +
                        " - no module, nothing runs");
    return;
  }
  if (auto st = loadUI(app); !st) {
    fail(ctx, app, kStateFailed, st.error());
    return;
  }
  if (auto st = checkInstalledEngine(app); !st) {
    fail(ctx, app, kStateFailed, st.error());
    return;
  }
  if (app.HasModule()) {
    if (!modulePathOK(row.WasmPath)) {
      fail(ctx, app, kStateFailed,
           base::Error("wasmplugin: the module path " + base::Quote(row.WasmPath) + " leaves the app folder"));
      return;
    }
    const std::string path = (fs::path(appDir(app)) / row.WasmPath).string();
    std::weak_ptr<pluginlog::Log> logs = app.logs_;
    auto module = rt_->Compile(ctx, path, row.SHA256, app.Manifest, [logs](std::string_view level, std::string_view text) {
      if (auto l = logs.lock()) l->Add(level, text);
    });
    if (!module) {
      fail(ctx, app, kStateFailed, module.error());
      return;
    }
    CompiledPtr m = *module;
    auto refuse = [&](std::string_view word, const base::Error& err) {
      (void)m->Close(ctx);
      fail(ctx, app, word, err);
    };
    auto d = m->Describe(ctx, "");
    if (!d) {
      const CallError* c = AsCallError(d.error());
      refuse(c != nullptr && c->Code == kRefused ? kStateRefused : kStateFailed, d.error());
      return;
    }
    if (auto st = CheckDescribedUI(app.Manifest, *d, RequiresSignature()); !st) {
      refuse(kStateRefused, st.error());
      return;
    }
    if (auto st = checkTickExport(ctx, app, *m); !st) {
      refuse(kStateRefused, st.error());
      return;
    }
    if (auto st = checkThumbnailExport(ctx, app, *m); !st) {
      refuse(kStateRefused, st.error());
      return;
    }
    auto probe = [&](std::string_view name) { return m->HasExport(ctx, name); };
    if (auto st = appmanifest::CheckRouteExports(app.Manifest, probe); !st) {
      base::Error err = st.error();
      if (const auto* missing = base::As<appmanifest::MissingExport>(err))
        err = NewCallError(missing->Code, missing->Export, missing->Message).Err();
      refuse(kStateRefused, err);
      return;
    }
    swapIn(m);
    app.SetState(kStateRunning, "");
    clearError();
    app.Log("info", "loaded " + row.Name + " " + row.Version);
    setWakeup(ctx, app, std::chrono::seconds(30), "wake-up armed for");
    return;
  }
  if (app.Manifest.UI) {
    swapIn(nullptr);
    app.SetState(kStateRunning, "");
    clearError();
    app.Log("info", "loaded " + row.Name + " " + row.Version + " - an interface, no module");
    return;
  }
  fail(ctx, app, kStateFailed, base::Error("the app has neither a module nor an interface"));
}

std::optional<InstalledPtr> Registry::ByName(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  return it->second;
}

pluginwire::Text Registry::AppLabel(std::string_view name) const {
  auto app = ByName(name);
  if (!app) return {};
  return (*app)->Manifest.Label;
}

std::pair<std::string, pluginwire::Text> Registry::LockReason(const model::AppPluginLock& lock) const {
  std::string_view reason = lock.Reason;
  if (!reason.starts_with("msg:")) return {lock.Reason, {}};
  reason.remove_prefix(4);
  size_t blank = reason.find(' ');
  std::string key(reason.substr(0, blank));
  std::map<std::string, std::string> vars;
  if (blank != std::string_view::npos) {
    auto j = nlohmann::json::parse(reason.substr(blank + 1), nullptr, false);
    if (!j.is_object()) return {};
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) return {};
      vars[k] = v.get<std::string>();
    }
  }
  auto app = ByName(lock.PluginName);
  if (!app) return {};
  const auto& messages = (*app)->Manifest.Messages;
  auto it = messages.find(key);
  if (key.empty() || it == messages.end()) return {};
  pluginwire::Text texts = pluginwire::FillMessage(it->second, vars);
  return {pluginwire::TextGet(texts, "en"), std::move(texts)};
}

std::optional<InstalledPtr> Registry::ByID(int64_t id) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

std::vector<InstalledPtr> Registry::All() const {
  std::vector<InstalledPtr> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [_, app] : byID_) out.push_back(app);
  }
  std::sort(out.begin(), out.end(), [](const InstalledPtr& a, const InstalledPtr& b) { return a->Row.Name < b->Row.Name; });
  return out;
}

Status Registry::StatusOf(const Installed& app) const {
  Status s;
  const model::AppPlugin& row = app.Row;
  s.ID = row.ID;
  s.Name = row.Name;
  s.Version = row.Version;
  s.Label = app.Manifest.Label;
  s.Description = app.Manifest.Description;
  s.Icon = app.Manifest.Icon;
  s.Homepage = app.Manifest.Homepage;
  s.Enabled = row.Enabled;
  auto st = app.State();
  s.State = st.Word;
  if (st.Word != kStateSetup) s.StateError = st.Reason;
  s.Source = row.Source;
  s.SourceURL = row.SourceURL;
  s.ManifestURL = row.ManifestURL;
  s.SHA256 = row.SHA256;
  s.Signed = row.Signed;
  s.Permissions = app.Perms;
  s.Scheduled = app.Grants.Has("schedule");
  s.Actions = static_cast<int64_t>(app.Manifest.Actions.size());
  s.Views = static_cast<int64_t>(app.Manifest.Views.size());
  s.PublicPages = static_cast<int64_t>(app.Manifest.PublicPages.size());
  s.Kind = KindOf(app.Manifest);
  s.Languages = LanguageRows(&app.Manifest);
  s.Compat = appmanifest::CompatOf(app.Manifest);
  if (AppSource src = SourceOf(row, app.Manifest); src.Has) s.UpdateSource = src.Kind;
  if (UpdateInfo u = UpdateInfoOf(row.UpdateJSON); !u.Status.empty()) s.Update = std::move(u);
  s.Engine = app.HasModule();
  s.Previous = app.PreviousInfo();
  s.CreatedAt = row.CreatedAt;
  s.UpdatedAt = row.UpdatedAt;
  return s;
}

base::Result<pluginlog::Page> Registry::Logs(int64_t id, int64_t cursor) const {
  auto app = ByID(id);
  if (!app) return base::Fail(InstallError::Of("not_found", "no such plugin").Err());
  return (*app)->logs_->After(cursor);
}

std::map<std::string, bool> Registry::Engines(const base::Context& ctx) const {
  if (!opts_.Engines) return {};
  return opts_.Engines->AvailableAll(ctx);
}

void Registry::SetOfficeConverter(std::shared_ptr<OfficeConverter> office) {
  if (opts_.Engines) opts_.Engines->SetOffice(std::move(office));
}

pluginwire::Actor Registry::WireActor(const base::Context&, const Installed* app, const model::User& user,
                                      std::string_view ip) const {
  pluginwire::Actor a;
  a.ID = user.ID;
  a.Email = user.Email;
  a.Name = user.DisplayName;
  a.Role = user.Role;
  a.IP = std::string(ip);
  if (heldPerms_ && user.ID > 0 && app != nullptr && !app->Manifest.UserPermissions.empty())
    a.Permissions = heldPerms_(user, *app);
  return a;
}

void Registry::SetUIOrigin(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  uiOrigin_ = std::string(origin);
}

void Registry::SetStorageResolver(std::function<base::Result<std::shared_ptr<storage::Driver>>(int64_t)> resolver) {
  opts_.StorageResolver = std::move(resolver);
}

void Registry::SetHomeResolver(std::function<std::string(const model::User&)> home) { home_ = std::move(home); }

void Registry::SetHeldPermissions(std::function<std::vector<std::string>(const model::User&, const Installed&)> held) {
  heldPerms_ = std::move(held);
}

bool Registry::Closing() {
  std::lock_guard lock(upgradeMu_);
  return closing_;
}

void Registry::Close(const base::Context& ctx) {
  {
    std::lock_guard lock(upgradeMu_);
    closing_ = true;
  }
  {
    std::thread updater;
    {
      std::lock_guard lock(updMu_);
      updaterCancel_();
      updater = std::move(updater_);
    }
    if (updater.joinable()) updater.join();
  }
  routes_.Close();
  {
    std::thread forwarder;
    {
      std::lock_guard lock(setupMu_);
      forwarder = std::move(forwarder_);
    }
    if (forwarder.joinable()) forwarder.join();
  }
  scheduleStop_.Close();
  std::thread scheduler;
  {
    std::lock_guard lock(scheduleMu_);
    scheduler = std::move(scheduler_);
  }
  if (scheduler.joinable()) scheduler.join();
  endAssetDownloads();
  std::vector<CompiledPtr> modules;
  {
    std::unique_lock lock(mu_);
    for (auto& [_, app] : byID_) {
      app->dropThumbModule(ctx);
      std::unique_lock alock(app->mu_);
      if (app->compiled_) modules.push_back(std::exchange(app->compiled_, nullptr));
    }
    byID_.clear();
    byName_.clear();
  }
  for (auto& m : modules) (void)m->Close(ctx);
  if (rt_) (void)rt_->Close(ctx);
  // The last second's increments, once no call adds more.
  counters_->Close(ctx);
}

int64_t Registry::TenantKey(const base::Context& ctx, int64_t tenant_id) const {
  if (!opts_.MultiTenant || tenant_id < 1 || !opts_.Store) return 0;
  const base::Time now = base::Now();
  {
    std::lock_guard lock(tenantKeysMu_);
    if (auto it = tenantKeys_.find(tenant_id); it != tenantKeys_.end() && now - it->second.second < base::seconds(60))
      return it->second.first;
  }
  // The platform's own tenant keeps the data of calls without one; any
  // other tenant, also one that cannot be read, its id.
  int64_t key = tenant_id;
  if (auto p = opts_.Store->GetProvider(ctx, tenant_id); p && p->IsSupertenant) key = 0;
  std::lock_guard lock(tenantKeysMu_);
  tenantKeys_[tenant_id] = {key, now};
  return key;
}

appdata::UsageFigures Registry::DataUsage(const base::Context& ctx, std::string_view app) const {
  if (!opts_.AppData) return {};
  auto u = opts_.AppData->Usage(ctx, app);
  return u ? *u : appdata::UsageFigures{};
}

std::pair<std::string, bool> Registry::DataInfo() const {
  if (!opts_.AppData) return {"", false};
  return {opts_.AppData->Driver(), opts_.AppData->NodeLocal()};
}

}  // namespace tavmo::runtime
