// Kept versions (registry.h): a successful upgrade moves the folder of the
// version it replaced to "_versions/<name>/<nanoseconds>-<version>" and
// records it, so one action goes back to it. Exactly one earlier version
// is kept per app, the one replaced last; a rollback is an upgrade to the
// kept files, so it keeps the version it replaced in turn.
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/runtime/call_impl.h"
#include "apps/runtime/registry.h"
#include "base/io.h"
#include "catalogue/db/store.h"
#include "content/notify/event.h"

namespace tavmo::runtime {

namespace fs = std::filesystem;

namespace {

// Refusals about the kept version say so (their sentences differ from an
// install's).
base::Error keptRefusal(std::string code, std::string message) {
  InstallError e = InstallError::Of(std::move(code), std::move(message));
  e.Reason = "kept";
  return e.Err();
}

// A kept row's permissions; a value that does not decode gives none.
std::vector<std::string> keptGrants(const std::string& permissionsJSON) {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(permissionsJSON, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A kept row's folder: one plain name inside the app's kept versions.
bool keptDirOK(const std::string& dir) {
  return !dir.empty() && dir != "." && dir != ".." && dir.find('/') == std::string::npos;
}

void removeKept(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

std::string KeptVersionsDir(std::string_view registry_dir, std::string_view name) {
  return (fs::path(registry_dir) / "_versions" / std::string(name)).string();
}

std::string KeptFolderName(int64_t unix_nanos, std::string_view version) {
  std::string out = std::to_string(unix_nanos) + "-";
  bool inRun = false;
  for (char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (ok) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  return out;
}

// ---- Installed

std::optional<model::AppPluginVersion> Installed::Previous() const {
  std::lock_guard lock(prevMu_);
  return prevRow_;
}

void Installed::SetPrevious(std::optional<model::AppPluginVersion> row) {
  std::lock_guard lock(prevMu_);
  prevRow_ = std::move(row);
  prevUI_ = nullptr;
}

std::optional<PreviousVersion> Installed::PreviousInfo() const {
  auto row = Previous();
  if (!row) return std::nullopt;
  PreviousVersion p;
  p.Version = row->Version;
  p.ReplacedAt = row->ReplacedAt;
  p.UI = !row->UISHA256.empty();
  return p;
}

// ---- Registry

void Registry::SetNotifications(std::shared_ptr<notify::Service> sink) { notify_ = std::move(sink); }

void Registry::SetUpgradeListener(UpgradeListener listener) { upgradeListener_ = std::move(listener); }

void Registry::keepPrevious(const base::Context& ctx, const model::AppPlugin& old, const std::string& stash,
                            std::optional<int64_t> actor) {
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string folderName = KeptFolderName(nanos, old.Version);
  const fs::path versions = KeptVersionsDir(opts_.Dir, old.Name);
  if (!MakePrivateDir(versions.string())) {
    removeKept(stash);
    return;
  }
  const fs::path kept = versions / folderName;
  std::error_code ec;
  fs::rename(stash, kept, ec);
  if (ec) {
    log_.Warn("app-plugins: the replaced version could not be kept", {{"plugin", old.Name}, {"err", ec.message()}});
    removeKept(stash);
    return;
  }
  model::AppPluginVersion v;
  v.PluginID = old.ID;
  v.Version = old.Version;
  v.ManifestJSON = old.ManifestJSON;
  v.WasmPath = old.WasmPath;
  v.SHA256 = old.SHA256;
  v.UISHA256 = old.UISHA256;
  v.PermissionsJSON = old.PermissionsJSON;
  v.Source = old.Source;
  v.SourceURL = old.SourceURL;
  v.ManifestURL = old.ManifestURL;
  v.Signed = old.Signed;
  v.Signature = old.Signature;
  v.Dir = folderName;
  v.ReplacedBy = actor;
  if (auto made = opts_.Store->CreateAppPluginVersion(ctx, v); !made) {
    log_.Warn("app-plugins: the replaced version could not be recorded", {{"plugin", old.Name}, {"err", made.error()}});
    removeKept(kept);
    return;
  }
  auto rows = opts_.Store->ListAppPluginVersions(ctx, old.ID);
  if (!rows) return;
  for (size_t i = 1; i < rows->size(); ++i) {
    const model::AppPluginVersion& r = (*rows)[i];
    if (keptDirOK(r.Dir)) removeKept(versions / r.Dir);
    (void)opts_.Store->DeleteAppPluginVersion(ctx, r.ID);
  }
}

void Registry::loadPrevious(const base::Context& ctx, Installed& app, bool sweep) {
  auto rows = opts_.Store->ListAppPluginVersions(ctx, app.Row.ID);
  if (!rows || rows->empty()) {
    app.SetPrevious(std::nullopt);
  } else {
    app.SetPrevious(rows->front());
  }
  // A process that stopped between moving a folder in and recording it,
  // or between recording a newer one and pruning, left folders no row
  // names: they are never gone back to.
  if (!sweep || !rows || !folderNameOK(app.Row.Name)) return;
  const fs::path versions = KeptVersionsDir(opts_.Dir, app.Row.Name);
  std::error_code ec;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string leaf = it->path().filename().string();
    bool named = false;
    for (const auto& r : *rows) named = named || r.Dir == leaf;
    if (!named) removeKept(it->path());
  }
}

base::Result<InstallInput> Registry::keptInput(std::string_view name, const model::AppPluginVersion& row) const {
  if (!keptDirOK(row.Dir) || !folderNameOK(name)) {
    return base::Fail(keptRefusal("not_found", "the kept version's files are gone: no kept folder is recorded"));
  }
  const fs::path folder = fs::path(KeptVersionsDir(opts_.Dir, name)) / row.Dir;
  auto manifest = base::ReadFile(folder / std::string(kManifestFile));
  if (!manifest) {
    return base::Fail(keptRefusal("not_found", "the kept version's files are gone: " + manifest.error().message()));
  }
  if (*manifest != row.ManifestJSON) {
    return base::Fail(keptRefusal("sha256_mismatch", "the kept version's manifest is not the one it ran with"));
  }
  InstallInput in;
  in.Manifest = std::move(*manifest);
  in.SHA256 = row.SHA256;
  in.Signature = row.Signature;
  in.Source = row.Source;
  in.SourceURL = row.SourceURL;
  in.ManifestURL = row.ManifestURL;
  in.UIPin = row.UISHA256;
  in.Granted = keptGrants(row.PermissionsJSON);
  if (!row.WasmPath.empty()) {
    if (!modulePathOK(row.WasmPath)) {
      return base::Fail(keptRefusal("not_found", "the kept version's module is gone: its path leaves the kept folder"));
    }
    auto wasm = base::ReadFile(folder / row.WasmPath);
    if (!wasm) return base::Fail(keptRefusal("not_found", "the kept version's module is gone: " + wasm.error().message()));
    in.Wasm = std::make_shared<base::StringReader>(std::move(*wasm));
  }
  if (!row.UISHA256.empty()) {
    auto ui = base::ReadFile(folder / "ui.zip");
    if (!ui) return base::Fail(keptRefusal("not_found", "the kept version's interface is gone: " + ui.error().message()));
    in.UI = std::make_shared<base::StringReader>(std::move(*ui));
    std::error_code ec;
    for (fs::directory_iterator it(folder / "ui-ext", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeErr;
      if (!it->is_regular_file(typeErr)) continue;
      if (auto bytes = base::ReadFile(it->path())) in.Mirrors[it->path().filename().string()] = std::move(*bytes);
    }
  }
  if (auto m = appmanifest::ParseManifest(in.Manifest); m && m->Engines && m->Engines->Office) {
    auto engine = base::ReadFile(folder / "engine.zip");
    if (!engine) {
      return base::Fail(keptRefusal("not_found", "the kept version's office engine is gone: " + engine.error().message()));
    }
    in.Engine = std::make_shared<base::StringReader>(std::move(*engine));
  }
  return in;
}

base::Result<Status> Registry::Rollback(const base::Context& ctx, int64_t id, std::optional<int64_t> actor,
                                        std::string_view lang) {
  auto found = ByID(id);
  if (!found) return base::Fail(InstallError::Of("not_found", "no such plugin").Err());
  if (opts_.Demo) {
    return base::Fail(InstallError::Of("demo_refused", "app plugins cannot be changed on the demo instance").Err());
  }
  const std::string name = (*found)->Row.Name;
  auto kept = (*found)->Previous();
  if (!kept) return base::Fail(keptRefusal("not_found", name + " has no earlier version kept to go back to"));
  InstallInput in = TRY(keptInput(name, *kept));
  in.ActorID = actor;
  in.Lang = std::string(lang);
  in.Rollback = true;
  return Upgrade(ctx, id, in);
}

std::optional<KeptUI> Registry::PreviousUIBundle(const Installed& app, std::string_view short_id) const {
  std::lock_guard lock(app.prevMu_);
  if (!app.prevRow_) return std::nullopt;
  const model::AppPluginVersion& row = *app.prevRow_;
  if (row.UISHA256.size() < 16 || short_id.size() != 16 || row.UISHA256.compare(0, 16, short_id) != 0) {
    return std::nullopt;
  }
  std::vector<appmanifest::Permission> perms;
  for (const std::string& g : keptGrants(row.PermissionsJSON)) {
    if (auto p = appmanifest::ParsePermission(g)) perms.push_back(std::move(*p));
  }
  if (!app.prevUI_) {
    if (!keptDirOK(row.Dir) || !folderNameOK(app.Row.Name)) return std::nullopt;
    auto m = appmanifest::ParseManifest(row.ManifestJSON);
    if (!m) return std::nullopt;
    const fs::path folder = fs::path(KeptVersionsDir(opts_.Dir, app.Row.Name)) / row.Dir;
    auto bundle = LoadUIBundle(folder.string(), app.Row.Name, row.UISHA256, &*m);
    if (!bundle || !*bundle) return std::nullopt;
    app.prevUI_ = *bundle;
  }
  return KeptUI{app.prevUI_, appmanifest::Grants(perms)};
}

void Registry::afterUpgrade(const base::Context& ctx, const Installed& app, const model::AppPlugin& old,
                            const InstallInput& in, const DryRunUpgrade* changes) {
  const model::AppPlugin& row = app.Row;
  nlohmann::json meta = {{"plugin", row.Name}, {"from", old.Version}, {"to", row.Version}, {"source", row.Source}};
  if (changes != nullptr) {
    meta["added"] = changes->Added;
    meta["removed"] = changes->Removed;
  }
  if (old.UISHA256 != row.UISHA256) {
    meta["ui_from"] = old.UISHA256;
    meta["ui_to"] = row.UISHA256;
  }
  model::AuditEntry entry;
  entry.UserID = in.ActorID;
  entry.Action = in.Rollback ? "app_plugin.rollback" : "app_plugin.upgrade";
  entry.TargetType = "app_plugin";
  entry.TargetID = row.Name;
  entry.Metadata = meta.dump();
  (void)opts_.Store->InsertAuditEntry(ctx, entry);

  if (notify_) {
    notify::Event e;
    e.Event = "app_updated";
    e.Severity = "info";
    e.Meta = LabelMeta(row.Name, app.Manifest.Label);
    e.Meta["version"] = row.Version;
    e.Meta["from"] = old.Version;
    if (in.Rollback) e.Meta["rollback"] = true;
    if (auto sent = notify_->Send(ctx, e); !sent) {
      log_.Warn("app-plugins: update notice not sent", {{"plugin", row.Name}, {"err", sent.error()}});
    }
  }
  if (upgradeListener_) upgradeListener_(row.Name, row.Version);
}

}  // namespace tavmo::runtime
