// App setup: the per-app setup record (progress and route bases), the
// setup screen's answer, the app step's events, route-base changes and
// completion, and the route bases handed to the router and to the app's
// own calls.
//
// Every change of a record runs under setupMu_: the uniqueness test of a
// new base reads every app's record under it, so two concurrent adds of
// one address cannot both win. Records are copied out (SetupOf) and saved
// whole (saveSetup); memory changes only once the catalogue took the row.
#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/appsurface/appsurface.h"
#include "apps/runtime/call_impl.h"
#include "apps/runtime/registry.h"
#include "base/defer.h"
#include "base/strings.h"
#include "kit/pluginwire/codec.h"
#include "kit/shortlinkrule/shortlinkrule.h"
#include "base/url.h"
#include "catalogue/db/store.h"

namespace tavmo::runtime {

namespace {

base::Error setupNoApp() { return InstallError::Of("not_found", "no such plugin").Err(); }

base::Error fieldError(const base::Error& cause, std::string_view field) {
  return cause.WithPayload(RouteBaseError{std::string(field)});
}

nlohmann::ordered_json rowJSON(const RouteBaseRow& b) {
  nlohmann::ordered_json j;
  j["id"] = b.ID;
  j["host"] = b.Host;
  j["prefix"] = b.Prefix;
  j["tenant_id"] = b.TenantID;
  j["enabled"] = b.Enabled;
  j["default"] = b.Default;
  return j;
}

// The base of that id in any route of the record.
RouteBaseRow* findBase(SetupRecord& rec, int64_t id, std::vector<RouteBaseRow>** list) {
  for (auto& [_, bases] : rec.Routes)
    for (RouteBaseRow& b : bases)
      if (b.ID == id) {
        if (list) *list = &bases;
        return &b;
      }
  return nullptr;
}

void makeOnlyDefault(std::vector<RouteBaseRow>& bases, int64_t id) {
  for (RouteBaseRow& b : bases) b.Default = b.ID == id;
}

}  // namespace

const RouteBaseError* AsRouteBaseError(const base::Error& err) { return base::As<RouteBaseError>(err); }

std::string EncodeSetup(const SetupRecord& r) {
  nlohmann::ordered_json j;
  j["done"] = r.Done;
  j["app_done"] = r.AppDone;
  if (!r.Routes.empty()) {
    nlohmann::ordered_json routes = nlohmann::ordered_json::object();
    for (const auto& [id, bases] : r.Routes) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const RouteBaseRow& b : bases) list.push_back(rowJSON(b));
      routes[id] = std::move(list);
    }
    j["routes"] = std::move(routes);
  }
  j["next_base"] = r.NextBase;
  if (r.CompletedAt) j["completed_at"] = base::FormatRFC3339(*r.CompletedAt);
  if (r.CompletedBy != 0) j["completed_by"] = r.CompletedBy;
  return j.dump();
}

base::Result<SetupRecord> DecodeSetup(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return base::Fail(base::Error("setup record: not a JSON object"));
  try {
    SetupRecord r;
    r.Done = j.value("done", false);
    r.AppDone = j.value("app_done", false);
    r.NextBase = j.value("next_base", int64_t{0});
    r.CompletedBy = j.value("completed_by", int64_t{0});
    if (auto at = j.find("completed_at"); at != j.end() && at->is_string()) {
      auto t = base::ParseRFC3339(at->get<std::string>());
      if (!t) return base::Fail(base::Wrap(t.error(), "setup record: completed_at"));
      r.CompletedAt = *t;
    }
    if (auto routes = j.find("routes"); routes != j.end() && routes->is_object()) {
      for (const auto& [id, list] : routes->items()) {
        std::vector<RouteBaseRow>& out = r.Routes[id];
        for (const auto& b : list) {
          RouteBaseRow row;
          row.ID = b.at("id").get<int64_t>();
          row.Host = b.value("host", "");
          row.Prefix = b.value("prefix", "");
          row.TenantID = b.value("tenant_id", int64_t{0});
          row.Enabled = b.value("enabled", false);
          row.Default = b.value("default", false);
          out.push_back(std::move(row));
        }
      }
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error(std::string("setup record: ") + e.what()));
  }
}

nlohmann::ordered_json ToJSON(const SetupBaseView& v) {
  nlohmann::ordered_json j = rowJSON(v.Row);
  j["url"] = v.URL;
  return j;
}

// ---- records

std::map<std::string, SetupRecord, std::less<>> Registry::loadSetups(const base::Context& ctx) {
  std::map<std::string, SetupRecord, std::less<>> out;
  auto rows = opts_.Store->ListAppSetups(ctx);
  if (!rows) {
    log_.Warn("app-plugins: setup records unreadable; apps that need a setup wait for one", {{"err", rows.error()}});
    return out;
  }
  for (const auto& [name, text] : *rows) {
    auto rec = DecodeSetup(text);
    if (rec) out.emplace(name, std::move(*rec));
  }
  return out;
}

SetupRecord Registry::SetupOf(const Installed& app) const {
  std::shared_lock lock(app.mu_);
  return app.setup_ ? *app.setup_ : SetupRecord{};
}

base::Status Registry::saveSetup(const base::Context& ctx, Installed& app, const SetupRecord& rec) {
  TRY(opts_.Store->PutAppSetup(ctx, app.Row.Name, EncodeSetup(rec)));
  {
    std::unique_lock lock(mu_);
    setups_[app.Row.Name] = rec;
  }
  {
    std::unique_lock lock(app.mu_);
    app.setup_ = rec;
  }
  routesChanged();
  return base::Ok();
}

base::Status Registry::forgetSetup(const base::Context& ctx, std::string_view name) {
  {
    std::unique_lock lock(mu_);
    if (auto it = setups_.find(name); it != setups_.end()) setups_.erase(it);
  }
  routesChanged();
  return opts_.Store->DeleteAppSetup(ctx, name);
}

// ---- the router's hooks

void Registry::SetRouteHosts(SetupHosts hosts) {
  std::lock_guard lock(hostsMu_);
  hosts_ = std::move(hosts);
}

SetupHosts Registry::routeHosts() const {
  std::lock_guard lock(hostsMu_);
  return hosts_;
}

void Registry::SetRoutesChanged(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard lock(setupMu_);
    if (forwarder_.joinable()) return;
    forwarder_ = std::thread([this, fn] {
      base::Context ctx = base::Background();
      while (!routes_.Closed()) {
        routes_.Wait(ctx, kRouteRefresh);
        if (routes_.Closed()) return;
        fn();
      }
    });
  }
  fn();
}

std::string Registry::baseURL(const base::Context& ctx, const RouteBaseRow& b, int64_t tenant) const {
  std::string tail = b.Prefix.empty() ? "" : "/" + b.Prefix;
  if (!b.Host.empty()) return "https://" + b.Host + tail;
  auto origin = routeHosts().OwnOrigin;
  std::string o = origin ? origin(ctx, tenant) : "";
  while (o.ends_with('/')) o.pop_back();
  return o + "/" + b.Prefix;
}

std::vector<ServedBase> Registry::RouteBases() const {
  std::vector<ServedBase> out;
  for (const InstalledPtr& app : All()) {
    if (app->State().Word != kStateRunning || !app->HasModule()) continue;
    SetupRecord rec = SetupOf(*app);
    if (!rec.Done) continue;
    for (const pluginwire::Route& route : app->Manifest.Routes) {
      auto it = rec.Routes.find(route.ID);
      if (it == rec.Routes.end()) continue;
      for (const RouteBaseRow& b : it->second)
        out.push_back({b.ID, b.Host, b.Prefix, b.TenantID, b.Enabled, app->Row.Name, route.ID});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ServedBase& a, const ServedBase& b) { return a.Prefix.size() > b.Prefix.size(); });
  return out;
}

std::vector<pluginwire::RouteBase> Registry::AppRouteBases(const base::Context& ctx, const Installed& app,
                                                           std::string_view route, int64_t tenant) const {
  std::vector<pluginwire::RouteBase> out;
  SetupRecord rec = SetupOf(app);
  auto it = rec.Routes.find(route);
  if (it == rec.Routes.end()) return out;
  for (const RouteBaseRow& b : it->second) {
    if (!b.Enabled) continue;
    if (!b.Host.empty() && opts_.MultiTenant && b.TenantID != tenant) continue;
    out.push_back({b.ID, baseURL(ctx, b, b.Host.empty() ? tenant : b.TenantID), b.Default});
  }
  return out;
}

// ---- the setup screen

base::Result<nlohmann::ordered_json> Registry::SetupStatus(const base::Context& ctx, int64_t id,
                                                           std::string_view lang) const {
  auto found = ByID(id);
  if (!found) return base::Fail(setupNoApp());
  const Installed& app = **found;
  const appmanifest::Manifest& m = app.Manifest;
  SetupRecord rec = SetupOf(app);
  nlohmann::ordered_json j;
  j["state"] = app.State().Word;
  j["needed"] = m.NeedsSetup();
  j["done"] = rec.Done;
  if (rec.CompletedAt) j["completed_at"] = base::FormatRFC3339(*rec.CompletedAt);
  if (m.Setup && !m.Setup->View.empty()) {
    j["app_step"] = {{"view", m.Setup->View}, {"done", rec.AppDone}};
  } else {
    j["app_step"] = nullptr;
  }
  if (m.Routes.empty()) {
    j["routes"] = nullptr;
  } else {
    nlohmann::ordered_json routes = nlohmann::ordered_json::array();
    for (const pluginwire::Route& r : m.Routes) {
      nlohmann::ordered_json one;
      one["id"] = r.ID;
      one["label"] = pluginwire::TextGet(r.Label, lang);
      if (!r.DefaultPrefix.empty()) one["default_prefix"] = r.DefaultPrefix;
      nlohmann::ordered_json bases = nlohmann::ordered_json::array();
      if (auto it = rec.Routes.find(r.ID); it != rec.Routes.end())
        for (const RouteBaseRow& b : it->second) bases.push_back(ToJSON(SetupBaseView{b, baseURL(ctx, b, b.TenantID)}));
      one["bases"] = std::move(bases);
      routes.push_back(std::move(one));
    }
    j["routes"] = std::move(routes);
  }
  if (m.UserPermissions.empty()) {
    j["permissions"] = nullptr;
  } else {
    nlohmann::ordered_json perms = nlohmann::ordered_json::array();
    for (const pluginwire::UserPermission& p : m.UserPermissions) {
      nlohmann::ordered_json one;
      one["id"] = p.ID;
      one["key"] = "app." + app.Row.Name + "." + p.ID;
      one["label"] = pluginwire::TextGet(p.Label, lang);
      if (std::string d = pluginwire::TextGet(p.Description, lang); !d.empty()) one["description"] = d;
      one["default"] = p.Default;
      perms.push_back(std::move(one));
    }
    j["permissions"] = std::move(perms);
  }
  nlohmann::ordered_json data;
  data["uses"] = app.Grants.Has("data");
  if (auto [driver, local] = DataInfo(); app.Grants.Has("data") && !driver.empty()) {
    data["driver"] = driver;
    data["node_local"] = local;
  } else if (app.Grants.Has("data")) {
    data["node_local"] = false;
  }
  j["data"] = std::move(data);
  if (m.Setup && m.Setup->Reset)
    if (std::string w = pluginwire::TextGet(m.Setup->Reset->Warning, lang); !w.empty()) j["warning"] = w;
  nlohmann::ordered_json own = nlohmann::ordered_json::array();
  {
    auto origin = routeHosts().OwnOrigin;
    if (origin) {
      auto u = base::ParseURL(origin(ctx, 0));
      if (u && !u->host.empty()) own.push_back(u->host);
    }
  }
  j["own_hosts"] = std::move(own);
  return j;
}

base::Result<CompiledPtr> Registry::compiledForSetup(const Installed& app) const {
  std::shared_lock lock(app.mu_);
  if (!app.compiled_ || app.state_ != kStateRunning)
    return base::Fail(NewCallError(kUnsupported, "", "plugin is not running").Err());
  return app.compiled_;
}

base::Result<std::pair<pluginwire::Surface, bool>> Registry::SetupView(const base::Context& ctx, int64_t id,
                                                                      const model::User* user,
                                                                      std::string_view locale,
                                                                      pluginwire::ViewEventInput in) {
  auto found = ByID(id);
  if (!found) return base::Fail(setupNoApp());
  InstalledPtr app = *found;
  if (!app->Manifest.Setup || app->Manifest.Setup->View.empty()) return base::Fail(kErrSetupNotNeeded);
  CompiledPtr module = TRY(compiledForSetup(*app));
  auto place = TRY(EnterCall(*app->Host(), ctx));
  ScopeOptions so;
  so.App = app->Host();
  if (user) so.Actor = *user;
  so.Locale = std::string(locale);
  ScopePtr scope = TRY(rt_->NewScope(std::move(so)));
  base::Defer closing{[&] { scope->Close(); }};
  in.ViewID = app->Manifest.Setup->View;
  in.Context = pluginwire::CallContext{};
  in.Context.Locale = std::string(locale);
  in.Context.Settings = PublicSettings(ctx, *app);
  if (user) in.Context.Actor = WireActor(ctx, app.get(), *user, "");
  if (auto routes = CallRoutes(ctx, *app, user)) in.Context.Routes = std::move(*routes);
  auto answer = TRY(module->Call(WithScope(ctx, scope), "view_event", pluginwire::Encode(in)));
  auto surface = pluginwire::Decode<pluginwire::Surface>(answer, pluginwire::Mode::kLenient);
  if (!surface) return base::Fail(NewCallError("plugin_error", "", "view_event returned malformed JSON").Err());
  appsurface::SanitizeSurface(&*surface);
  surface->Open.reset();
  surface->Job.reset();
  std::lock_guard lock(setupMu_);
  SetupRecord rec = SetupOf(*app);
  if (surface->Done && !rec.AppDone) {
    rec.AppDone = true;
    TRY(saveSetup(ctx, *app, rec));
  }
  return std::pair<pluginwire::Surface, bool>{std::move(*surface), rec.AppDone};
}

// ---- route bases

base::Result<SetupBaseView> Registry::AddRouteBase(const base::Context& ctx, int64_t id, std::string_view route,
                                                   std::string_view host_in, std::string_view prefix_in,
                                                   int64_t tenant_id, bool make_default) {
  auto found = ByID(id);
  if (!found) return base::Fail(setupNoApp());
  InstalledPtr app = *found;
  if (!app->Manifest.Route(route)) return base::Fail(kErrNoSuchRoute);
  std::lock_guard lock(setupMu_);
  const SetupHosts hosts = routeHosts();
  std::string host;
  if (!base::TrimSpace(host_in).empty()) {
    auto h = shortlinkrule::CheckHost(host_in);
    if (!h) return base::Fail(fieldError(h.error(), "host"));
    host = *h;
    if (hosts.IsTavmoHost && hosts.IsTavmoHost(ctx, host))
      return base::Fail(fieldError(kErrRouteHostIsTavmo, "host"));
  }
  const bool own = host.empty();
  auto prefix = shortlinkrule::CheckPrefix(prefix_in, own, own ? hosts.Reserved : nullptr);
  if (!prefix) return base::Fail(fieldError(prefix.error(), "prefix"));
  int64_t tenant = 0;
  if (!own && opts_.MultiTenant && tenant_id != 0) {
    if (!hosts.TenantExists || !hosts.TenantExists(ctx, tenant_id))
      return base::Fail(fieldError(kErrNoSuchTenant, "tenant_id"));
    tenant = tenant_id;
  }
  for (const InstalledPtr& other : All()) {
    SetupRecord theirs = SetupOf(*other);
    for (const auto& [_, bases] : theirs.Routes)
      for (const RouteBaseRow& b : bases) {
        if (b.Host == host && b.Prefix == *prefix) return base::Fail(fieldError(kErrRouteBaseTaken, "prefix"));
        if (other.get() != app.get() && !host.empty() && b.Host == host)
          return base::Fail(fieldError(kErrRouteHostTaken, "host"));
      }
  }
  SetupRecord rec = SetupOf(*app);
  RouteBaseRow row;
  row.ID = ++rec.NextBase;
  row.Host = host;
  row.Prefix = *prefix;
  row.TenantID = tenant;
  row.Enabled = true;
  std::vector<RouteBaseRow>& list = rec.Routes[std::string(route)];
  row.Default = make_default || list.empty();
  list.push_back(row);
  if (row.Default) makeOnlyDefault(list, row.ID);
  TRY(saveSetup(ctx, *app, rec));
  return SetupBaseView{row, baseURL(ctx, row, row.TenantID)};
}

base::Result<SetupBaseView> Registry::PatchRouteBase(const base::Context& ctx, int64_t id, int64_t base_id,
                                                     std::optional<bool> enabled, std::optional<bool> make_default) {
  auto found = ByID(id);
  if (!found) return base::Fail(setupNoApp());
  InstalledPtr app = *found;
  std::lock_guard lock(setupMu_);
  SetupRecord rec = SetupOf(*app);
  std::vector<RouteBaseRow>* list = nullptr;
  RouteBaseRow* b = findBase(rec, base_id, &list);
  if (!b) return base::Fail(kErrNoSuchBase);
  if (enabled) b->Enabled = *enabled;
  if (make_default && *make_default) makeOnlyDefault(*list, base_id);
  RouteBaseRow row = *b;
  TRY(saveSetup(ctx, *app, rec));
  return SetupBaseView{row, baseURL(ctx, row, row.TenantID)};
}

base::Status Registry::DeleteRouteBase(const base::Context& ctx, int64_t id, int64_t base_id) {
  auto found = ByID(id);
  if (!found) return base::Fail(setupNoApp());
  InstalledPtr app = *found;
  std::lock_guard lock(setupMu_);
  SetupRecord rec = SetupOf(*app);
  if (rec.Done) return base::Fail(kErrSetupDone);
  std::vector<RouteBaseRow>* list = nullptr;
  RouteBaseRow* b = findBase(rec, base_id, &list);
  if (!b) return base::Fail(kErrNoSuchBase);
  bool wasDefault = b->Default;
  list->erase(list->begin() + (b - list->data()));
  if (wasDefault && !list->empty()) list->front().Default = true;
  return saveSetup(ctx, *app, rec);
}

base::Status Registry::CompleteSetup(const base::Context& ctx, int64_t id, int64_t actor) {
  auto found = ByID(id);
  if (!found) return base::Fail(setupNoApp());
  InstalledPtr app = *found;
  const appmanifest::Manifest& m = app->Manifest;
  if (!m.NeedsSetup()) return base::Fail(kErrSetupNotNeeded);
  std::lock_guard lock(setupMu_);
  SetupRecord rec = SetupOf(*app);
  if (m.Setup && !m.Setup->View.empty() && !rec.AppDone) return base::Fail(kErrSetupAppStep);
  for (const pluginwire::Route& r : m.Routes) {
    auto it = rec.Routes.find(r.ID);
    bool any = it != rec.Routes.end() &&
               std::any_of(it->second.begin(), it->second.end(), [](const RouteBaseRow& b) { return b.Enabled; });
    if (!any) return base::Fail(kErrSetupNoBase);
  }
  rec.Done = true;
  rec.CompletedAt = base::Now();
  rec.CompletedBy = actor;
  TRY(saveSetup(ctx, *app, rec));
  app->Log("info", "setup finished");
  return base::Ok();
}

}  // namespace tavmo::runtime
