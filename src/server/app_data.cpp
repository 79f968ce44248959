#include "server/app_data.h"

#include <filesystem>
#include <string>

#include "base/strings.h"

namespace tavmo::server {

namespace {

constexpr int64_t kAppDataMiB = int64_t{1} << 20;

}  // namespace

base::Result<std::shared_ptr<appdata::Store>> OpenAppData(const base::Context& root, const config::Config& cfg,
                                                          const base::Logger& log) {
  const int64_t maxBytes = cfg.AppDataMaxMB > 0 ? cfg.AppDataMaxMB * kAppDataMiB : 0;
  const std::string dsn(base::TrimSpace(cfg.AppDataDSN));
  if (!dsn.empty()) {
    const std::string catalogue = cfg.DB.Driver == "postgres" ? cfg.DB.DSN : "";
    return std::shared_ptr<appdata::Store>(TRY(appdata::OpenPostgres(root, dsn, catalogue, maxBytes)));
  }
  if (cfg.DB.Driver == "postgres" || cfg.DB.Driver == "mysql") {
    log.Warn(
        "app-data: apps keep their data in files on this node (TAVMO_APP_DATA_DSN is not set); behind several "
        "replicas each keeps its own - give apps a PostgreSQL database of their own");
  }
  const std::string dir = (std::filesystem::path(cfg.DataDir) / "app-plugins" / "data").string();
  return std::shared_ptr<appdata::Store>(TRY(appdata::OpenSQLite(dir, maxBytes)));
}

}  // namespace tavmo::server
