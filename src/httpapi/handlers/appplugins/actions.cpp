// The user side of app plug-ins in the file manager (actions.h).
#include "httpapi/handlers/appplugins/actions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/perm/resolve.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/runtime.h"
#include "base/error.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/e2e/e2e.h"
#include "edge/clientip/clientip.h"
#include "edge/srvtext/srvtext.h"
#include "files/callerfs/freename.h"
#include "files/ops/op.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "kit/pluginwire/codec.h"
#include "signin/audit/audit.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::appplugins {

namespace {

// Whether the caller holds the app permission key: the permission result
// decides (an administrator holds every key, then the person's own allow
// or deny, the role's app settings, the declared default). A result that
// cannot be read leaves the rows as they are; the run refuses them.
struct heldPerms {
  std::optional<perm::Result> perms;
  bool holds(std::string_view key, std::string_view declared) const {
    return !perms || perms->AppAllowed(key, declared).first;
  }
};

// The selection's paths: "paths" (texts) and "items" ([{"path": ...}],
// as the file manager sends them).
std::optional<std::vector<std::string>> pathsOf(const nlohmann::json& body) {
  std::vector<std::string> out;
  if (auto it = body.find("items"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      if (!item.is_object() || !item.contains("path") || !item["path"].is_string()) return std::nullopt;
      out.push_back(item["path"].get<std::string>());
    }
  }
  if (auto it = body.find("paths"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& p : *it) {
      if (!p.is_string()) return std::nullopt;
      out.push_back(p.get<std::string>());
    }
  }
  return out;
}

// A whole number member, absent or null as 0; none for any other value.
std::optional<int64_t> idOf(const nlohmann::json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<std::string> textOf(const nlohmann::json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<nlohmann::json> objectOf(const nlohmann::json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nlohmann::json::object();
  if (!it->is_object()) return std::nullopt;
  return *it;
}

// At most n bytes of text, never cutting a character in two.
std::string firstBytes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

void badJSON(http::ResponseWriter& w, const http::Request& r) { kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json"); }

// The error envelope's key of the call error codes the server words.
std::string_view sayOf(std::string_view code) {
  if (code == "unsupported") return "app_unavailable";
  if (code == "refused") return "app_refused";
  if (code == "timeout") return "timeout";
  if (code == "busy") return "app_busy";
  if (code == "plugin_oom") return "out_of_memory";
  if (code == "plugin_trap") return "crashed";
  return {};
}

}  // namespace

struct AppPlugins::viewRequest {
  int64_t storage_id = 0;
  std::string path;
  std::vector<std::string> paths;
  nlohmann::json state = nlohmann::json::object();
  nlohmann::json data = nlohmann::json::object();
  std::string event, action_id;
};

std::string pluginLang(const http::Request& r) {
  std::string asked(base::TrimSpace(r.QueryValue("lang")));
  // A language tag: letters, digits and dashes, as Accept-Language names them.
  const bool tag = !asked.empty() && asked.size() <= 35 &&
                   std::all_of(asked.begin(), asked.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
  if (tag) return kit::RequestLang(r, {asked});
  return kit::RequestLang(r);
}

base::Result<bool> jsonNumber(std::string_view text, int64_t& dest) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return base::Fail(base::Error("not a whole number: " + std::string(t)));
  dest = v;
  return true;
}

void writeAppCallFailure(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  const runtime::CallError* c = runtime::AsCallError(err);
  if (c == nullptr) return kit::WriteErrorSaid(w, r, 500, "internal_error", "internal_error", {}, {"detail", err.message()});
  int status = 502;
  if (c->Code == "busy") {
    status = 503;
    w.Header().Set("Retry-After", "2");
  } else if (c->Code == "refused") {
    status = 403;
  } else if (c->Code == "timeout") {
    status = 504;
  } else if (c->Code == "unsupported") {
    status = 404;
  }
  if (std::string_view say = sayOf(c->Code); !say.empty()) {
    return kit::WriteErrorSaid(w, r, status, c->Code, say, {{"detail", c->Message}}, {"detail", c->Message});
  }
  kit::WriteJSON(w, status, nlohmann::ordered_json{{"error", c->Code}, {"message", c->Message}});
}

authoriser AppPlugins::proofs() const {
  authoriser a;
  a.store = Store.get();
  a.acl = ACL.get();
  a.jobs = Jobs.get();
  if (Files) a.drivers = Files->Resolver;
  a.lifts = Lifts.get();
  return a;
}

bool AppPlugins::disabled(http::ResponseWriter& w, const http::Request& r) const {
  if (Jobs && Jobs->Apps()) return false;
  kit::WriteErrorSaid(w, r, 404, "app_plugins_disabled", "app_plugins_disabled");
  return true;
}

void AppPlugins::Actions(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  const model::User* user = auth::UserFrom(ctx);
  if (user == nullptr) return kit::WriteError(w, r, 401, "unauthorized");
  if (disabled(w, r)) return;
  auto answer = Jobs->ActionsFor(ctx, isAdmin(r));
  if (!answer) return kit::WriteErrorSaid(w, r, 500, "internal_error", "internal_error", {}, {"detail", answer.error().message()});
  heldPerms held;
  if (ACL) {
    if (auto p = ACL->Perms(ctx, user); p && *p) held.perms = std::move(**p);
  }
  // Interfaces open in the office editor's language when one is fixed.
  const std::string editorLang = EditorLang ? std::string(base::TrimSpace(EditorLang(ctx))) : std::string();
  nlohmann::ordered_json body{{"actions", nlohmann::ordered_json::array()}, {"views", nlohmann::ordered_json::array()}};
  for (runtime::ActionRow& a : answer->Actions) {
    if (!a.Requires.empty() && !held.holds(a.Requires, a.RequiresDefault)) continue;
    if (a.UI) a.UI->EditorLang = editorLang;
    body["actions"].push_back(runtime::ToJSON(a));
  }
  for (runtime::ViewRow& v : answer->Views) {
    if (!v.Requires.empty() && !held.holds(v.Requires, v.RequiresDefault)) continue;
    if (v.UI) v.UI->EditorLang = editorLang;
    body["views"].push_back(runtime::ToJSON(v));
  }
  if (Assoc) {
    auto rules = Assoc->Rules(ctx, "open");
    if (!rules.empty()) {
      nlohmann::ordered_json open = nlohmann::ordered_json::object();
      for (const auto& [kind, rule] : rules) open[kind] = {{"order", rule.Order}, {"off", rule.Off}};
      body["open_rules"] = std::move(open);
    }
  }
  kit::WriteJSON(w, 200, body);
}

void AppPlugins::Users(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  if (auth::UserFrom(ctx) == nullptr) return kit::WriteError(w, r, 401, "unauthorized");
  if (disabled(w, r)) return;
  auto app = Jobs->Apps()->ByName(base::TrimSpace(r.QueryValue("plugin")));
  if (!app) return kit::WriteErrorSaid(w, r, 404, "not_found", "app_missing");
  if (!(*app)->Running() || !(*app)->Grants.Has("users:lookup")) {
    return kit::WriteErrorSaid(w, r, 403, "permission_denied", "app_no_lookup");
  }
  // An app hears of the people the caller could find themselves: on a
  // tenant's request, that tenant's accounts only.
  auto rows = Jobs->Apps()->LookupUsers(ctx, r.QueryValue("q"));
  if (!rows) return kit::WriteErrorSaid(w, r, 500, "internal_error", "internal_error", {}, {"detail", rows.error().message()});
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const runtime::UserRow& u : *rows) list.push_back({{"user_id", u.ID}, {"email", u.Email}, {"name", u.Name}});
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"users", std::move(list)}});
}

void AppPlugins::Run(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  const model::User* user = auth::UserFrom(ctx);
  if (user == nullptr) return kit::WriteError(w, r, 401, "unauthorized");
  if (disabled(w, r)) return;

  auto body = kit::ReadJSONObject(r, kMaxBody);
  if (!body) return badJSON(w, r);
  auto paths = pathsOf(*body);
  auto storageID = idOf(*body, "storage_id");
  if (!paths || !storageID) return badJSON(w, r);
  // Parameters given (an empty object counts) queue the job at once;
  // without them an action with a view opens it first.
  std::optional<nlohmann::json> params;
  if (auto it = body->find("params"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) return badJSON(w, r);
    params = *it;
  }
  // The file manager's own choice of a folder for the result.
  std::optional<pluginwire::Output> requested;
  if (auto it = body->find("output"); it != body->end() && !it->is_null()) {
    auto chosen = pluginwire::FromJSON<pluginwire::Output>(*it, pluginwire::Mode::kLenient);
    requested = chosen ? *chosen : pluginwire::Output{};
  }

  const authoriser a = proofs();
  const std::string app(r.PathValue("plugin"));
  auto proven = authorise(w, r, a, app, r.PathValue("action"), *storageID, *paths, false, !params,
                          requested ? &*requested : nullptr);
  if (!proven) return;
  if (params || proven->resolved.Action.View.empty()) return enqueue(w, r, *proven, params ? *params : nlohmann::json::object());

  // The view decides the parameters (and maybe the output) first.
  runtime::ViewCall call;
  call.App = app;
  call.View = proven->resolved.Action.View;
  call.StorageID = proven->storage.ID;
  call.Paths = proven->rels;
  call.User = user;
  call.IP = clientip::Of(r);
  call.Locale = pluginLang(r);
  call.In.Event = "open";
  auto surface = Jobs->ViewEvent(ctx, call);
  if (!surface) return writeAppCallFailure(w, r, surface.error());
  if (surface->Job) {
    const pluginwire::JobRequest job = *surface->Job;
    auto again = authorise(w, r, a, app, job.ActionID, *storageID, *paths, true, false, job.Output ? &*job.Output : nullptr);
    if (!again) return;
    return enqueue(w, r, *again, job.Params->is_object() ? *job.Params : nlohmann::json::object());
  }
  checkSurfaceOpen(r, a, *surface);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"surface", pluginwire::ToJSON(*surface)}});
}

void AppPlugins::enqueue(http::ResponseWriter& w, http::Request& r, const checked& c,
                         const nlohmann::json& params) const {
  const base::Context& ctx = r.Context();
  if (!Jobs || !Jobs->Queues()) return kit::WriteErrorSaid(w, r, 503, "queue_unavailable", "queue_unavailable");
  std::optional<nlohmann::json> output;
  if (c.output) {
    nlohmann::json out{{"mode", c.output->Mode}, {"name", c.output->Name}};
    if (c.dest) {
      out["dir"] = c.dest->storage.Name + "://" + c.dest->rel;
      if (c.dest->storage.ID > 0) out["dir_storage_id"] = c.dest->storage.ID;
    } else if (!c.output->Dir.empty()) {
      out["dir"] = c.output->Dir;
    }
    output = std::move(out);
  }
  runtime::JobRequest req;
  req.Resolved = c.resolved;
  req.StorageID = c.storage.ID;
  req.Paths = c.rels;
  nlohmann::json given = params;
  req.Params = &given;
  req.Output = output;
  if (auto root = confine::CallerRoot(ctx); root && !root->Nothing) req.Root = root->String();
  req.ActorID = callerID(r) > 0 ? std::optional<int64_t>(callerID(r)) : std::nullopt;
  req.Locale = pluginLang(r);
  req.Label = runtime::EncodeJobText(c.resolved.Action.Label);

  // The parameters as the job will carry them: the caller's without the
  // server's own keys, then those.
  nlohmann::json carried = runtime::WithoutReserved(params);
  if (req.Output) carried["__output"] = **req.Output;
  if (!req.Root.empty()) carried["__root"] = req.Root;
  if (carried.dump().size() > runtime::kMaxJobParams) {
    const std::string lang = kit::RequestLang(r);
    return kit::WriteErrorSaid(w, r, 413, "params_too_large", "params_too_large",
                               {{"max", srvtext::Bytes(lang, static_cast<int64_t>(runtime::kMaxJobParams))}});
  }
  auto queued = Jobs->Enqueue(ctx, req);
  if (!queued) return kit::WriteErrorSaid(w, r, 500, "internal_error", "internal_error", {}, {"detail", queued.error().message()});

  const std::string& app = c.resolved.PluginName;
  nlohmann::json details{{"action", c.resolved.Action.ID},
                         {"storage_id", c.storage.ID},
                         {"paths", c.rels},
                         {"job", queued->JobID},
                         {"op", queued->Op.ID}};
  if (audit::DetailFrom(ctx) != nullptr) {
    audit::SetAuditAction(ctx, "app_plugin.action_run", "app_plugin");
    audit::SetAuditTarget(ctx, app, app);
    for (const auto& [k, v] : details.items()) audit::AddAuditDetail(ctx, k, v);
  } else if (Store) {
    model::AuditEntry row;
    if (callerID(r) > 0) row.UserID = callerID(r);
    row.Action = "app_plugin.action_run";
    row.TargetType = "app_plugin";
    row.TargetID = app;
    row.Metadata = model::RawJSON(details.dump());
    row.IP = clientip::Of(r);
    audit::InsertDetached(*Store, row, "app-plugins: the audit row of a run could not be written");
  }
  nlohmann::ordered_json op = queued->Op;
  op["plugin"] = app;
  op["action"] = c.resolved.Action.ID;
  op["label"] = runtime::JobText(req.Label, req.Locale);
  kit::WriteJSON(w, 202, nlohmann::ordered_json{{"op", std::move(op)}, {"job_id", queued->JobID}});
}

void AppPlugins::View(http::ResponseWriter& w, http::Request& r) const {
  if (auth::UserFrom(r.Context()) == nullptr) return kit::WriteError(w, r, 401, "unauthorized");
  if (disabled(w, r)) return;
  viewRequest v;
  int64_t sid = 0;
  // A storage id that is no whole number counts as none.
  if (auto given = jsonNumber(r.QueryValue("storage_id"), sid); given && *given) v.storage_id = sid;
  v.path = r.QueryValue("path");
  v.event = "open";
  const std::string section(base::TrimSpace(r.QueryValue("section")));
  if (!section.empty()) v.data = {{"section", firstBytes(section, 64)}};
  viewEvent(w, r, r.PathValue("plugin"), r.PathValue("view"), v);
}

void AppPlugins::ViewEvent(http::ResponseWriter& w, http::Request& r) const {
  if (auth::UserFrom(r.Context()) == nullptr) return kit::WriteError(w, r, 401, "unauthorized");
  if (disabled(w, r)) return;
  auto body = kit::ReadJSONObject(r, kMaxBody);
  if (!body) return badJSON(w, r);
  viewRequest v;
  auto sid = idOf(*body, "storage_id");
  auto path = textOf(*body, "path");
  auto paths = pathsOf(nlohmann::json{{"paths", body->value("paths", nlohmann::json())}});
  auto state = objectOf(*body, "state");
  auto data = objectOf(*body, "data");
  auto event = textOf(*body, "event");
  auto action = textOf(*body, "action_id");
  if (!sid || !path || !paths || !state || !data || !event || !action) return badJSON(w, r);
  v.storage_id = *sid;
  v.path = *path;
  v.paths = *paths;
  v.state = *state;
  v.data = *data;
  v.event = event->empty() ? "change" : *event;
  v.action_id = *action;
  viewEvent(w, r, r.PathValue("plugin"), r.PathValue("view"), v);
}

void AppPlugins::viewEvent(http::ResponseWriter& w, http::Request& r, std::string_view app, std::string_view view,
                           viewRequest& v) const {
  const base::Context& ctx = r.Context();
  const authoriser a = proofs();
  std::vector<std::string> inputs = v.paths;
  if (inputs.empty() && !v.path.empty()) inputs.push_back(v.path);
  // An app or view that is not there goes on: the call then says so.
  const std::optional<runtime::InstalledPtr> installed = Jobs->Apps()->ByName(app);
  const pluginwire::View* declared = installed ? (*installed)->Manifest.View(view) : nullptr;
  if (declared != nullptr && !appUserPermOK(w, r, ACL.get(), installed->get(), declared->Requires)) return;
  if (inputs.size() > kMaxPaths) {
    return kit::WriteErrorSaid(w, r, 400, "too_many_paths", "too_many_paths", {{"max", std::to_string(kMaxPaths)}},
                               {"max", static_cast<int64_t>(kMaxPaths)});
  }

  int64_t sid = v.storage_id;
  std::vector<std::string> rels;
  if (!inputs.empty()) {
    auto resolved = resolvePaths(ctx, Store.get(), sid, inputs);
    if (!resolved) return writePathsRefused(w, r, resolved.error());
    sid = resolved->storage_id;
    rels = resolved->rels;
    if (!kit::OwnsStorage(w, r, sid, "storage")) return;
    base::Result<storage::DriverPtr> drv = a.drivers ? a.drivers(sid) : base::Fail("no drivers");
    for (const std::string& rel : rels) {
      if (!fm::RootAllows(ctx, Store.get(), sid, rel)) return fm::refuseOutsideRoot(w, &r);
      if (!fm::ACLAllowID(ctx, ACL.get(), Store.get(), sid, rel, kit::kLevelViewer)) {
        return kit::WriteErrorSaid(w, r, 403, "permission_denied", "app_input_denied", {{"name", rel}});
      }
      // The server holds no key to end-to-end encrypted content.
      const size_t slash = rel.rfind('/');
      const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
      if (e2e::LooksEncryptedFile(name)) {
        kit::RefuseEncryptedAtDoor(w, r, "file", name, false);
        return;
      }
      if (drv) {
        auto obj = (*drv)->Stat(ctx, rel);
        const bool dir = obj && obj->Kind == "dir";
        const std::string folder = dir ? rel : (slash == std::string::npos ? std::string() : rel.substr(0, slash));
        if (callerfs::encryptedDirOnDriver(ctx, **drv, folder)) {
          kit::RefuseEncryptedAtDoor(w, r, "folder", name, false);
          return;
        }
      }
    }
    // A viewer the administrator switched off for this kind opens nothing.
    if (installed && rels.size() == 1 && !openAllowed(w, r, Assoc.get(), **installed, declared, rels[0])) return;
  } else if (sid > 0) {
    if (auto root = fm::CallerRoot(ctx)) {
      auto st = Store ? Store->GetStorage(ctx, sid) : base::Result<model::Storage>(base::Fail("no catalogue"));
      if (!st || st->Name != root->Adapter) return fm::refuseOutsideRoot(w, &r);
    }
    if (!kit::OwnsStorage(w, r, sid, "storage")) return;
  }

  runtime::ViewCall call;
  call.App = std::string(app);
  call.View = std::string(view);
  call.StorageID = sid > 0 ? sid : 0;
  call.Paths = rels;
  call.User = auth::UserFrom(ctx);
  call.IP = clientip::Of(r);
  call.Locale = pluginLang(r);
  call.In.Event = v.event;
  call.In.ActionID = v.action_id;
  call.In.State = v.state;
  call.In.Data = v.data;
  if (Surfaces) {
    // The submitted values are judged against the app's current form.
    auto fetch = [&]() -> base::Result<pluginwire::Surface> {
      runtime::ViewCall ask = call;
      ask.In.Event = "change";
      return Jobs->ViewEvent(ctx, ask);
    };
    auto go = Surfaces->Gate(w, call.Locale, call.In.Event, *call.In.State, *call.In.Data, fetch);
    if (!go) return writeAppCallFailure(w, r, go.error());
    if (!*go) return;
  }
  auto surface = Jobs->ViewEvent(ctx, call);
  if (!surface) return writeAppCallFailure(w, r, surface.error());
  if (surface->Job) {
    const pluginwire::JobRequest job = *surface->Job;
    auto proven = authorise(w, r, a, app, job.ActionID, sid, inputs, true, false, job.Output ? &*job.Output : nullptr);
    if (!proven) return;
    return enqueue(w, r, *proven, job.Params->is_object() ? *job.Params : nlohmann::json::object());
  }
  checkSurfaceOpen(r, a, *surface);
  if (Surfaces) Surfaces->Mark(call.In.Event, *surface, *call.In.Data, call.Locale);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"surface", pluginwire::ToJSON(*surface)}});
}

void Register(routes::HandlerSet& set, std::shared_ptr<const AppPlugins> h) {
  set.Set("AppPlugins.Actions", [h](http::ResponseWriter& w, http::Request& r) { h->Actions(w, r); });
  set.Set("AppPlugins.Users", [h](http::ResponseWriter& w, http::Request& r) { h->Users(w, r); });
  set.Set("AppPlugins.Run", [h](http::ResponseWriter& w, http::Request& r) { h->Run(w, r); });
  set.Set("AppPlugins.View", [h](http::ResponseWriter& w, http::Request& r) { h->View(w, r); });
  set.Set("AppPlugins.ViewEvent", [h](http::ResponseWriter& w, http::Request& r) { h->ViewEvent(w, r); });
  set.Set("AppPlugins.UIRead", [h](http::ResponseWriter& w, http::Request& r) { h->UIRead(w, r); });
  set.Set("AppPlugins.UICall", [h](http::ResponseWriter& w, http::Request& r) { h->UICall(w, r); });
  set.Set("AppPlugins.UISave", [h](http::ResponseWriter& w, http::Request& r) { h->UISave(w, r); });
}

}  // namespace tavmo::handlers::appplugins
