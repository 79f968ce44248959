// App setup, app store state and plug-in requests, answered by the shared
// components.
#include "catalogue/db/app_setup.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_codecs.h"

namespace tavmo::db::sqlstore {
namespace {

// SQLite and MySQL both take "?" marks and the catalogue time text.
AppSetupSQL appSetupSQL(const Store& s) {
  return AppSetupSQL{s.db(), {}, [&s](std::string_view stmt) { return s.Upsert(stmt); }};
}
AppStoreSQL appStoreSQL(const Store& s) { return AppStoreSQL{s.db(), {}, CatalogueTime}; }
PluginRequestSQL pluginRequestSQL(const Store& s) { return PluginRequestSQL{s.db(), {}, CatalogueTime}; }

}  // namespace

base::Result<KeptCounts> Store::AppPluginKept(const base::Context& ctx, int64_t plugin_id) {
  return appSetupSQL(*this).AppPluginKept(ctx, plugin_id);
}
base::Result<model::PluginRequest> Store::CreatePluginRequest(const base::Context& ctx, const model::PluginRequest& request) {
  return pluginRequestSQL(*this).CreatePluginRequest(ctx, &request);
}
base::Result<void> Store::DeleteAppSetup(const base::Context& ctx, std::string_view app) {
  return appSetupSQL(*this).DeleteAppSetup(ctx, app);
}
base::Result<bool> Store::DeleteAppStoreState(const base::Context& ctx, std::string_view key) {
  return appStoreSQL(*this).DeleteAppStoreState(ctx, key);
}
base::Result<void> Store::EraseAppPluginKept(const base::Context& ctx, int64_t plugin_id) {
  return appSetupSQL(*this).EraseAppPluginKept(ctx, plugin_id);
}
base::Result<std::optional<std::string>> Store::GetAppSetup(const base::Context& ctx, std::string_view app) {
  return appSetupSQL(*this).GetAppSetup(ctx, app);
}
base::Result<std::optional<std::string>> Store::GetAppStoreState(const base::Context& ctx, std::string_view key) {
  return appStoreSQL(*this).GetAppStoreState(ctx, key);
}
base::Result<model::PluginRequest> Store::GetPluginRequest(const base::Context& ctx, int64_t id) {
  return pluginRequestSQL(*this).GetPluginRequest(ctx, id);
}
base::Result<StringMap> Store::ListAppSetups(const base::Context& ctx) {
  return appSetupSQL(*this).ListAppSetups(ctx);
}
base::Result<StringMap> Store::ListAppStoreState(const base::Context& ctx, std::string_view prefix) {
  return appStoreSQL(*this).ListAppStoreState(ctx, prefix);
}
base::Result<std::vector<model::PluginRequest>> Store::ListPluginRequests(const base::Context& ctx, std::string_view status, int64_t limit) {
  return pluginRequestSQL(*this).ListPluginRequests(ctx, status, limit);
}
base::Result<model::PluginRequest> Store::PendingPluginRequestBySource(const base::Context& ctx, std::string_view source_key) {
  return pluginRequestSQL(*this).PendingPluginRequestBySource(ctx, source_key);
}
base::Result<void> Store::PutAppSetup(const base::Context& ctx, std::string_view app, std::string_view record) {
  return appSetupSQL(*this).PutAppSetup(ctx, app, record);
}
base::Result<void> Store::PutAppStoreState(const base::Context& ctx, std::string_view key, std::string_view value) {
  return appStoreSQL(*this).PutAppStoreState(ctx, key, value);
}
base::Result<bool> Store::UpdatePluginRequest(const base::Context& ctx, const model::PluginRequest& request, bool only_pending) {
  return pluginRequestSQL(*this).UpdatePluginRequest(ctx, &request, only_pending);
}

}  // namespace tavmo::db::sqlstore
