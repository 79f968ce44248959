#include "server/app_routes.h"

#include <utility>
#include <vector>

#include "apps/runtime/jobs.h"
#include "apps/runtime/runtime.h"
#include "catalogue/db/store.h"
#include "httpapi/hostsplit/hostsplit.h"

namespace tavmo::server {

namespace {

// The registry as the route wiring sees it.
class routeRegistry final : public hostsplit::RouteRegistry {
 public:
  explicit routeRegistry(runtime::Registry& apps) : apps_(apps) {}

  void SetRouteHosts(hostsplit::RouteHosts h) override {
    apps_.SetRouteHosts({std::move(h.IsTavmoHost), std::move(h.Reserved), std::move(h.OwnOrigin),
                         std::move(h.TenantExists)});
  }
  void SetRoutesChanged(std::function<void()> fn) override { apps_.SetRoutesChanged(std::move(fn)); }
  std::vector<shortlink::Base> RouteBases() override {
    std::vector<shortlink::Base> out;
    for (runtime::ServedBase& b : apps_.RouteBases())
      out.push_back({b.ID, std::move(b.Host), std::move(b.Prefix), b.TenantID, b.Enabled, std::move(b.App),
                     std::move(b.Route)});
    return out;
  }

 private:
  runtime::Registry& apps_;
};

// A registry failure in the handlers' terms: its call error as theirs, its
// "nothing to call" as theirs; anything else as it is.
base::Error handlerError(const base::Error& err) {
  if (base::Is(err, runtime::kErrRouteNotAnswered)) return base::Error(handlers::kit::kErrRouteNotAnswered);
  if (const runtime::CallError* ce = runtime::AsCallError(err))
    return base::Error(err.message()).WithPayload(handlers::kit::CallError{ce->Code, ce->Message});
  return err;
}

class appRegistry final : public handlers::kit::AppRegistry {
 public:
  appRegistry(std::shared_ptr<runtime::Registry> apps, bool multi_tenant)
      : apps_(std::move(apps)), multiTenant_(multi_tenant) {}

  void WakeSoon(const base::Context& ctx, int64_t plugin_id, std::string_view note) override {
    apps_->WakeSoon(ctx, plugin_id, note);
  }

  base::Result<handlers::kit::RouteOutput> Route(const base::Context& ctx, std::string_view app,
                                                 std::string_view route, int64_t tenant,
                                                 const handlers::kit::RouteInput& in) override {
    auto out = apps_->Route(ctx, app, route, tenant, in);
    if (!out) return base::Fail(handlerError(out.error()));
    return std::move(*out);
  }

  std::optional<int64_t> TenantKey(int64_t tenant_id) override {
    if (!multiTenant_) return std::nullopt;
    return apps_->TenantKey(base::Background(), tenant_id);
  }

  std::optional<handlers::kit::Text> PageTitle(const base::Context&, const model::Share& link) override {
    return apps_->PageTitle(link);
  }
  base::Result<handlers::kit::AppPage> LoadPage(const base::Context& ctx, std::string_view token) override {
    auto page = apps_->LoadPage(ctx, token);
    if (!page) {
      if (base::Is(page.error(), runtime::kErrPageGone)) return base::Fail(handlers::kit::kErrPageGone);
      return base::Fail(handlers::kit::kErrPageNotFound);
    }
    handlers::kit::AppPage out;
    out.Link = std::move(page->Link);
    if (page->App) {
      const runtime::Installed& a = **page->App;
      out.Plugin = {a.Row.ID, a.Row.Name, a.State().Word};
    }
    return out;
  }
  base::Result<handlers::kit::Surface> PageEvent(const base::Context& ctx, const handlers::kit::AppPage& page,
                                                 std::string_view client_ip,
                                                 const handlers::kit::ViewEventInput& in) override {
    auto app = apps_->ByID(page.Plugin.ID);
    if (!app) return base::Fail(handlers::kit::kErrPageGone);
    model::Share link = page.Link;
    auto out = apps_->PageEvent(ctx, link, *app, client_ip, in);
    if (!out) return base::Fail(handlerError(out.error()));
    return std::move(*out);
  }
  std::optional<handlers::kit::PageAnchor> PageAnchorOf(const base::Context& ctx, const model::Share& link) override {
    auto [storage, path] = apps_->PageAnchor(ctx, link);
    if (storage <= 0) return std::nullopt;
    return handlers::kit::PageAnchor{storage, std::move(path)};
  }
  bool LinkHolds(const base::Context& ctx, const model::Share& link, int64_t storage_id,
                 std::string_view path) override {
    return apps_->LinkHolds(ctx, link, storage_id, path);
  }
  base::Result<handlers::kit::ResolvedAction> ResolveAction(const base::Context& ctx, std::string_view plugin,
                                                            std::string_view action, bool as_admin) override {
    std::shared_ptr<runtime::Jobs> jobs = apps_->JobQueue();
    if (!jobs) {
      return base::Fail(base::Error("app action " + std::string(plugin) + "/" + std::string(action) + " is not served")
                            .WithPayload(handlers::kit::CallError{"unsupported", "no such app action"}));
    }
    auto found = jobs->ResolveAction(ctx, plugin, action, as_admin);
    if (!found) return base::Fail(handlerError(found.error()));
    handlers::kit::ResolvedAction out;
    out.Plugin.ID = found->PluginID;
    out.Plugin.Name = found->PluginName;
    out.Plugin.State = std::string(runtime::kStateRunning);
    out.Action = found->Action;
    out.Writable = found->Applies.Writable;
    return out;
  }
  base::Result<handlers::kit::PageFileOf> PageFile(const base::Context&, const model::Share& link,
                                                   std::string_view ref) override {
    auto f = apps_->PageFile(link, ref);
    if (!f) return base::Fail(handlers::kit::kErrPageNotFound);
    handlers::kit::PageFileOf out;
    out.Ref.Ref = f->Record.Ref;
    out.Ref.Name = f->Record.Name;
    out.Ref.Size = f->Record.Size;
    out.Ref.Mime = f->Record.Mime;
    out.Name = f->Record.Name;
    out.Size = f->Record.Size;
    out.Mime = f->Record.Mime;
    out.ModTime = f->ModTime;
    out.Body = std::move(f->Body);
    return out;
  }

  std::optional<handlers::kit::Shortener> ShortenerApp(const base::Context&) override {
    auto app = apps_->Shortener();
    if (!app) return std::nullopt;
    const runtime::Installed& a = **app;
    handlers::kit::Shortener s;
    s.Name = a.Row.Name;
    if (a.Manifest.LinkShortener) s.Requires = a.Manifest.LinkShortener->Requires;
    s.RequiresDeclared = !s.Requires.empty() && a.Manifest.UserPermission(s.Requires) != nullptr;
    return s;
  }

  base::Result<handlers::kit::ShortenOutput> Shorten(const base::Context& ctx, const model::User& user,
                                                     std::string_view lang, std::string_view ip,
                                                     const handlers::kit::ShortenInput& in) override {
    auto out = apps_->Shorten(ctx, &user, lang, ip, in);
    if (!out) return base::Fail(handlerError(out.error()));
    return std::move(*out);
  }

 private:
  std::shared_ptr<runtime::Registry> apps_;
  bool multiTenant_ = false;
};

}  // namespace

std::shared_ptr<handlers::kit::AppRegistry> NewAppRegistry(std::shared_ptr<runtime::Registry> apps,
                                                           bool multi_tenant) {
  return std::make_shared<appRegistry>(std::move(apps), multi_tenant);
}

void WireAppRoutes(runtime::Registry& apps, const config::Config& cfg, http::Router router,
                   std::shared_ptr<db::Store> store, std::shared_ptr<shortlink::Snapshot> snapshot) {
  // The adapter lives as long as the callbacks that call it: the
  // registry's forwarder holds them until it closes.
  auto reg = std::make_shared<routeRegistry>(apps);
  hostsplit::RouteHosts hosts = hostsplit::NewRouteHosts(cfg, std::move(router), std::move(store));
  reg->SetRouteHosts(std::move(hosts));
  reg->SetRoutesChanged([reg, snapshot] {
    snapshot->Store(std::make_shared<const shortlink::Routes>(shortlink::NewRoutes(reg->RouteBases())));
  });
}

}  // namespace tavmo::server
