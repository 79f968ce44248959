#include "server/jobqueue.h"

#include "backends/queue/drivers/postgres/postgres.h"
#include "backends/queue/drivers/redis/redis.h"
#include "backends/queue/drivers/sqlite/sqlite.h"
#include "backends/queue/registry.h"
#include "base/strings.h"

namespace tavmo::server {

std::shared_ptr<queue::Driver> OpenJobQueue(const base::Context& root, const config::Config& cfg, const db::Database& catalogue,
                                            std::string_view server_id, const base::Logger& log) {
  if (!cfg.Queue.Enabled) return nullptr;
  queue::sqlite::Register();
  queue::postgres::Register();
  queue::redis::Register();
  // The catalogue's own dialect: the queue then lives in the catalogue's
  // database, which every server sharing it reaches.
  const std::string own = cfg.DB.Driver == "mysql" || cfg.DB.Driver == "postgres" ? cfg.DB.Driver : "sqlite";
  std::string name = std::string(base::TrimSpace(cfg.Queue.Driver));
  if (name.empty()) name = own;
  auto driver = queue::Get(name);
  if (!driver) {
    log.Warn("queue: unknown driver, falling back to " + own, {{"requested", name}, {"err", driver.error()}});
    name = own;
    driver = queue::Get(name);
    if (!driver) return nullptr;
  }
  queue::Config params;
  params["server_id"] = std::string(server_id);
  if (name == "redis") {
    if (!cfg.Queue.DSN.empty()) params["url"] = cfg.Queue.DSN;
  } else if (name == "postgres" && !cfg.Queue.DSN.empty()) {
    params["dsn"] = cfg.Queue.DSN;
  } else {
    params["db"] = catalogue.Handle();
  }
  if (auto st = (*driver)->Init(root, params); !st) {
    log.Warn("queue: init failed; persistent queue disabled", {{"driver", name}, {"err", st.error()}});
    return nullptr;
  }
  queue::Recovered back = (*driver)->RecoverOrphans(root, base::minutes(5));
  if (!back.Err) {
    log.Warn("queue: recover orphans", {{"err", back.Err.error()}});
  } else if (back.Count > 0) {
    log.Info("queue: recovered orphan running ops", {{"count", back.Count}, {"driver", name}});
  }
  return std::shared_ptr<queue::Driver>(std::move(*driver));
}

std::unique_ptr<queue::Pool> NewGeneralPool(const config::Config& cfg, std::shared_ptr<queue::Driver> driver) {
  if (!driver) return nullptr;
  int workers = cfg.Queue.Workers < 1 ? 4 : static_cast<int>(cfg.Queue.Workers);
  return std::make_unique<queue::Pool>(std::move(driver), workers);
}

}  // namespace tavmo::server
