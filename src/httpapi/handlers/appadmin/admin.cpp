#include "httpapi/handlers/appadmin/admin.h"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/runtime/overrides.h"
#include "apps/runtime/schedule.h"
#include "base/strings.h"
#include "content/appmanifest/permissions.h"
#include "content/appmanifest/ranges.h"
#include "content/assoc/service.h"
#include "content/enginebin/enginebin.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/appadmin/words.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "kit/pluginwire/text.h"
#include "lib/http/request.h"
#include "lib/json/json.h"
#include "signin/audit/audit.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appadmin {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr int64_t kConfirmBody = 4096;
constexpr int64_t kPatchBody = 65536;

std::string rfc3339(base::Time t) { return base::FormatRFC3339(t); }

json statusJSON(const http::Request& r, const runtime::Status& s) {
  return json::parse(ToJSON(sayStatusFor(r, s)).dump());
}

json workedStatus(const http::Request& r, const runtime::Registry& reg, const runtime::Installed& app) {
  return statusJSON(r, reg.StatusOf(app));
}

}  // namespace

ordered ToJSON(const UpdateReport& rep) {
  ordered j;
  j["checked_at"] = rfc3339(rep.CheckedAt);
  j["checked"] = rep.Checked;
  j["updated"] = rep.Updated;
  j["available"] = rep.Available;
  j["needs_approval"] = rep.NeedsApproval;
  j["failed"] = rep.Failed;
  return j;
}

bool requireSession(http::ResponseWriter& w, const http::Request& r, std::string_view what) {
  if (auth::TokenFrom(r.Context()) == nullptr) return true;
  kit::WriteErrorSaid(w, r, 403, "session_required", "plugin_session_required", {},
                      {"request_endpoint", r.url.path, "detail", std::string(what)});
  return false;
}

bool isDryRun(const http::Request& r) {
  std::string v = r.QueryValue("dry_run");
  return v == "1" || v == "true";
}

std::optional<int64_t> actorIDOf(const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr) return std::nullopt;
  return u->ID;
}

std::map<std::string, std::string> engineNames(std::string_view lang) {
  std::map<std::string, std::string> out;
  for (const std::string& name : enginebin::Names()) {
    out[name] = appmanifest::EngineLabel(lang, name);
    for (const std::string& alias : enginebin::AliasesOf(name)) out[alias] = appmanifest::EngineLabel(lang, alias);
  }
  return out;
}

std::string removeConfirm(http::Request& r) {
  if (std::string q = r.QueryValue("confirm"); !q.empty()) return q;
  if (r.content_length == 0) return "";
  auto text = http::ReadBody(r, kConfirmBody);
  if (!text || text->empty()) return "";
  auto doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return "";
  auto it = doc.find("confirm");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

bool AppPluginsAdmin::gate(http::ResponseWriter& w, const http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, "app plugins are managed by the platform operator")) return false;
  if (!Registry) {
    kit::WriteErrorSaid(w, r, 503, "app_plugins_disabled", "app_plugins_disabled", {},
                        {"detail", DisabledReason.empty() ? std::string(kAppsOff) : DisabledReason});
    return false;
  }
  return true;
}

std::optional<runtime::InstalledPtr> AppPluginsAdmin::plugin(http::ResponseWriter& w, const http::Request& r) const {
  std::string text = r.PathValue("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    kit::WriteErrorSaid(w, r, 400, "bad_id", "bad_id");
    return std::nullopt;
  }
  auto app = Registry->ByID(id);
  if (!app) {
    kit::WriteErrorSaid(w, r, 404, "not_found", "app_missing");
    return std::nullopt;
  }
  return app;
}

void AppPluginsAdmin::fail(http::ResponseWriter& w, const http::Request& r, const base::Error& err) const {
  writeAppFailure(w, r, kit::RequestLang(r), err);
}

json AppPluginsAdmin::runtimeFactsOf(const base::Context& ctx, std::string_view lang) const {
  json f;
  f["enabled"] = Registry != nullptr;
  f["arch_ok"] = true;
  f["disabled_reason"] = Registry ? "" : (DisabledReason.empty() ? std::string(kAppsOff) : DisabledReason);
  f["requires_signature"] = Registry && Registry->RequiresSignature();
  f["engines"] = json::object();
  f["tavmo_version"] = appmanifest::TavmoVersion();
  f["compat_enforced"] = appmanifest::HostRelease().has_value();
  f["update_check"] = Registry && Updates && Updates->BackgroundUpdates();
  if (!Registry) return f;
  for (const auto& [name, ok] : Registry->Engines(ctx)) f["engines"][name] = ok;
  f["engine_names"] = engineNames(lang);
  f["dir"] = Registry->Dir();
  if (Updates) {
    if (auto at = Updates->LastChecked(); at && *at != base::Time{}) f["updates_checked_at"] = rfc3339(*at);
  }
  return f;
}

json AppPluginsAdmin::runtimeFacts(const http::Request& r) const {
  std::string lang = kit::RequestLang(r);
  json f = runtimeFactsOf(r.Context(), lang);
  f["said"] = runtimeSaid(lang, [&r](base::Time t) { return kit::readerClock(r, t); }, f);
  return f;
}

json AppPluginsAdmin::listBody(const http::Request& r) const {
  json out;
  out["runtime"] = runtimeFacts(r);
  out["plugins"] = json::array();
  if (!Registry) return out;
  for (const runtime::InstalledPtr& app : Registry->All()) out["plugins"].push_back(workedStatus(r, *Registry, *app));
  return out;
}

void AppPluginsAdmin::auditApp(const http::Request& r, std::string_view action, std::string_view app,
                               const runtime::EraseAnswer* facts) const {
  const base::Context& ctx = r.Context();
  if (audit::DetailFrom(ctx) != nullptr) {
    audit::SetAuditAction(ctx, action, "app");
    audit::SetAuditTarget(ctx, app, app);
    if (facts != nullptr) {
      audit::AddAuditDetail(ctx, "data_keys", facts->Counts.DataKeys);
      audit::AddAuditDetail(ctx, "state_rows", facts->Counts.StateRows);
      audit::AddAuditDetail(ctx, "locks", facts->Counts.Locks);
      audit::AddAuditDetail(ctx, "links", facts->Counts.Links);
    }
    return;
  }
  if (Audit) (void)Audit(ctx, actorIDOf(r), action, 0, app, clientip::Of(r));
}

void AppPluginsAdmin::List(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, "app plugins are managed by the platform operator")) return;
  kit::WriteJSON(w, 200, listBody(r));
}

void AppPluginsAdmin::CheckUpdates(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  if (!Updates) {
    kit::WriteError(w, r, 501, "not_implemented", {{"action", "checking apps for updates"}});
    return;
  }
  auto rep = Updates->CheckUpdates(base::WithoutCancel(r.Context()));
  if (!rep) return fail(w, r, rep.error());
  json out = listBody(r);
  out["report"] = json::parse(ToJSON(*rep).dump());
  kit::WriteJSON(w, 200, out);
}

void AppPluginsAdmin::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto app = plugin(w, r);
  if (!app) return;
  const runtime::Installed& a = **app;
  const base::Context& ctx = r.Context();
  std::string lang = kit::RequestLang(r);
  auto settings = Registry->Settings(ctx, a.Row.ID);
  if (!settings) return fail(w, r, settings.error());
  auto overrides = Registry->Overrides(ctx, a.Row.ID);
  if (!overrides) return fail(w, r, overrides.error());
  json out;
  out["plugin"] = workedStatus(r, *Registry, a);
  out["manifest"] = json::parse(a.Row.ManifestJSON, nullptr, false);
  if (out["manifest"].is_discarded()) out["manifest"] = nullptr;
  out["granted"] = json::array();
  for (const auto& p : a.Perms) out["granted"].push_back(std::string(p));
  out["permissions"] = json::array();
  for (const runtime::PermissionRow& p : runtime::PermissionRows(a.Manifest, lang)) {
    out["permissions"].push_back({{"id", p.ID}, {"label", p.Label}, {"reason", pluginwire::TextGet(p.Reason, lang)}});
  }
  json sv = json::parse(runtime::ToJSON(*settings).dump());
  out["settings"] = sv["values"];
  out["setting_fields"] = sv["fields"];
  out["overrides"] = json::array();
  for (const runtime::OverrideRow& o : *overrides) out["overrides"].push_back(json::parse(runtime::ToJSON(o).dump()));
  out["schedule"] = nullptr;
  if (auto items = Registry->ScheduleOf(ctx, a.Row.ID)) {
    out["schedule"] = json::array();
    for (const model::AppPluginScheduleItem& it : *items) {
      json j{{"plugin_id", it.PluginID}, {"key", it.Key},           {"due_at", rfc3339(it.DueAt)},
             {"action_id", it.ActionID}, {"storage_id", it.StorageID}, {"status", it.Status},
             {"attempts", it.Attempts},  {"claimed_by", it.ClaimedBy}, {"claimed_at", nullptr},
             {"job_id", it.JobID},       {"error", runtime::LocalizeNote(it.Error, lang)},
             {"created_at", rfc3339(it.CreatedAt)}, {"updated_at", rfc3339(it.UpdatedAt)}};
      if (it.ClaimedAt) j["claimed_at"] = rfc3339(*it.ClaimedAt);
      out["schedule"].push_back(std::move(j));
    }
  }
  kit::WriteJSON(w, 200, out);
}

void AppPluginsAdmin::Patch(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "switching an app on or off")) return;
  auto app = plugin(w, r);
  if (!app) return;
  json body;
  if (auto text = http::ReadBody(r, kPatchBody)) body = json::parse(*text, nullptr, false);
  bool object = body.is_object();
  auto enabled = object ? body.find("enabled") : body.end();
  if (object && enabled != body.end() && enabled->is_boolean()) {
    auto st = Registry->SetEnabled(base::WithoutCancel(r.Context()), (*app)->Row.ID, enabled->get<bool>());
    if (!st) return fail(w, r, st.error());
    kit::WriteJSON(w, 200, statusJSON(r, *st));
    return;
  }
  bool autoUpdate = object && body.contains("auto_update");
  kit::WriteErrorSaid(w, r, 400, "bad_request", autoUpdate ? "auto_update_removed" : "enabled_required");
}

void AppPluginsAdmin::Rollback(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "putting an app back to its previous version")) return;
  auto app = plugin(w, r);
  if (!app) return;
  auto st = Registry->Rollback(base::WithoutCancel(r.Context()), (*app)->Row.ID, actorIDOf(r), kit::RequestLang(r));
  if (!st) return fail(w, r, st.error());
  kit::WriteJSON(w, 200, statusJSON(r, *st));
}

void AppPluginsAdmin::Delete(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "removing an app")) return;
  auto app = plugin(w, r);
  if (!app) return;
  const std::string name = (*app)->Row.Name;
  const int64_t id = (*app)->Row.ID;
  std::string word = removeConfirm(r);
  const base::Context& ctx = r.Context();
  runtime::RemoveCheck check = Registry->ConfirmRemove(ctx, id, word, kit::RequestLang(r));
  if (!check.Err && base::Is(check.Err.error(), runtime::kErrConfirmMismatch) && check.Facts) {
    const runtime::EraseCounts& c = check.Facts->Counts;
    kit::WriteErrorSaid(w, r, 409, "confirm_required", "confirm_required", {},
                        {"counts",
                         json{{"data_keys", c.DataKeys},
                              {"data_bytes", c.DataBytes},
                              {"state_rows", c.StateRows},
                              {"locks", c.Locks},
                              {"links", c.Links}},
                         "confirm", check.Facts->Confirm});
    return;
  }
  if (auto st = Registry->Remove(base::WithoutCancel(ctx), id); !st) return fail(w, r, st.error());
  if (check.Facts && check.Facts->Counts.Any()) auditApp(r, "app_plugin.remove", name, &*check.Facts);
  if (Assoc) (void)Assoc->PruneApp(base::WithoutCancel(ctx), name);
  if (OnRemoved) OnRemoved(ctx, name);
  w.WriteHeader(204);
}

void Register(routes::HandlerSet& set, const std::shared_ptr<AppPluginsAdmin>& h) {
  set.Set("AppPluginsAdmin.List", [h](http::ResponseWriter& w, http::Request& r) { h->List(w, r); });
  set.Set("AppPluginsAdmin.CheckUpdates", [h](http::ResponseWriter& w, http::Request& r) { h->CheckUpdates(w, r); });
  set.Set("AppPluginsAdmin.Get", [h](http::ResponseWriter& w, http::Request& r) { h->Get(w, r); });
  set.Set("AppPluginsAdmin.Patch", [h](http::ResponseWriter& w, http::Request& r) { h->Patch(w, r); });
  set.Set("AppPluginsAdmin.Rollback", [h](http::ResponseWriter& w, http::Request& r) { h->Rollback(w, r); });
  set.Set("AppPluginsAdmin.Delete", [h](http::ResponseWriter& w, http::Request& r) { h->Delete(w, r); });
  set.Set("AppPluginsAdmin.Install", [h](http::ResponseWriter& w, http::Request& r) { h->Install(w, r); });
  set.Set("AppPluginsAdmin.Upgrade", [h](http::ResponseWriter& w, http::Request& r) { h->Upgrade(w, r); });
  set.Set("AppPluginsAdmin.GetSettings", [h](http::ResponseWriter& w, http::Request& r) { h->GetSettings(w, r); });
  set.Set("AppPluginsAdmin.PutSettings", [h](http::ResponseWriter& w, http::Request& r) { h->PutSettings(w, r); });
  set.Set("AppPluginsAdmin.GetOverrides", [h](http::ResponseWriter& w, http::Request& r) { h->GetOverrides(w, r); });
  set.Set("AppPluginsAdmin.PutOverrides", [h](http::ResponseWriter& w, http::Request& r) { h->PutOverrides(w, r); });
  set.Set("AppPluginsAdmin.ThumbLimits", [h](http::ResponseWriter& w, http::Request& r) { h->ThumbLimits(w, r); });
  set.Set("AppPluginsAdmin.PutThumbLimits",
          [h](http::ResponseWriter& w, http::Request& r) { h->PutThumbLimits(w, r); });
  set.Set("AppPluginsAdmin.Logs", [h](http::ResponseWriter& w, http::Request& r) { h->Logs(w, r); });
  using method = void (AppPluginsAdmin::*)(http::ResponseWriter&, http::Request&) const;
  const std::pair<const char*, method> more[] = {
      {"AppPluginsAdmin.Setup", &AppPluginsAdmin::Setup},
      {"AppPluginsAdmin.SetupView", &AppPluginsAdmin::SetupView},
      {"AppPluginsAdmin.AddRouteBase", &AppPluginsAdmin::AddRouteBase},
      {"AppPluginsAdmin.PatchRouteBase", &AppPluginsAdmin::PatchRouteBase},
      {"AppPluginsAdmin.DeleteRouteBase", &AppPluginsAdmin::DeleteRouteBase},
      {"AppPluginsAdmin.CompleteSetup", &AppPluginsAdmin::CompleteSetup},
      {"AppPluginsAdmin.Erase", &AppPluginsAdmin::Erase},
      {"AppPluginsAdmin.Reconfigure", &AppPluginsAdmin::Reconfigure},
      {"AppPluginsAdmin.Extras", &AppPluginsAdmin::Extras},
      {"AppPluginsAdmin.PutExtra", &AppPluginsAdmin::PutExtra},
      {"AppPluginsAdmin.DeleteExtra", &AppPluginsAdmin::DeleteExtra},
      {"AppPluginsAdmin.ExtraCatalog", &AppPluginsAdmin::ExtraCatalog},
      {"AppPluginsAdmin.InstallExtraItem", &AppPluginsAdmin::InstallExtraItem},
      {"AppPluginsAdmin.SigningCA", &AppPluginsAdmin::SigningCA},
      {"AppPluginsAdmin.SigningCAs", &AppPluginsAdmin::SigningCAs},
      {"AppPluginsAdmin.ImportSigningCA", &AppPluginsAdmin::ImportSigningCA},
      {"AppPluginsAdmin.RotateSigningCA", &AppPluginsAdmin::RotateSigningCA},
  };
  for (const auto& [name, m] : more) {
    set.Set(name, [h, m](http::ResponseWriter& w, http::Request& r) { ((*h).*m)(w, r); });
  }
  set.Set("AppPluginsAdmin.Locks", [h](http::ResponseWriter& w, http::Request& r) { h->Locks(w, r); });
  set.Set("AppPluginsAdmin.Unlock", [h](http::ResponseWriter& w, http::Request& r) { h->Unlock(w, r); });
}

}  // namespace tavmo::handlers::appadmin
