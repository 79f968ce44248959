// The file manager's app actions (actions.h).
#include "httpapi/handlers/appplugins/actions.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/perm/resolve.h"
#include "apps/runtime/runtime.h"
#include "base/error.h"
#include "base/strings.h"
#include "files/ops/op.h"
#include "httpapi/handlers/appplugins/appplugins.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "kit/pluginwire/codec.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::appplugins {

namespace {

constexpr size_t kMaxBody = 256 * 1024;

bool isAdmin(const model::User* u) { return u != nullptr && u->Role == "admin"; }

// Whether the caller holds the app permission key: the permission result
// decides (an administrator holds every key, then the person's own allow
// or deny, the role's app settings, the declared default); a result that
// cannot be read holds nothing. Without an access resolver the declared
// default alone decides.
bool holds(const base::Context& ctx, const callerfs::Services* files, const model::User* u, std::string_view key,
           std::string_view declared) {
  if (files == nullptr || !files->ACL) return declared != "admin" || isAdmin(u);
  auto perms = files->ACL->Perms(ctx, u);
  if (!perms || !*perms) return false;
  return (*perms)->AppAllowed(key, declared).first;
}

// The selection's paths: "items" ([{"path": ...}]) or "paths" (texts).
std::optional<std::vector<std::string>> pathsOf(const nlohmann::json& body) {
  std::vector<std::string> out;
  if (auto it = body.find("items"); it != body.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      if (!item.is_object() || !item.contains("path") || !item["path"].is_string()) return std::nullopt;
      out.push_back(item["path"].get<std::string>());
    }
  }
  if (auto it = body.find("paths"); it != body.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& p : *it) {
      if (!p.is_string()) return std::nullopt;
      out.push_back(p.get<std::string>());
    }
  }
  return out;
}

}  // namespace

void AppPlugins::Actions(http::ResponseWriter& w, http::Request& r) const {
  const model::User* user = auth::UserFrom(r.Context());
  if (user == nullptr) return kit::WriteError(w, r, 401, "unauthorized");
  nlohmann::ordered_json body{{"actions", nlohmann::ordered_json::array()}, {"views", nlohmann::ordered_json::array()}};
  if (!Jobs) return kit::WriteJSON(w, 200, body);
  auto answer = Jobs->ActionsFor(r.Context(), isAdmin(user));
  if (!answer) return kit::WriteError(w, r, 500, "internal_error", {}, {"detail", answer.error().message()});
  for (const runtime::ActionRow& a : answer->Actions) {
    if (!a.Requires.empty() && !holds(r.Context(), Files.get(), user, a.Requires, a.RequiresDefault)) continue;
    body["actions"].push_back(runtime::ToJSON(a));
  }
  for (const runtime::ViewRow& v : answer->Views) {
    if (!v.Requires.empty() && !holds(r.Context(), Files.get(), user, v.Requires, v.RequiresDefault)) continue;
    body["views"].push_back(runtime::ToJSON(v));
  }
  kit::WriteJSON(w, 200, body);
}

void AppPlugins::Run(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  const model::User* user = auth::UserFrom(ctx);
  if (user == nullptr) return kit::WriteError(w, r, 401, "unauthorized");
  if (!Jobs || !Files) return kit::WriteError(w, r, 503, "app_plugins_disabled");

  auto body = kit::ReadJSONObject(r, kMaxBody);
  if (!body) return kit::WriteBadJSON(w, r);
  auto paths = pathsOf(*body);
  if (!paths) return kit::WriteError(w, r, 400, "app_action_selection", {}, {"detail", "items must be a list of paths"});
  int64_t storageID = 0;
  if (auto it = body->find("storage_id"); it != body->end() && !it->is_null()) {
    if (!it->is_number_integer()) return kit::WriteError(w, r, 400, "app_action_selection", {}, {"detail", "storage_id"});
    storageID = it->get<int64_t>();
  }
  nlohmann::json params = nlohmann::json::object();
  if (auto it = body->find("params"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) return kit::WriteError(w, r, 400, "app_action_params");
    params = *it;
  }
  std::optional<pluginwire::Output> requested;
  if (auto it = body->find("output"); it != body->end() && !it->is_null()) {
    auto chosen = pluginwire::FromJSON<pluginwire::Output>(*it, pluginwire::Mode::kLenient);
    requested = chosen ? *chosen : pluginwire::Output{};
  }

  authoriser a;
  a.store = Store.get();
  a.acl = ACL.get();
  a.jobs = Jobs.get();
  a.drivers = Files->Resolver;
  a.lifts = Lifts.get();
  auto proven = authorise(w, r, a, r.PathValue("plugin"), r.PathValue("action"), storageID, *paths,
                                      false, params.empty(), requested ? &*requested : nullptr);
  if (!proven) return;

  std::optional<nlohmann::json> output;
  if (proven->output) {
    nlohmann::json out{{"mode", proven->output->Mode}, {"name", proven->resolved.Action.Output.Name}};
    if (proven->dest) {
      out["dir"] = proven->dest->storage.Name + "://" + proven->dest->rel;
      out["dir_storage_id"] = proven->dest->storage.ID;
    }
    output = std::move(out);
  }

  runtime::JobRequest req;
  req.Resolved = proven->resolved;
  req.StorageID = proven->storage.ID;
  req.Paths = proven->rels;
  req.Params = &params;
  req.Output = output;
  if (auto root = confine::CallerRoot(ctx); root && !root->Nothing) req.Root = root->String();
  req.ActorID = user->ID;
  req.Locale = kit::RequestLang(r);
  req.Label = runtime::EncodeJobText(proven->resolved.Action.Label);
  if (runtime::WithoutReserved(params).dump().size() > runtime::kMaxJobParams) {
    return kit::WriteBodyTooLarge(w, r, static_cast<int64_t>(runtime::kMaxJobParams));
  }
  auto queued = Jobs->Enqueue(ctx, req);
  if (!queued) return kit::WriteError(w, r, 500, "internal_error", {}, {"detail", queued.error().message()});
  nlohmann::ordered_json answer;
  answer["op"] = queued->Op;
  answer["job_id"] = queued->JobID;
  kit::WriteJSON(w, 202, answer);
}

void Register(routes::HandlerSet& set, std::shared_ptr<const AppPlugins> h) {
  set.Set("AppPlugins.Actions", [h](http::ResponseWriter& w, http::Request& r) { h->Actions(w, r); });
  set.Set("AppPlugins.Run", [h](http::ResponseWriter& w, http::Request& r) { h->Run(w, r); });
}

}  // namespace tavmo::handlers::appplugins
