// App action jobs (jobs.h): the offered actions, the job contract, the run
// of one job and the operations list's view of app jobs.
#include "apps/runtime/jobs.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/callerstorage.h"
#include "apps/runtime/guard.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/runtime.h"
#include "apps/runtime/scope.h"
#include "access/writegate/writegate.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "content/appmanifest/applies.h"
#include "edge/srvtext/reader.h"
#include "kit/pluginwire/codec.h"
#include "lib/crypto/random.h"
#include "signin/confine/confine.h"
#include "signin/principal/principal.h"

namespace tavmo::runtime {

namespace {

constexpr std::string_view kExport = "action_run";
constexpr size_t kMessageBytes = 500;

base::Error callErr(std::string_view code, std::string message) {
  return CallError{std::string(code), std::string(kExport), std::move(message), std::nullopt}.Err();
}

// The last element of a path.
std::string lastOf(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string parentOf(std::string_view path) {
  size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

std::string dropLeadingSlash(std::string_view p) {
  if (p.starts_with('/')) p.remove_prefix(1);
  return std::string(p);
}

// A whole number from a JSON number or a number written as text; 0 for
// anything else.
int64_t wholeOf(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    const std::string t = v.get<std::string>();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    return ec == std::errc() && end == t.data() + t.size() ? n : 0;
  }
  return 0;
}

bool writesMode(std::string_view mode) { return mode == "sibling" || mode == "version"; }
bool knownMode(std::string_view mode) {
  return mode == "sibling" || mode == "version" || mode == "none" || mode == "folder";
}

}  // namespace

// ---- the job contract ---------------------------------------------------------------

nlohmann::json WithoutReserved(const nlohmann::json& params) {
  nlohmann::json out = params.is_object() ? params : nlohmann::json::object();
  for (std::string_view k : kReservedParams) out.erase(std::string(k));
  return out;
}

base::Result<std::string> NewJobID() { return base::HexEncode(TRY(crypto::RandomBytes(16))); }

std::string EncodeJobText(const pluginwire::Text& t) {
  std::set<std::string> texts;
  for (const auto& [lang, text] : t) {
    if (!text.empty()) texts.insert(text);
  }
  if (texts.empty()) return "";
  if (texts.size() == 1) return *texts.begin();
  nlohmann::json table = nlohmann::json::object();  // keys sorted
  for (const auto& [lang, text] : t) table[lang] = text;
  try {
    return "i18n:" + table.dump();
  } catch (const nlohmann::json::exception&) {
    return pluginwire::TextGet(t, "en");
  }
}

std::string JobText(std::string_view stored, std::string_view lang) {
  if (!stored.starts_with("i18n:")) return std::string(stored);
  auto j = nlohmann::json::parse(stored.substr(5), nullptr, false);
  if (!j.is_object() || j.empty()) return std::string(stored);
  pluginwire::Text t;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return std::string(stored);
    t[k] = v.get<std::string>();
  }
  return pluginwire::TextGet(t, lang);
}

std::string UserMessage(const base::Error& err) {
  std::string text;
  if (const CallError* c = AsCallError(err)) {
    if (c->Code == kTimeout) {
      text = "the plugin ran out of time";
    } else if (c->Code == kPluginOOM) {
      text = "the plugin ran out of memory";
    } else if (c->Code == kPluginTrap) {
      text = "the plugin crashed";
    } else {
      text = c->Message.empty() ? err.message() : c->Message;
    }
  } else {
    text = err.message();
  }
  if (text.size() <= kMessageBytes) return text;
  size_t cut = kMessageBytes;
  // Never inside a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

JobErrorCode ClassifyJobError(std::string_view status, std::string_view error) {
  if (status == "cancelled" || error == "cancelled") return {"cancelled", ""};
  static const std::regex missing("engine ([A-Za-z0-9_.-]+) is not installed on this host");
  static const std::regex unconfigured("engine ([A-Za-z0-9_.-]+) is not configured on this host");
  static const std::regex preparing("engine ([A-Za-z0-9_.-]+) is being prepared on this host");
  std::string text(error);
  std::smatch m;
  if (std::regex_search(text, m, missing)) return {"engine_missing", m[1].str()};
  if (std::regex_search(text, m, unconfigured)) return {"office_unconfigured", m[1].str()};
  if (std::regex_search(text, m, preparing)) return {"office_preparing", m[1].str()};
  if (text.empty()) return {};
  if (text == "plugin was removed") return {"app_removed", ""};
  if (text == "the plugin crashed") return {"crashed", ""};
  if (text == "action no longer exists") return {"action_removed", ""};
  if (text == "the plugin ran out of time") return {"timeout", ""};
  if (text == "the plugin ran out of memory") return {"out_of_memory", ""};
  return {"app", ""};
}

std::string OutputName(std::string_view pattern, std::string_view input, std::string_view proposed) {
  std::string name = lastOf(input);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string pat(pattern);
  if (pat.empty()) {
    if (!proposed.empty()) return SafeName(proposed);
    pat = "{stem}-out{ext}";
  }
  std::string out;
  for (size_t i = 0; i < pat.size();) {
    std::string_view rest = std::string_view(pat).substr(i);
    if (rest.starts_with("{stem}")) {
      out += stem;
      i += 6;
    } else if (rest.starts_with("{ext}")) {
      out += ext;
      i += 5;
    } else if (rest.starts_with("{name}")) {
      out += name;
      i += 6;
    } else {
      out += pat[i++];
    }
  }
  return SafeName(out);
}

base::Duration JobTimeout(const pluginwire::Action& a) {
  int64_t s = a.Limits.TimeoutS;
  if (s <= 0) s = 300;
  if (s > 900) s = 900;
  return std::chrono::seconds(s);
}

// ---- actions --------------------------------------------------------------------------

nlohmann::ordered_json ToJSON(const UIRef& u) {
  nlohmann::ordered_json j;
  j["url"] = u.URL;
  j["grants"] = u.Grants;
  j["engine"] = u.Engine;
  j["version"] = u.Version;
  if (!u.EditorLang.empty()) j["editor_lang"] = u.EditorLang;
  return j;
}

namespace {

// The interface reference of a view: none without a view, a "ui" file or
// a loaded interface bundle.
std::optional<UIRef> uiRefOf(const Installed& app, const pluginwire::View* v, std::string_view origin) {
  if (v == nullptr || v->UI.empty()) return std::nullopt;
  UIBundlePtr bundle = app.UI();
  if (!bundle) return std::nullopt;
  UIRef u;
  u.URL = std::string(origin) + "/_appui/" + app.Row.Name + "/" + bundle->Short + "/" + v->UI;
  u.Grants.assign(app.Perms.begin(), app.Perms.end());
  std::sort(u.Grants.begin(), u.Grants.end());
  u.Engine = app.HasModule();
  u.Version = app.Row.Version;
  return u;
}

}  // namespace

nlohmann::ordered_json ToJSON(const ActionRow& r) {
  nlohmann::ordered_json j;
  j["plugin"] = r.Plugin;
  j["id"] = r.ID;
  j["key"] = r.Key;
  j["label"] = pluginwire::ToJSON(r.Label);
  if (!r.Icon.empty()) j["icon"] = r.Icon;
  j["applies"] = pluginwire::ToJSON(r.Applies);
  if (!r.View.empty()) j["view"] = r.View;
  if (!r.ViewPlacement.empty()) j["view_placement"] = r.ViewPlacement;
  if (!r.Confirm.empty()) j["confirm"] = pluginwire::ToJSON(r.Confirm);
  if (!r.MinRole.empty()) j["min_role"] = r.MinRole;
  if (r.Danger) j["danger"] = true;
  j["output_mode"] = r.OutputMode;
  if (r.OutputElsewhere) j["output_elsewhere"] = true;
  j["read_only_ok"] = r.ReadOnlyOK;
  if (!r.Gated.empty()) {
    j["gated"] = nlohmann::ordered_json::array();
    for (const GatedRule& g : r.Gated) j["gated"].push_back(ToJSON(g));
  }
  if (r.UI) j["ui"] = ToJSON(*r.UI);
  if (!r.Requires.empty()) j["requires"] = r.Requires;
  return j;
}

nlohmann::ordered_json ToJSON(const ViewRow& r) {
  nlohmann::ordered_json j;
  j["plugin"] = r.Plugin;
  j["id"] = r.ID;
  j["placement"] = r.Placement;
  j["label"] = pluginwire::ToJSON(r.Label);
  if (!r.Icon.empty()) j["icon"] = r.Icon;
  j["applies"] = pluginwire::ToJSON(r.Applies);
  if (r.UI) j["ui"] = ToJSON(*r.UI);
  if (!r.Requires.empty()) j["requires"] = r.Requires;
  return j;
}

Jobs::Jobs(JobsOptions options) : opt_(std::move(options)) {}

base::Result<std::vector<EffectiveAction>> Jobs::Effective(const base::Context& ctx, const Installed& app) const {
  if (opt_.Apps) return opt_.Apps->EffectiveActions(ctx, app);
  std::vector<EffectiveAction> out;
  for (const pluginwire::Action& a : app.Manifest.Actions) {
    EffectiveAction e;
    e.Action = a;
    e.Applies = appmanifest::WithEngineExt({}, a.Applies);
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<ActionsAnswer> Jobs::ActionsFor(const base::Context& ctx, bool admin) const {
  ActionsAnswer ans;
  if (!opt_.Apps) return ans;
  for (const InstalledPtr& app : opt_.Apps->All()) {
    if (app->State().Word != kStateRunning) continue;
    const appmanifest::Manifest& m = app->Manifest;
    auto effective = TRY(Effective(ctx, *app));
    auto requiresOf = [&](std::string_view id, std::string& key, std::string& def) {
      if (id.empty()) return;
      if (const pluginwire::UserPermission* p = m.UserPermission(id)) {
        key = "app." + app->Row.Name + "." + p->ID;
        def = p->Default;
      }
    };
    for (const EffectiveAction& e : effective) {
      const pluginwire::Action& a = e.Action;
      if (!e.Enabled || (e.AdminOnly && !admin) || a.Hidden) continue;
      ActionRow r;
      r.Plugin = app->Row.Name;
      r.ID = a.ID;
      r.Key = "plugin:" + app->Row.Name + "/" + a.ID;
      r.Label = a.Label;
      r.Icon = a.Icon;
      r.Applies = e.Applies;
      r.View = a.View;
      if (!a.View.empty()) {
        if (const pluginwire::View* v = m.View(a.View)) {
          r.ViewPlacement = v->Placement;
          r.UI = uiRefOf(*app, v, opt_.Apps->UIOrigin());
        }
      }
      r.Confirm = a.Confirm;
      r.MinRole = a.MinRole;
      r.Danger = a.Danger;
      r.OutputMode = a.Output.Mode;
      r.OutputElsewhere = a.Output.Elsewhere;
      bool writesHere = writesMode(a.Output.Mode) || e.Applies.Writable;
      r.ReadOnlyOK = !writesHere || (!a.View.empty() && a.Output.Elsewhere);
      if (admin) r.Gated = e.Gated;
      requiresOf(a.Requires, r.Requires, r.RequiresDefault);
      ans.Actions.push_back(std::move(r));
    }
    for (const pluginwire::View& v : m.Views) {
      if (v.Placement == "modal" || v.Placement == "page") continue;
      ViewRow r;
      r.Plugin = app->Row.Name;
      r.ID = v.ID;
      r.Placement = v.Placement;
      r.Label = v.Label;
      r.Icon = m.Icon;
      r.Applies = v.Applies;
      r.UI = uiRefOf(*app, &v, opt_.Apps->UIOrigin());
      requiresOf(v.Requires, r.Requires, r.RequiresDefault);
      ans.Views.push_back(std::move(r));
    }
  }
  return ans;
}

base::Result<ResolvedAction> Jobs::ResolveAction(const base::Context& ctx, std::string_view plugin,
                                                 std::string_view action, bool admin) const {
  auto unsupported = [](std::string message) { return base::Fail(callErr(kUnsupported, std::move(message))); };
  std::optional<InstalledPtr> app = opt_.Apps ? opt_.Apps->ByName(plugin) : std::nullopt;
  if (!app) return unsupported("no such plugin");
  auto state = (*app)->State();
  if (state.Word != kStateRunning) {
    return unsupported("plugin is not running: " + (state.Reason.empty() ? state.Word : state.Reason));
  }
  auto effective = TRY(Effective(ctx, **app));
  auto it = std::find_if(effective.begin(), effective.end(),
                         [&](const EffectiveAction& e) { return e.Action.ID == action; });
  if (it == effective.end()) return unsupported("no such action");
  if (!it->Enabled) return unsupported("action is disabled by the administrator");
  if (it->AdminOnly && !admin) return base::Fail(callErr(kRefused, "action is restricted to administrators"));
  ResolvedAction out{(*app)->Row.ID, (*app)->Row.Name, it->Action, it->Applies, "", "", *app};
  if (!it->Action.Requires.empty()) {
    if (const pluginwire::UserPermission* p = (*app)->Manifest.UserPermission(it->Action.Requires)) {
      out.Requires = "app." + (*app)->Row.Name + "." + p->ID;
      out.RequiresDefault = p->Default;
    }
  }
  return out;
}

base::Result<QueuedJob> Jobs::Enqueue(const base::Context& ctx, const JobRequest& req) const {
  if (!opt_.Store || !opt_.Submit) return base::Fail("app-plugins: jobs cannot be queued on this server");
  if (req.Paths.empty()) return base::Fail("app-plugins: a job needs at least one input");
  nlohmann::json params = WithoutReserved(req.Params != nullptr ? *req.Params : nlohmann::json::object());
  if (req.Output) params["__output"] = **req.Output;
  if (!req.Root.empty()) params["__root"] = req.Root;
  std::string encoded = params.dump();
  if (encoded.size() > kMaxJobParams) return base::Fail("app-plugins: the parameters are larger than 64 KiB");
  model::AppPluginJob row;
  row.ID = TRY(NewJobID());
  row.PluginID = req.Resolved.PluginID;
  row.PluginName = req.Resolved.PluginName;
  row.ActionID = req.Resolved.Action.ID;
  row.StorageID = req.StorageID;
  row.PathsJSON = nlohmann::json(req.Paths).dump();
  row.ParamsJSON = std::move(encoded);
  row.ActorID = req.ActorID;
  row.Locale = req.Locale;
  row.Label = req.Label;
  row.Status = "pending";
  row.CreatedAt = base::Now();
  TRY(opt_.Store->CreateAppPluginJob(ctx, row));
  auto op = opt_.Submit(ctx, ops::KindPluginAction, req.StorageID, req.StorageID, req.Paths, row.ID);
  if (!op) {
    row.Status = "failed";
    row.Error = "the job could not be queued";
    row.FinishedAt = base::Now();
    (void)opt_.Store->UpdateAppPluginJob(base::WithoutCancel(ctx), row);
    return base::Fail(base::Wrap(op.error(), "app-plugins: queue"));
  }
  (void)opt_.Store->SetAppPluginJobOp(ctx, row.ID, op->ID);
  return QueuedJob{row.ID, std::move(*op)};
}

// ---- one job --------------------------------------------------------------------------

struct Jobs::run {
  model::AppPluginJob row;
  const ops::PluginProgress* progress = nullptr;
  // What the run made: the closing message and the outputs written.
  std::string closing;
  nlohmann::json outputs = nlohmann::json::array();
};

base::Status Jobs::RunPluginAction(const base::Context& ctx, const ops::Op& op, const ops::PluginProgress& progress) {
  if (!opt_.Store) return base::Fail("app-plugins: job row missing for op");
  auto row = opt_.Store->GetAppPluginJob(ctx, op.Dest);
  if (!row) return base::Fail("app-plugins: job row missing for op");
  run r;
  r.row = std::move(*row);
  r.progress = &progress;
  base::Status st = runJob(ctx, r);
  base::Context bg = base::WithoutCancel(ctx);
  r.row.FinishedAt = base::Now();
  r.row.Message = r.closing;
  if (!st) {
    if (ctx.Done()) {
      r.row.Status = "cancelled";
      r.row.Error = "cancelled";
    } else {
      r.row.Status = "failed";
      r.row.Error = UserMessage(st.error());
    }
    if (auto w = opt_.Store->UpdateAppPluginJob(bg, r.row); !w) {
      base::DefaultLogger().Warn("app-plugins: the job row could not be written", {{"job", r.row.ID}, {"err", w.error()}});
    }
    return base::Fail(r.row.Error);
  }
  r.row.Status = "ok";
  r.row.Error.clear();
  r.row.OutputsJSON = r.outputs.dump();
  if (auto w = opt_.Store->UpdateAppPluginJob(bg, r.row); !w) {
    base::DefaultLogger().Warn("app-plugins: the job row could not be written", {{"job", r.row.ID}, {"err", w.error()}});
  }
  return base::Ok();
}

base::Status Jobs::runJob(const base::Context& ctx, run& r) const {
  base::Context bg = base::WithoutCancel(ctx);
  model::AppPluginJob& row = r.row;
  std::optional<InstalledPtr> found = opt_.Apps ? opt_.Apps->ByID(row.PluginID) : std::nullopt;
  if (!found) return base::Fail(callErr(kUnsupported, "plugin was removed"));
  const InstalledPtr app = *found;
  TRY(app->Running());
  const pluginwire::Action* manifestAction = app->Manifest.Action(row.ActionID);
  if (manifestAction == nullptr) return base::Fail(callErr(kUnsupported, "action no longer exists"));
  const pluginwire::Action action = *manifestAction;

  // One of the app's job slots for the whole run; the row says "running"
  // once the job holds one, so jobs waiting for a slot stay "pending".
  CallGate::Place slot;
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    auto place = app->Jobs()->Enter(ctx, std::chrono::seconds(1));
    if (place) {
      slot = std::move(*place);
      break;
    }
  }
  row.Status = "running";
  (void)opt_.Store->UpdateAppPluginJob(bg, row);
  CompiledPtr module = TRY(app->Running());

  auto storageRow = opt_.Store->GetStorage(ctx, row.StorageID);
  if (!storageRow) return base::Fail(base::Wrap(storageRow.error(), "storage"));
  const model::Storage& st = *storageRow;

  std::vector<std::string> paths;
  if (auto j = nlohmann::json::parse(row.PathsJSON, nullptr, false); j.is_array()) {
    for (const auto& p : j) {
      if (p.is_string()) paths.push_back(p.get<std::string>());
    }
  }
  if (paths.empty()) return base::Fail("job has no inputs");
  nlohmann::json params = nlohmann::json::parse(row.ParamsJSON, nullptr, false);
  if (!params.is_object()) params = nlohmann::json::object();

  std::optional<confine::Root> root;
  if (auto it = params.find("__root"); it != params.end()) {
    std::optional<confine::Root> parsed = it->is_string() ? confine::parseRoot(it->get<std::string>()) : std::nullopt;
    // A root that does not parse still holds the job: to nothing.
    root = parsed ? *parsed : confine::Root{"", "", true};
    params.erase(it);
  }

  pluginwire::Output output = action.Output;
  int64_t folderStorage = 0;
  if (auto it = params.find("__output"); it != params.end() && it->is_object()) {
    auto block = pluginwire::FromJSON<pluginwire::Output>(*it, pluginwire::Mode::kLenient);
    if (block && knownMode(block->Mode)) {
      output = *block;
      if (auto d = it->find("dir_storage_id"); d != it->end()) folderStorage = wholeOf(*d);
      params.erase(it);
    }
  }

  model::User actor;
  if (row.ActorID && *row.ActorID > 0) {
    if (auto u = opt_.Store->GetUser(ctx, *row.ActorID)) actor = *u;
  }

  ScopeOptions so;
  so.App = app->Host();
  so.JobID = row.ID;
  so.StorageID = st.ID;
  if (actor.ID > 0) {
    auto who = std::make_shared<principal::Principal>(actor, opt_.Files.ACL, base::Duration::zero());
    so.Storage = CallerStorage(opt_.Files, std::move(who), st.Name, ctx);
    so.Actor = actor;
  } else if (!row.ActorID) {
    // A job nobody queued (the app's schedule) reads its storage as it
    // is; the files it may name were held to the app's own state when it
    // was queued. A job whose person is gone reads nothing.
    if (!opt_.Files.Resolver) return base::Fail("no storage resolver");
    auto drv = opt_.Files.Resolver(st.ID);
    if (!drv) return base::Fail(base::Wrap(drv.error(), "storage"));
    so.Storage = DriverStorage(std::move(*drv));
  }
  so.Locale = row.Locale;
  so.Writable = true;
  auto made = opt_.Apps->Runtime()->NewScope(std::move(so));
  if (!made) return base::Fail(made.error());
  ScopePtr scope = *made;
  base::Defer closing{[&] { scope->Close(); }};
  scope->StorageName = st.Name;
  scope->ReadOnly = st.ReadOnly;
  scope->Root = root;
  scope->OutputMode = output.Mode;
  scope->SetProgress([this, &r, bg](int64_t done, int64_t total, std::string_view message) {
    if (r.progress != nullptr && *r.progress) (*r.progress)(done, total);
    if (!message.empty()) {
      r.row.Message = std::string(message);
      (void)opt_.Store->UpdateAppPluginJob(bg, r.row);
    }
  });

  const int64_t limit = opt_.Apps->Options().MaxInputBytes;
  for (const std::string& p : paths) {
    std::string rel = dropLeadingSlash(p);
    std::string name = lastOf(rel);
    if (root && !scope->InRoot(st.Name, rel)) {
      return base::Fail(callErr(kRefused, name + " is not inside the folder this job is held to"));
    }
    if (!scope->Storage()) return base::Fail(base::Errorf("{}: no one to read it as", name));
    auto obj = scope->Storage()->Stat(ctx, rel);
    if (!obj) return base::Fail(base::Wrap(obj.error(), name));
    bool dir = obj->Kind == storage::KindDir;
    if (dir && action.Applies.Kind == "file") return base::Fail(base::Errorf("{} is a folder", name));
    if (!dir && limit > 0 && obj->Size > limit) {
      return base::Fail(callErr(kRefused, fmt::format("{} exceeds the {} MiB input limit", name, limit / (1 << 20))));
    }
    scope->AddInput(rel, dir ? 0 : obj->Size, obj->Mime.empty() ? callerfs::MimeOf(rel) : obj->Mime);
  }

  pluginwire::ActionRunInput in;
  in.JobID = row.ID;
  in.ActionID = action.ID;
  in.Params = params;
  in.Inputs = scope->Inputs();
  in.Output = output;
  in.Actor = opt_.Apps->WireActor(ctx, app.get(), actor, "");
  in.Locale = row.Locale;
  in.Engines = opt_.Apps->Engines(ctx);
  in.Settings = opt_.Apps->PublicSettings(ctx, *app);

  auto answer = module->Call(WithScope(ctx, scope), kExport, pluginwire::Encode(in), JobTimeout(action));
  if (!answer) {
    app->Log("warn", "action " + action.ID + " failed: " + answer.error().message());
    return base::Fail(answer.error());
  }
  auto out = pluginwire::Decode<pluginwire::ActionRunOutput>(*answer, pluginwire::Mode::kLenient);
  if (!out) return base::Fail(callErr(kPluginError, "action_run returned malformed JSON"));
  r.closing = EncodeJobText(out->Message);
  if (!out->OK) {
    std::string said = pluginwire::TextGet(out->Message, row.Locale);
    return base::Fail(callErr(kPluginError, said.empty() ? "the plugin reported a failure" : said));
  }
  const bool openAsked = out->Surface && out->Surface->Open;
  if (output.Mode == "none" || out->Outputs.empty()) {
    if (openAsked) app->Log("warn", "action " + action.ID + ": open dropped - the job kept no output to open");
    return base::Ok();
  }
  if (!opt_.Sink) return base::Fail("no output sink wired");

  // Every output must be one this job made before any is written: a job
  // that names another file commits nothing.
  std::vector<ScopeFile> files;
  for (const pluginwire::OutputRef& o : out->Outputs) {
    std::optional<ScopeFile> f = scope->Output(o.Ref);
    if (!f) return base::Fail(callErr(kPluginError, "output " + o.Ref + " was not created by this job"));
    files.push_back(std::move(*f));
  }

  base::Context wctx = writegate::WithApp(ctx, app->Row.ID);
  const std::string firstPath = dropLeadingSlash(paths.front());
  std::vector<std::string> written;
  for (size_t i = 0; i < out->Outputs.size(); ++i) {
    const pluginwire::OutputRef& o = out->Outputs[i];
    const ScopeFile& f = files[i];
    auto writeFail = [&](const base::Error& err) {
      return base::Fail(base::Error(fmt::format("write {}: {}", o.Name, err.message())));
    };
    TRY(scope->CloseAllFor(o.Ref));
    auto opened = base::File::Open(f.Path);
    if (!opened) return base::Fail(base::Wrap(opened.error(), "open output"));
    std::unique_ptr<base::File> body = std::move(*opened);
    base::Defer closeBody{[&] { (void)body->Close(); }};
    int64_t size = -1;
    if (auto sz = body->Size(); sz) size = *sz;
    // The person the job was queued for, even one gone since (the sink
    // refuses then); none only for a job nobody queued.
    std::optional<int64_t> who = row.ActorID;
    std::string path;
    // Where the output went, for the links and locks promised on it.
    int64_t wroteOn = st.ID;
    std::string wroteAt;
    if (output.Mode == "version") {
      std::string target = dropLeadingSlash(i < paths.size() ? paths[i] : paths.front());
      if (auto w = opt_.Sink->CommitVersion(wctx, st.ID, target, *body, size, who); !w) return writeFail(w.error());
      path = target;
      wroteAt = target;
    } else {
      std::string name = SafeName(o.Name);
      if (name.empty() || (name == f.Name && f.Ref.starts_with("eng:") && !action.Output.Name.empty())) {
        name = OutputName(action.Output.Name, firstPath, name.empty() ? "" : o.Name);
      }
      if (name.empty()) name = OutputName(action.Output.Name, firstPath, "");
      if (output.Mode == "folder") {
        // The chosen folder: its storage by id, else by the name before
        // "://"; the rights on it are the file layer's, judged now.
        std::string dir(base::TrimSpace(output.Dir));
        size_t sep = dir.find("://");
        if (sep == std::string::npos || sep == 0) {
          return writeFail(base::Errorf("the chosen folder {} is not adapter-qualified", base::Quote(dir)));
        }
        std::string sname = dir.substr(0, sep);
        auto target = folderStorage > 0 ? opt_.Store->GetStorage(ctx, folderStorage) : opt_.Store->GetStorageByName(ctx, sname);
        if (!target) return writeFail(base::Errorf("the chosen folder's storage {} is gone", base::Quote(sname)));
        if (target->ReadOnly) return writeFail(base::Error("read_only: the chosen folder's storage is read-only"));
        std::string folder = callerfs::CleanRel(dir.substr(sep + 3));
        auto w = opt_.Sink->CommitSibling(wctx, target->ID, folder, name, *body, size, who);
        if (!w) return writeFail(w.error());
        path = target->Name + "://" + *w;
        wroteOn = target->ID;
        wroteAt = *w;
      } else {
        auto w = opt_.Sink->CommitSibling(wctx, st.ID, parentOf(firstPath), name, *body, size, who);
        if (!w) return writeFail(w.error());
        path = *w;
        wroteAt = *w;
      }
    }
    // Promises made on this output are kept even while the job is being
    // cancelled: the output is written.
    opt_.Apps->KeepPromisedShares(bg, *scope, *app, wroteOn, o.Ref, wroteAt);
    opt_.Apps->KeepPromisedLock(bg, *scope, *app, wroteOn, o.Ref, wroteAt);
    written.push_back(path);
    r.outputs.push_back({{"path", path}});
  }

  if (openAsked) {
    const pluginwire::OpenRequest& req = *out->Surface->Open;
    std::string want(base::TrimSpace(req.Path));
    size_t at = out->Outputs.size();
    if (want.empty()) {
      at = 0;
    } else {
      for (size_t i = 0; i < out->Outputs.size(); ++i) {
        if (out->Outputs[i].Ref == want) {
          at = i;
          break;
        }
      }
    }
    if (at >= written.size()) {
      app->Log("warn", "action " + action.ID + ": open dropped - open names " + want +
                           ", which is not a file this job produced");
    } else {
      nlohmann::json open = nlohmann::json::object();
      if (!req.Action.empty()) open["action"] = req.Action;
      if (!req.View.empty()) open["view"] = req.View;
      r.outputs[at]["open"] = std::move(open);
    }
  }
  return base::Ok();
}

// ---- the operations list ----------------------------------------------------------------

void Jobs::DecorateOps(const base::Context& ctx, std::vector<ops::Op>& list) const {
  if (!opt_.Store) return;
  db::IDs ids;
  for (const ops::Op& op : list) {
    if (op.Kind == ops::KindPluginAction) ids.push_back(op.ID);
  }
  if (ids.empty()) return;
  auto jobs = opt_.Store->ListAppPluginJobsByOp(ctx, ids);
  if (!jobs) {
    base::DefaultLogger().Warn("app-plugins: ops rows cannot be decorated",
                               {{"ops", static_cast<int64_t>(ids.size())}, {"err", jobs.error()}});
    return;
  }
  const std::string lang = srvtext::ReaderLangFrom(ctx);
  std::map<int64_t, std::optional<std::string>> names;
  auto storageName = [&](int64_t id) -> std::optional<std::string> {
    auto it = names.find(id);
    if (it != names.end()) return it->second;
    auto st = opt_.Store->GetStorage(ctx, id);
    std::optional<std::string> name = st ? std::optional<std::string>(st->Name) : std::nullopt;
    names.emplace(id, name);
    return name;
  };
  for (ops::Op& op : list) {
    auto it = jobs->find(op.ID);
    if (it == jobs->end()) continue;
    const model::AppPluginJob& job = it->second;
    op.Plugin = job.PluginName;
    op.Action = job.ActionID;
    op.Label = JobText(job.Label, lang);
    op.Message = JobText(job.Message, lang);
    if (job.Status == "failed" || job.Status == "cancelled") {
      JobErrorCode code = ClassifyJobError(job.Status, job.Error);
      op.ErrorCode = code.Code;
      op.ErrorEngine = code.Engine;
      if (code.Code == "app" && !job.Message.empty()) op.Error = JobText(job.Message, lang);
    }
    op.Outputs.clear();
    std::optional<ops::OpOpen> open;
    auto outs = nlohmann::json::parse(job.OutputsJSON.empty() ? "[]" : job.OutputsJSON, nullptr, false);
    if (outs.is_array()) {
      for (const auto& o : outs) {
        if (!o.is_object() || !o.contains("path") || !o["path"].is_string()) continue;
        std::string path = o["path"].get<std::string>();
        if (path.find("://") == std::string::npos) {
          if (auto name = storageName(job.StorageID)) path = *name + "://" + dropLeadingSlash(path);
        }
        if (!open && job.Status == "ok" && o.contains("open") && o["open"].is_object() &&
            path.find("://") != std::string::npos) {
          ops::OpOpen req;
          req.Path = path;
          req.Action = o["open"].value("action", "");
          req.View = o["open"].value("view", "");
          open = req;
        }
        op.Outputs.push_back(ops::OpOutput{path});
      }
    }
    if (open) op.Open = open;
  }
}

}  // namespace tavmo::runtime
