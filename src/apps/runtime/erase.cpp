// Erasing what an app keeps: the counts shown before a removal or a
// reconfiguration, the confirm word, the erasure itself (the app's reset
// export, its buffered counters, its keys in the app data store, its kept
// rows in the catalogue and its live links) and sending a set-up app back
// to setup.
#include <nlohmann/json.hpp>

#include "apps/runtime/jobs.h"
#include "apps/runtime/call_impl.h"
#include "apps/runtime/registry.h"
#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_records.h"
#include "kit/pluginwire/codec.h"

namespace tavmo::runtime {

namespace {

base::Error eraseNoApp() { return InstallError::Of("not_found", "no such plugin").Err(); }

// The live links of an app listed and revoked in batches of this size.
constexpr int64_t kRevokeBatch = 200;

}  // namespace

nlohmann::ordered_json ToJSON(const EraseAnswer& a) {
  nlohmann::ordered_json j;
  j["counts"] = {{"data_keys", a.Counts.DataKeys},
                 {"data_bytes", a.Counts.DataBytes},
                 {"state_rows", a.Counts.StateRows},
                 {"locks", a.Counts.Locks},
                 {"links", a.Counts.Links}};
  if (!a.Warning.empty()) j["warning"] = a.Warning;
  j["confirm"] = a.Confirm;
  return j;
}

base::Result<EraseAnswer> Registry::EraseFacts(const base::Context& ctx, int64_t id, std::string_view lang) const {
  auto found = ByID(id);
  if (!found) return base::Fail(eraseNoApp());
  const Installed& app = **found;
  EraseAnswer a;
  const appdata::UsageFigures u = DataUsage(ctx, app.Row.Name);
  a.Counts.DataKeys = u.Keys;
  a.Counts.DataBytes = u.Bytes;
  if (auto kept = opts_.Store->AppPluginKept(ctx, app.Row.ID)) {
    a.Counts.StateRows = kept->StateRows;
    a.Counts.Locks = kept->LockRows;
  }
  if (auto links = opts_.Store->ListAppPluginShares(ctx, app.Row.ID, true, 1, 0)) a.Counts.Links = links->Total;
  a.Confirm = app.Row.Name;
  if (app.Manifest.Setup && app.Manifest.Setup->Reset)
    a.Warning = pluginwire::TextGet(app.Manifest.Setup->Reset->Warning, lang);
  return a;
}

RemoveCheck Registry::ConfirmRemove(const base::Context& ctx, int64_t id, std::string_view word,
                                    std::string_view lang) const {
  RemoveCheck out;
  auto facts = EraseFacts(ctx, id, lang);
  if (!facts) {
    out.Err = base::Fail(facts.error());
    return out;
  }
  out.Facts = std::move(*facts);
  if (out.Facts->Counts.Any() && base::TrimSpace(word) != out.Facts->Confirm) out.Err = base::Fail(kErrConfirmMismatch);
  return out;
}

base::Status Registry::eraseData(const base::Context& ctx, const Installed& app, bool removing) {
  // 1. The app is told, when it runs and asks to be.
  if (auto module = compiledForSetup(app)) {
    auto has = (*module)->HasExport(ctx, "reset");
    if (has && *has) {
      base::Status called = [&]() -> base::Status {
        ScopeOptions so;
        so.App = app.Host();
        ScopePtr scope = TRY(rt_->NewScope(std::move(so)));
        base::Defer closing{[&] { scope->Close(); }};
        scope->System = true;
        pluginwire::ResetInput in;
        in.Removing = removing;
        in.Settings = PublicSettings(ctx, app);
        TRY((*module)->Call(WithScope(ctx, scope), "reset", pluginwire::Encode(in), kResetLimit));
        return base::Ok();
      }();
      if (!called) app.Log("warn", "reset: " + UserMessage(called.error()) + " (the data is erased anyway)");
    }
  }
  // 2. Its buffered counters.
  counters_->DropApp(app.Row.Name);
  base::Status first = base::Ok();
  auto keep = [&first](base::Status st) {
    if (!st && first) first = std::move(st);
  };
  // 3. Its keys in the app data store.
  if (opts_.AppData) keep(opts_.AppData->Drop(ctx, app.Row.Name));
  // 4. Its kept rows; on removal they go with the app's row.
  if (!removing) keep(opts_.Store->EraseAppPluginKept(ctx, app.Row.ID));
  // 5. Its live links, a batch at a time, until none is left or a whole
  // batch could not be revoked.
  for (;;) {
    auto page = opts_.Store->ListAppPluginShares(ctx, app.Row.ID, true, kRevokeBatch, 0);
    if (!page) {
      keep(base::Fail(page.error()));
      break;
    }
    if (page->Items.empty()) break;
    int64_t revoked = 0;
    for (const auto& s : page->Items)
      if (opts_.Store->RevokeShare(ctx, s.Share.ID)) ++revoked;
    if (revoked == 0) break;
  }
  return first;
}

base::Status Registry::Reconfigure(const base::Context& ctx, int64_t id, std::string_view word, int64_t actor) {
  auto found = ByID(id);
  if (!found) return base::Fail(eraseNoApp());
  InstalledPtr app = *found;
  if (!app->Manifest.NeedsSetup()) return base::Fail(kErrSetupNotNeeded);
  if (base::TrimSpace(word) != app->Row.Name) return base::Fail(kErrConfirmMismatch);
  if (opts_.Demo)
    return base::Fail(InstallError::Of("demo_refused", "app plugins cannot be changed on the demo instance").Err());
  std::lock_guard lock(setupMu_);
  SetupRecord rec = SetupOf(*app);
  rec.Done = false;
  rec.AppDone = false;
  rec.CompletedAt.reset();
  rec.CompletedBy = 0;
  TRY(saveSetup(ctx, *app, rec));
  if (auto module = compiledForSetup(*app)) (*module)->CloseHot();
  base::Status erased = eraseData(ctx, *app, false);
  app->Log("info", "reconfigured: its data was erased (by account " + std::to_string(actor) + ")");
  return erased;
}

}  // namespace tavmo::runtime
