#include "server/app_routes.h"

#include <utility>
#include <vector>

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

}  // namespace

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
