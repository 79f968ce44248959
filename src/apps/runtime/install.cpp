// Installing, switching and removing apps (registry.h): staging reads and
// checks what was supplied without touching the app folder or the
// catalogue; a commit writes the files, stores the row and compiles the
// module, and counts only when the app runs - otherwise it is undone.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/call_impl.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/uicheck.h"
#include "base/io.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"

namespace tavmo::runtime {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kInstallMiB = int64_t{1} << 20;

base::Error installRefusal(std::string code, std::string message) {
  return InstallError::Of(std::move(code), std::move(message)).Err();
}

std::string first12(std::string_view digest) { return std::string(digest.substr(0, 12)) + "…"; }

bool lowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void removeTree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

base::Result<std::pair<std::string, bool>> Registry::CheckSum(std::string_view what, std::string_view digest,
                                                              std::string_view expected,
                                                              std::string_view signature) const {
  const std::string want = base::ToLower(base::TrimSpace(expected));
  if (!want.empty() && want != digest) {
    return base::Fail(installRefusal("sha256_mismatch", std::string(what) + " sha256 " + first12(digest) +
                                                            " does not match the expected " + first12(want)));
  }
  if (trusted_.empty()) return std::pair{std::string(digest), false};
  auto v = plugsig::VerifyDetached(trusted_, digest, signature);
  if (!v) {
    if (base::Is(v.error(), plugsig::kErrSignatureRequired)) {
      return base::Fail(installRefusal(
          "signature_required",
          "this instance only accepts signed apps (TAVMO_PLUGIN_TRUSTED_KEYS is set) - supply the detached signature "
          "over the " +
              std::string(what) + "'s sha256"));
    }
    return base::Fail(installRefusal("signature_invalid", v.error().message()));
  }
  return std::pair{std::string(digest), true};
}

base::Result<std::pair<std::string, bool>> Registry::CheckIntegrity(std::string_view what, std::string_view bytes,
                                                                    std::string_view expected,
                                                                    std::string_view signature) const {
  return CheckSum(what, crypto::Sha256Hex(bytes), expected, signature);
}

base::Status Registry::CheckGrant(const appmanifest::Manifest& m, const std::vector<std::string>& granted,
                                  std::string_view code) const {
  std::vector<appmanifest::Permission> parsed;
  for (const std::string& g : granted) {
    auto p = appmanifest::ParsePermission(g);
    if (!p) {
      return base::Fail(
          installRefusal(std::string(code), "granted permission " + g + ": " + p.error().message()));
    }
    parsed.push_back(std::move(*p));
  }
  std::vector<appmanifest::Permission> missing = appmanifest::Grants(parsed).Missing(m.Perms);
  if (missing.empty()) return {};
  InstallError e = InstallError::Of(std::string(code), "the manifest asks for permissions that were not granted");
  e.Missing = std::move(missing);
  return base::Fail(e.Err());
}

base::Result<Staged> Registry::stagePack(Staged s, const InstallInput& in) const {
  if (in.Wasm || in.ReviewModule) {
    return base::Fail(installRefusal(
        "manifest_invalid",
        "this manifest is a language pack - it declares no action, screen, public page, setting or permission, so "
        "there is nothing a module could run and tavmo does not take one. Install the manifest alone, or declare "
        "what the module does."));
  }
  if (in.UI) {
    return base::Fail(installRefusal(
        "manifest_invalid", "an interface bundle was supplied, but this manifest is a language pack and has no ui block"));
  }
  if (in.Engine) {
    return base::Fail(installRefusal(
        "manifest_invalid", "an office engine was supplied, but this manifest is a language pack and has no engines block"));
  }
  // A language pack is its manifest: held to the pin and the signature.
  auto [sum, signd] = TRY(CheckIntegrity("manifest", in.Manifest, in.SHA256, in.Signature));
  s.Sum = std::move(sum);
  s.Signed = signd;
  s.FromManifest = in.ReviewOnly;
  return s;
}

base::Result<Staged> Registry::Stage(const base::Context& ctx, const InstallInput& in) const {
  if (opts_.Demo) return base::Fail(installRefusal("demo_refused", "installing app plugins is disabled on the demo instance"));
  auto parsed = appmanifest::ParseManifest(in.Manifest);
  if (!parsed) return base::Fail(installRefusal("manifest_invalid", parsed.error().message()));
  Staged s;
  s.M = std::move(*parsed);
  if (auto range = appmanifest::CompatRange(s.M); !range) {
    return base::Fail(installRefusal("manifest_invalid", range.error().message()));
  }
  if (in.ReviewOnly && !in.DryRun) {
    return base::Fail("app-plugins: a review read from the manifest alone cannot be installed - fetch the files");
  }
  if (s.M.IsLanguagePack()) return stagePack(std::move(s), in);
  if (s.M.UI) {
    if (in.ReviewOnly) {
      s.UI = PinnedUI(s.M);
    } else {
      s.UI = TRY(StageUI(ctx, s.M, in));
    }
  } else if (in.UI) {
    return base::Fail(installRefusal("manifest_invalid", "an interface bundle was supplied, but the manifest has no ui block"));
  }
  const bool office = s.M.Engines && s.M.Engines->Office;
  if (!office && in.Engine) {
    return base::Fail(
        installRefusal("manifest_invalid", "an office engine was supplied, but the manifest has no engines.office block"));
  }
  if (office && !in.ReviewOnly) s.Engine = TRY(stageEngine(s.M, in, s.UI ? &*s.UI : nullptr));
  if (!in.Wasm) {
    if (in.ReviewModule) {
      const std::string pin = base::ToLower(base::TrimSpace(in.SHA256));
      if (!lowerHex64(pin)) return base::Fail(installRefusal("manifest_invalid", "the module's sha256 must be 64 hex digits"));
      auto [sum, signd] = TRY(CheckSum("module", pin, "", in.Signature));
      s.Sum = std::move(sum);
      s.Signed = signd;
      s.FromManifest = true;
      s.PinnedModule = true;
      return s;
    }
    if (s.M.UI && !NeedsModule(s.M)) {
      auto [sum, signd] = TRY(CheckIntegrity("manifest", in.Manifest, in.SHA256, in.Signature));
      s.Sum = std::move(sum);
      s.Signed = signd;
      s.FromManifest = in.ReviewOnly;
      return s;
    }
    std::string why = s.M.UI ? "this app has an interface, but it also needs a module: " + ModuleOnlyReason(s.M)
                             : "an app with actions, screens, public pages, settings or permissions needs its "
                               "WebAssembly module (only a manifest that adds languages, or one that is only an "
                               "interface, installs without one)";
    return base::Fail(installRefusal("manifest_invalid", "no module supplied - " + why));
  }
  const int64_t limit = opts_.MaxWasmBytes;
  base::LimitReader capped(*in.Wasm, limit + 1);
  auto wasm = base::ReadAll(capped);
  if (!wasm) return base::Fail(installRefusal("fetch_failed", "read module: " + wasm.error().message()));
  if (static_cast<int64_t>(wasm->size()) > limit) {
    return base::Fail(installRefusal("too_large", fmt::format("module exceeds {} MiB", limit / kInstallMiB)));
  }
  if (wasm->size() < 8 || wasm->compare(0, 4, std::string_view("\0asm", 4)) != 0) {
    return base::Fail(installRefusal("manifest_invalid", "module is not a WebAssembly binary"));
  }
  auto [sum, signd] = TRY(CheckIntegrity("module", *wasm, in.SHA256, in.Signature));
  s.Wasm = std::move(*wasm);
  s.HasWasm = true;
  s.Sum = std::move(sum);
  s.Signed = signd;
  return s;
}

base::Status Registry::WriteFiles(std::string_view name, const Staged& s, std::string_view manifest) const {
  return writeFilesInto((fs::path(opts_.Dir) / std::string(name)).string(), s, manifest);
}

base::Status Registry::writeFilesInto(const std::string& folder, const Staged& s, std::string_view manifest) const {
  const fs::path dir(folder);
  if (auto st = MakePrivateDir(dir.string()); !st) return base::Fail(base::Wrap(st.error(), "app-plugins: mkdir"));
  if (s.HasWasm) {
    if (auto st = WritePrivateFile((dir / "plugin.wasm").string(), s.Wasm); !st) {
      return base::Fail(base::Wrap(st.error(), "app-plugins: write module"));
    }
  }
  if (auto st = WritePrivateFile((dir / kManifestFile).string(), manifest); !st) {
    return base::Fail(base::Wrap(st.error(), "app-plugins: write manifest"));
  }
  TRY(WriteUI(dir.string(), s.UI ? &*s.UI : nullptr));
  return WriteEngine(dir.string(), s.Engine ? &*s.Engine : nullptr);
}

InstallError Registry::LoadRefusal(const Installed& app) const {
  Installed::StateReport st;
  std::string code;
  {
    std::shared_lock lock(app.mu_);
    st = {app.state_, app.stateErr_};
    code = app.stateCode_;
  }
  if (st.Word == kStateRefused) return InstallError::Of("describe_mismatch", st.Reason);
  if (code == "timeout") return InstallError::Of("load_timeout", st.Reason);
  return InstallError::Of("load_failed", st.Reason);
}

std::optional<std::string> Registry::ShortenerTaken(std::string_view except) const {
  for (const InstalledPtr& a : All()) {
    if (a->Row.Name == except || !a->Manifest.LinkShortener) continue;
    if (a->State().Word != kStateDisabled) return a->Row.Name;
  }
  return std::nullopt;
}

model::AppPlugin Registry::RowOf(const Staged& s, const InstallInput& in) const {
  model::AppPlugin row;
  row.Name = s.M.Name;
  row.Version = s.M.Version;
  row.LabelJSON = nlohmann::json(s.M.Label).dump();
  row.ManifestJSON = in.Manifest;
  row.WasmPath = s.HasWasm ? "plugin.wasm" : "";
  row.SHA256 = s.Sum;
  row.UISHA256 = s.UI ? s.UI->Idx.Sum : "";
  row.Signature = in.Signature;
  static constexpr std::string_view kSources[] = {"url", "bundle", "github", "upload"};
  row.Source = std::find(std::begin(kSources), std::end(kSources), in.Source) != std::end(kSources) ? in.Source : "upload";
  row.SourceURL = in.SourceURL;
  row.ManifestURL = in.ManifestURL;
  row.Signed = s.Signed;
  row.PermissionsJSON = PermsJSONOf(s.M);
  row.Enabled = true;
  row.AutoUpdate = false;
  return row;
}

base::Result<Status> Registry::Install(const base::Context& callerCtx, const InstallInput& in) {
  Staged s = TRY(Stage(callerCtx, in));
  if (in.DryRun) {
    return base::Fail("app-plugins: a review is answered by Review, which writes nothing");
  }
  if (auto bad = appmanifest::RefuseIncompatible(s.M)) {
    InstallError e = InstallError::Of(bad->Code, bad->Message);
    e.Requires = bad->Requires;
    e.Tavmo = bad->Tavmo;
    return base::Fail(e.Err());
  }
  TRY(CheckGrant(s.M, in.Granted, "permissions_incomplete"));
  if (s.M.LinkShortener) {
    if (auto other = ShortenerTaken(s.M.Name)) {
      return base::Fail(installRefusal("shortener_taken", "the app " + *other +
                                                              " already shortens tavmo links; remove or switch it off first"));
    }
  }
  // A caller that goes away leaves no half-written app behind.
  const base::Context ctx = base::WithoutCancel(callerCtx);
  keylock::Release unlock = installLocks_.Lock(s.M.Name);
  struct unlockAtEnd {
    keylock::Release& r;
    ~unlockAtEnd() { r(); }
  } unlocker{unlock};

  const std::string& name = s.M.Name;
  bool rowExists = false;
  if (auto row = opts_.Store->GetAppPluginByName(ctx, name); row) rowExists = true;
  if (ByName(name) || rowExists) {
    return base::Fail(installRefusal("name_taken", "a plugin named " + name + " is already installed"));
  }
  const fs::path dir = fs::path(opts_.Dir) / name;
  // The files are written beside the app folders and moved into place
  // only once the row is ours: another process installing the same name
  // at once loses at the row and never touches the folder. (A start
  // removes what an install cut short left there.)
  auto nonce = crypto::RandomBytes(8);
  if (!nonce) return base::Fail(nonce.error());
  const fs::path staging = fs::path(opts_.Dir) / "_installing" / (name + "-" + base::HexEncode(*nonce));
  if (auto st = MakePrivateDir(staging.parent_path().string()); !st) {
    return base::Fail(base::Wrap(st.error(), "app-plugins: mkdir"));
  }
  if (auto st = writeFilesInto(staging.string(), s, in.Manifest); !st) {
    removeTree(staging);
    return base::Fail(st.error());
  }
  auto made = opts_.Store->CreateAppPlugin(ctx, RowOf(s, in));
  if (!made) {
    removeTree(staging);
    if (opts_.Store->GetAppPluginByName(ctx, name)) {
      return base::Fail(installRefusal("name_taken", "a plugin named " + name + " is already installed"));
    }
    return base::Fail(base::Wrap(made.error(), "app-plugins: create row"));
  }
  // A folder of the name without a row was left by a crash between its
  // writing and its row: nothing owns it, and stale files of another
  // version must not stay in it.
  removeTree(dir);
  std::error_code moved;
  fs::rename(staging, dir, moved);
  if (moved) {
    removeTree(staging);
    (void)opts_.Store->DeleteAppPlugin(ctx, made->ID);
    return base::Fail(base::Errorf("app-plugins: write files: rename {}: {}", dir.string(), moved.message()));
  }
  auto app = EntryFor(*made);
  if (!app) {
    (void)opts_.Store->DeleteAppPlugin(ctx, made->ID);
    removeTree(dir);
    return base::Fail(app.error());
  }
  Put(*app);
  Compile(ctx, *app);
  Installed::StateReport st = (*app)->State();
  if (st.Word == kStateRunning || st.Word == kStateSetup) {
    enginesChanged();
    return StatusOf(**app);
  }
  InstallError refusal = LoadRefusal(**app);
  Drop(*app);
  (*app)->dropThumbModule(ctx);
  {
    std::unique_lock lock((*app)->mu_);
    if ((*app)->compiled_) (void)std::exchange((*app)->compiled_, nullptr)->Close(ctx);
  }
  (void)opts_.Store->DeleteAppPlugin(ctx, made->ID);
  removeTree(dir);
  log_.Warn("app-plugins: install refused, the module did not load",
            {{"plugin", name}, {"version", s.M.Version}, {"state", st.Word}, {"err", st.Reason}});
  return base::Fail(refusal.Err());
}

base::Result<DryRunAnswer> Registry::ReviewUpgrade(const base::Context& ctx, int64_t id, const InstallInput& in) const {
  auto found = ByID(id);
  if (!found) return base::Fail(installRefusal("not_found", "no such plugin"));
  InstallInput review = in;
  review.DryRun = true;
  Staged s = TRY(Stage(ctx, review));
  if (s.M.Name != (*found)->Row.Name) {
    return base::Fail(installRefusal("manifest_invalid", "the new manifest names " + s.M.Name +
                                                             ", the installed plugin is " + (*found)->Row.Name));
  }
  return DryRun(ctx, s, in.Lang, found->get(), in.Notes);
}

base::Result<Status> Registry::Upgrade(const base::Context& callerCtx, int64_t id, const InstallInput& in) {
  if (!ByID(id)) return base::Fail(installRefusal("not_found", "no such plugin"));
  if (in.DryRun) return base::Fail("app-plugins: a review is answered by ReviewUpgrade, which writes nothing");
  Staged s = TRY(Stage(callerCtx, in));
  {
    auto found = ByID(id);
    if (!found) return base::Fail(installRefusal("not_found", "no such plugin"));
    if (s.M.Name != (*found)->Row.Name) {
      return base::Fail(installRefusal("manifest_invalid", "the new manifest names " + s.M.Name +
                                                               ", the installed plugin is " + (*found)->Row.Name));
    }
  }
  if (auto bad = appmanifest::RefuseIncompatible(s.M)) {
    InstallError e = InstallError::Of(bad->Code, bad->Message);
    e.Requires = bad->Requires;
    e.Tavmo = bad->Tavmo;
    return base::Fail(e.Err());
  }
  std::lock_guard upgrading(upgradeMu_);
  if (closing_) return base::Fail("app-plugins: the server is shutting down");
  auto found = ByID(id);
  if (!found) return base::Fail(installRefusal("not_found", "no such plugin"));
  InstalledPtr old = *found;
  TRY(CheckGrant(s.M, in.Granted.empty() ? old->Perms : in.Granted, "permissions_changed"));
  const DryRunUpgrade changes = UpgradeOf(*old, s.M);

  const base::Context ctx = base::WithoutCancel(callerCtx);
  const std::string& name = old->Row.Name;
  const fs::path dir = fs::path(opts_.Dir) / name;
  const fs::path stash = fs::path(opts_.Dir) / (name + ".prev");
  // The engine host lets go of the app's engine before its files move and
  // looks again however the upgrade ends.
  releaseEngine(name);
  struct offerAtEnd {
    const Registry& r;
    ~offerAtEnd() { r.enginesChanged(); }
  } offer{*this};
  removeTree(stash);
  std::error_code ec;
  fs::rename(dir, stash, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("app-plugins: stash previous: rename {}: {}", dir.string(), ec.message()));
  }
  if (opts_.AfterStash) opts_.AfterStash();
  auto restoreFolder = [&] {
    removeTree(dir);
    std::error_code back;
    fs::rename(stash, dir, back);
  };
  if (auto st = WriteFiles(name, s, in.Manifest); !st) {
    restoreFolder();
    return base::Fail(st.error());
  }
  const model::AppPlugin oldRow = old->Row;
  model::AppPlugin row = RowOf(s, in);
  row.ID = oldRow.ID;
  row.Name = oldRow.Name;
  row.Enabled = oldRow.Enabled;
  row.AutoUpdate = oldRow.AutoUpdate;
  row.UpdateJSON = oldRow.UpdateJSON;
  if (!in.Rollback) SettleUpdate(row, row.Version);
  row.CreatedAt = oldRow.CreatedAt;
  auto next = EntryFor(row);
  if (!next) {
    restoreFolder();
    return base::Fail(next.error());
  }
  InstalledPtr app = *next;
  app->logs_ = old->logs_;
  Compile(ctx, app);
  Installed::StateReport st = app->State();
  if (st.Word == kStateRunning || st.Word == kStateSetup) {
    {
      std::unique_lock lock(app->mu_);
      row.LastError = app->Row.LastError;
    }
    if (auto up = opts_.Store->UpdateAppPlugin(ctx, row); !up) {
      return base::Fail(base::Wrap(up.error(), "app-plugins: update row"));
    }
    Unload(ctx, *old);
    keepPrevious(ctx, oldRow, stash.string(), in.ActorID);
    Put(app);
    loadPrevious(ctx, *app);
    if (!row.Enabled) Unload(ctx, *app);
    app->Log("info", in.Rollback ? "back to " + row.Version + " (from " + oldRow.Version + ")"
                                 : "upgraded to " + row.Version);
    afterUpgrade(ctx, *app, oldRow, in, &changes);
    return StatusOf(*app);
  }
  InstallError refusal = LoadRefusal(*app);
  restoreFolder();
  if (auto back = opts_.Store->UpdateAppPlugin(ctx, oldRow); !back) {
    log_.Warn("app-plugins: rolled-back row not written", {{"plugin", name}, {"err", back.error()}});
  }
  if (oldRow.Enabled) Compile(ctx, old);
  old->Log("error", "upgrade to " + row.Version + " rolled back: " + st.Reason);
  log_.Warn("app-plugins: upgrade rolled back, the new module did not load",
            {{"plugin", name}, {"version", row.Version}, {"state", st.Word}, {"err", st.Reason}});
  return base::Fail(refusal.Err());
}

void Registry::Unload(const base::Context& ctx, Installed& app) {
  app.dropThumbModule(ctx);
  CompiledPtr old;
  {
    std::unique_lock lock(app.mu_);
    old = std::exchange(app.compiled_, nullptr);
  }
  if (old) (void)old->Close(ctx);
  app.SetState(kStateDisabled, "");
}

base::Result<Status> Registry::SetEnabled(const base::Context& ctx, int64_t id, bool on) {
  auto found = ByID(id);
  if (!found) return base::Fail(installRefusal("not_found", "no such plugin"));
  if (opts_.Demo) return base::Fail(installRefusal("demo_refused", "app plugins cannot be changed on the demo instance"));
  InstalledPtr app = *found;
  if (on && app->Manifest.LinkShortener) {
    if (auto other = ShortenerTaken(app->Row.Name)) {
      return base::Fail(
          installRefusal("shortener_taken", "the app " + *other + " already shortens tavmo links; switch it off first"));
    }
  }
  model::AppPlugin row;
  {
    std::unique_lock lock(app->mu_);
    app->Row.Enabled = on;
    row = app->Row;
  }
  TRY(opts_.Store->UpdateAppPlugin(ctx, row));
  if (on) {
    Compile(ctx, app);
  } else {
    Unload(ctx, *app);
  }
  enginesChanged();
  return StatusOf(*app);
}

base::Status Registry::Remove(const base::Context& ctx, int64_t id) {
  auto found = ByID(id);
  if (!found) return base::Fail(installRefusal("not_found", "no such plugin"));
  if (opts_.Demo) return base::Fail(installRefusal("demo_refused", "app plugins cannot be changed on the demo instance"));
  InstalledPtr app = *found;
  // What the app kept goes first, while its module can still be told.
  if (auto st = eraseData(ctx, *app, true); !st)
    log_.Warn("app-plugins: the app's data was not all erased", {{"plugin", app->Row.Name}, {"err", st.error()}});
  releaseEngine(app->Row.Name);
  struct offerAtEnd {
    const Registry& r;
    ~offerAtEnd() { r.enginesChanged(); }
  } offer{*this};
  {
    app->dropThumbModule(ctx);
    CompiledPtr old;
    {
      std::unique_lock lock(app->mu_);
      old = std::exchange(app->compiled_, nullptr);
    }
    if (old) (void)old->Close(ctx);
  }
  Drop(app);
  TRY(opts_.Store->DeleteAppPlugin(ctx, app->Row.ID));
  (void)opts_.Store->DeleteAppThumbLimits(ctx, app->Row.ID);
  if (auto st = forgetSetup(ctx, app->Row.Name); !st)
    log_.Warn("app-plugins: the setup record was not removed", {{"plugin", app->Row.Name}, {"err", st.error()}});
  const fs::path dir(opts_.Dir);
  for (const fs::path& p : {dir / app->Row.Name, dir / "assets" / app->Row.Name, dir / "_versions" / app->Row.Name,
                            dir / "_extras" / app->Row.Name}) {
    removeTree(p);
  }
  return {};
}

}  // namespace tavmo::runtime
