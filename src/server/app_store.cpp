#include "server/app_store.h"
#include "catalogue/db/store.h"

#include <string>
#include <utility>

#include "kit/version/version.h"

namespace tavmo::server {

std::shared_ptr<appstore::Service> NewAppStore(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                               const secretbox::Box& box) {
  // The store client belongs to the app plug-ins: switched off with them.
  if (cfg.AppPluginsDisabled) return nullptr;
  appstore::Options o;
  o.Store = appstore::CatalogueState(std::move(store));
  o.Client = appstore::NewClient(cfg.PluginLoopbackSources, "tavmo/" + std::string(version::Version()));
  o.Box = box;
  o.Loopback = cfg.PluginLoopbackSources;
  o.ConfigStores = cfg.AppStoreURLs;
  o.ConfigStoresSet = cfg.AppStoreURLsSet;
  o.ConfigKeys = cfg.AppStoreKeys;
  return appstore::New(std::move(o));
}

}  // namespace tavmo::server
