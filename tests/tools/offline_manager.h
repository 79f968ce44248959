// The storage plug-in manager of a stopped server's data folder, as the
// server builds it (plugtool, reqtool), over the folder's catalogue or
// the one given.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "backends/storageplugin/manager.h"
#include "catalogue/db/store.h"
#include "content/appmanifest/ranges.h"
#include "content/appstore/buildgate.h"
#include "edge/config/config.h"
#include "kit/version/version.h"
#include "offline_catalogue.h"
#include "server/app_store.h"
#include "server/plugin_updates.h"

namespace tavmo::testtools {

inline base::Result<std::shared_ptr<storageplugin::Manager>> openManager(const base::Context& ctx,
                                                                         const std::filesystem::path& data,
                                                                         std::shared_ptr<db::Store> store = nullptr) {
  if (!store) store = TRY(OpenOfflineCatalogue(ctx, data));
  storageplugin::Options o;
  o.Store = store;
  o.Storages = store;
  o.Settings = store;
  o.Dir = (data / "plugins").string();
  const char* conf = std::getenv("TAVMO_PLUGIN_CONFORMANCE");
  o.Conformance = conf != nullptr ? conf : "enforce";
  o.TrustedKeys = TrustedKeysFromEnv();
  if (const char* key = std::getenv("TAVMO_SECRET_KEY")) o.SecretKey = key;
  const char* loop = std::getenv("TAVMO_PLUGIN_LOOPBACK_SOURCES");
  o.LoopbackSources = loop != nullptr && (std::string_view(loop) == "1" || std::string_view(loop) == "true");
  auto cfg = config::Load("");
  if (cfg) o.CodeHostWeb = cfg->AppGitHubWebBase;
  auto m = TRY(storageplugin::Manager::New(std::move(o)));
  // The build gate of the server's start: the app store client the
  // environment configures (none while apps are off) over this catalogue.
  // A configuration that does not load leaves the client off, so that
  // store-signed builds are refused.
  std::shared_ptr<appstore::Service> stores;
  if (cfg) {
    auto box = secretbox::Box::New(cfg->SecretKey);
    stores = server::NewAppStore(*cfg, store, box ? *box : secretbox::Box());
  } else {
    std::fprintf(stderr, "the app store client is off: %s\n", cfg.error().message().c_str());
  }
  m->SetBuildGate(appstore::StorageBuildGate(appstore::CatalogueState(store), stores));
  // Ranges judged as the server judges them, against this build's
  // version; nothing is announced.
  appmanifest::SetHostVersion(version::String());
  m->SetUpdateHooks({server::JudgePluginRange, {}});
  return m;
}

}  // namespace tavmo::testtools
