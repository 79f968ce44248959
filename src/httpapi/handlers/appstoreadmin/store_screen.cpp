// The store screen people browse under /api/app-store: the catalogues of
// the stores the platform operator shows them, each entry with its install
// state here, its icons, and the requests they leave for an administrator.
// Nobody installs anything from here. Visibility follows the stored
// settings and the trust list at each request; install state follows the
// app registry, the storage plug-ins and the caller's pending requests.
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/pluginreq/pluginreq.h"
#include "apps/runtime/registry.h"
#include "backends/storageplugin/manager.h"
#include "base/strings.h"
#include "content/appmanifest/permissions.h"
#include "content/appstore/error.h"
#include "content/appstore/origin.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/appstoreadmin/appstoreadmin.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/plugin_request_view.h"
#include "httpapi/handlers/kit/route_guards.h"
#include "kit/tenant/tenant.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appstoreadmin {
namespace {

using njson = nlohmann::json;

// The storage capabilities a conformance run may name, in the order shown.
constexpr std::array<std::string_view, 10> kCapabilityOrder = {
    "write", "delete", "range", "move", "copy", "mkdir", "set_mtime", "watch", "presign", "multipart"};

// The store screen's settings that admit the caller; none when it is
// hidden from them.
std::optional<appstore::ViewSettings> viewer(const AppStore& h, const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr || !h.Svc || !h.Apps || !kit::PersonCaller(r)) return std::nullopt;
  auto stored = h.Svc->View(r.Context(), viewScope(r).key);
  if (!stored || !*stored) return std::nullopt;
  std::vector<int64_t> groups;
  if (h.Groups && (*stored)->Audience == "groups") {
    // A failed read counts as no groups.
    if (auto mine = h.Groups->ListUserGroupMemberships(r.Context(), u->ID)) {
      for (const model::GroupMember& m : *mine) groups.push_back(m.GroupID);
    }
  }
  if (!(*stored)->Allows(u->Role, groups)) return std::nullopt;
  return std::move(**stored);
}

// Only people use the screen; false after answering.
bool personGate(http::ResponseWriter& w, const http::Request& r) {
  if (auth::UserFrom(r.Context()) == nullptr) {
    kit::WriteErrorSaid(w, r, 401, "unauthorized", "unauthorized");
    return false;
  }
  if (!kit::PersonCaller(r)) {
    kit::WriteErrorSaid(w, r, 403, "session_required", "store_screen_person");
    return false;
  }
  return true;
}

// The origin of a store the caller's screen shows; none after answering.
std::optional<std::string> visibleStore(const AppStore& h, http::ResponseWriter& w, const http::Request& r,
                                        std::string_view store) {
  if (!personGate(w, r)) return std::nullopt;
  auto shown = viewer(h, r);
  if (!shown) {
    kit::WriteErrorSaid(w, r, 404, "store_screen_hidden", "store_screen_hidden");
    return std::nullopt;
  }
  auto o = appstore::NormalizeOrigin(store, h.Svc->Loopback());
  if (!o || std::find(shown->Stores.begin(), shown->Stores.end(), *o) == shown->Stores.end()) {
    kit::WriteErrorSaid(w, r, 404, "not_found", "store_unknown");
    return std::nullopt;
  }
  return std::move(*o);
}

// A storage operator: an administrator of the platform's own tenant (or
// of a server without tenants).
bool storageOperator(const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr || u->Role != "admin") return false;
  auto scope = tenant::FromContext(r.Context());
  return !scope || scope->IsSupertenant;
}

// The names of the apps of this store the caller is waiting for.
std::set<std::string> pendingStoreApps(const AppStore& h, const http::Request& r, std::string_view origin) {
  std::set<std::string> out;
  const model::User* u = auth::UserFrom(r.Context());
  if (!h.Requests || u == nullptr) return out;
  auto mine = h.Requests->Mine(r.Context(), u->ID);
  if (!mine) return out;
  for (const model::PluginRequest& q : *mine) {
    if (q.Status != "pending") continue;
    auto src = pluginreq::Service::StoreSourceOf(&q);
    if (src.OK && src.Store == origin) out.insert(src.App);
  }
  return out;
}

njson catalogStorageOf(std::string_view lang, bool op, std::string_view platform, const appstore::CatalogApp& app) {
  njson out;
  if (op && !platform.empty()) out["platform"] = platform;
  const bool here = app.Builds.contains(std::string(platform));
  out["for_here"] = here;
  const std::string p(platform);
  if (!here) {
    out["summary"] = op ? srvtext::Text(lang, "server.store_storage.not_for_here", {{"platform", p}})
                        : srvtext::Text(lang, "server.store_storage.not_for_here_user");
  } else if (app.Conform) {
    out["summary"] = srvtext::Text(lang, "server.store_storage.conformance_short",
                                   {{"passed", std::to_string(app.Conform->Passed)}, {"platform", app.Conform->Platform}});
  } else {
    out["summary"] = srvtext::Text(lang, "server.store_storage.conformance_none");
  }
  njson caps = njson::array();
  if (app.Conform) {
    const auto& named = app.Conform->Capabilities;
    for (std::string_view id : kCapabilityOrder) {
      if (std::find(named.begin(), named.end(), id) == named.end()) continue;
      caps.push_back({{"id", id}, {"label", srvtext::Text(lang, "server.store_storage.cap." + std::string(id))}});
    }
  }
  out["capabilities"] = std::move(caps);
  return out;
}

// A request as its maker sees it: that and when it was decided, and the
// note, never who decided it.
njson ownView(const model::PluginRequest& q, std::string_view lang) {
  nlohmann::ordered_json v = kit::pluginRequestView(q, lang, false);
  for (const char* hidden : {"decided_by", "decider", "result", "token_label"}) v.erase(hidden);
  return njson::parse(v.dump());
}

// A failure of the request service: its refusal as it words it, anything
// else 500.
void requestFail(http::ResponseWriter& w, const http::Request& r, const base::Error& err, std::string_view lang) {
  if (auto a = pluginreq::AnswerOf(err, lang)) {
    njson body = njson::parse(a->JSON, nullptr, false);
    if (const pluginreq::Error* e = pluginreq::AsError(err); e != nullptr && e->Request) {
      body["request"] = ownView(*e->Request, lang);
    }
    return kit::WriteJSON(w, a->Status, body);
  }
  kit::WriteErrorSaid(w, r, 500, "internal_error", "internal_error", {}, {"detail", err.message()});
}

}  // namespace

void AppStore::Status(http::ResponseWriter& w, http::Request& r) const {
  auto shown = viewer(*this, r);
  njson out{{"visible", shown.has_value()}, {"stores", shown ? njson(shown->Stores) : njson::array()}};
  kit::WriteJSON(w, 200, out);
}

void AppStore::UserCatalog(http::ResponseWriter& w, http::Request& r) const {
  auto o = visibleStore(*this, w, r, r.QueryValue("store"));
  if (!o) return;
  auto cat = Svc->Catalog(r.Context(), *o);
  if (!cat) return storeFail(w, r, cat.error());
  const std::string lang = kit::RequestLang(r);
  const std::set<std::string> pending = pendingStoreApps(*this, r, *o);
  const bool op = storageOperator(r);
  const std::string platform = Plugins ? Plugins->Platform() : std::string();
  njson rows = njson::array();
  for (const appstore::CatalogApp& app : (*cat)->Apps) {
    njson row = app;
    std::string installed;
    std::string state;
    if (app.Kind == "storage") {
      if (!Plugins) continue;
      row["storage"] = catalogStorageOf(lang, op, platform, app);
      row["permission_rows"] = njson::array();
      auto found = Plugins->ByName(r.Context(), app.Name);
      if (found && *found) {
        if (op) {
          installed = (*found)->Plugin.Version;
        } else {
          state = "installed";
        }
      }
    } else {
      njson perms = njson::array();
      for (const std::string& id : app.Permissions) {
        auto parsed = appmanifest::ParsePermission(id);
        perms.push_back({{"id", id}, {"label", parsed ? appmanifest::Label(*parsed, lang) : id}});
      }
      row["permission_rows"] = std::move(perms);
      if (auto have = Apps->ByName(app.Name); have && *have) installed = (*have)->Row.Version;
    }
    if (!installed.empty()) row["installed_version"] = installed;
    if (state.empty()) {
      if (!installed.empty() && installed == app.Version) {
        state = "installed";
      } else if (pending.contains(app.Name)) {
        state = "pending";
      } else if (!installed.empty()) {
        state = "update";
      } else {
        state = "none";
      }
    }
    row["state"] = state;
    rows.push_back(std::move(row));
  }
  njson out = **cat;
  out["apps"] = std::move(rows);
  if (Plugins) out["storage_note"] = srvtext::Text(lang, "server.store_storage.screen_note");
  kit::WriteJSON(w, 200, out);
}

void AppStore::UserMedia(http::ResponseWriter& w, http::Request& r) const {
  auto o = visibleStore(*this, w, r, r.QueryValue("store"));
  if (!o) return;
  auto m = Svc->Media(r.Context(), *o, r.QueryValue("file"));
  if (!m) return storeFail(w, r, m.error());
  w.Header().Set("Content-Type", (*m)->Type);
  w.Header().Set("Cache-Control", "private, max-age=3600");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", "default-src 'none'");
  w.WriteHeader(200);
  (void)w.Write((*m)->Bytes);
}

void AppStore::MyRequests(http::ResponseWriter& w, http::Request& r) const {
  if (!personGate(w, r)) return;
  njson list = njson::array();
  if (Requests) {
    auto mine = Requests->Mine(r.Context(), auth::UserFrom(r.Context())->ID);
    if (!mine) {
      return kit::WriteErrorSaid(w, r, 500, "internal_error", "internal_error", {}, {"detail", mine.error().message()});
    }
    const std::string lang = kit::RequestLang(r);
    for (const model::PluginRequest& q : *mine) list.push_back(ownView(q, lang));
  }
  kit::WriteJSON(w, 200, njson{{"requests", std::move(list)}});
}

void AppStore::LeaveRequest(http::ResponseWriter& w, http::Request& r) const {
  if (!personGate(w, r)) return;
  njson body;
  if (!decodeSmall(w, r, body)) return;
  std::string store, name, reason;
  for (auto [key, into] : {std::pair{"store", &store}, std::pair{"app", &name}, std::pair{"reason", &reason}}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
    *into = it->get<std::string>();
  }
  auto o = visibleStore(*this, w, r, store);
  if (!o) return;
  if (!Requests) return kit::WriteErrorSaid(w, r, 503, "app_plugins_disabled", "app_plugins_disabled");
  auto cat = Svc->Catalog(r.Context(), *o);
  if (!cat) return storeFail(w, r, cat.error());
  const appstore::CatalogApp* app = nullptr;
  const std::string_view wanted = base::TrimSpace(name);
  for (const appstore::CatalogApp& a : (*cat)->Apps) {
    if (a.Name == wanted) {
      app = &a;
      break;
    }
  }
  const bool storage = app != nullptr && app->Kind == "storage";
  if (app == nullptr || (storage && !Plugins)) return kit::WriteErrorSaid(w, r, 404, "not_found", "store_app_unknown");
  const std::string lang = kit::RequestLang(r);
  if (storage) {
    const std::string platform = Plugins->Platform();
    if (!app->Builds.contains(platform)) {
      return storeFail(w, r,
                       appstore::StoreError("intent_no_build", srvtext::Text(lang, "server.store_storage.not_for_here",
                                                                            {{"platform", platform}})));
    }
  }
  audit::SkipAuditRow(r.Context());
  pluginreq::StoreEntry entry;
  entry.Store = *o;
  entry.App = app->Name;
  entry.Kind = app->Kind;
  entry.Version = app->Version;
  entry.Label = app->Label;
  entry.Summary = app->Summary;
  entry.Publisher = app->Publisher;
  entry.Repo = app->Repo;
  entry.Permissions = app->Permissions;
  entry.ManifestSHA256 = app->ManifestSHA256;
  entry.WasmSHA256 = app->WasmSHA256;
  entry.UISHA256 = app->UISHA256;
  entry.Builds = app->Builds;
  auto made = Requests->CreateStore(r.Context(), reason, kit::actorOf(r), entry);
  if (!made) return requestFail(w, r, made.error(), lang);
  kit::WriteJSON(w, made->Created ? 201 : 200,
                 njson{{"request", ownView(made->Request, lang)}, {"created", made->Created}});
}

}  // namespace tavmo::handlers::appstoreadmin
