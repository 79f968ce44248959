#include "cmd/tavmo/settings.h"

#include "base/defer.h"
#include "cmd/tavmo/serve.h"
#include "edge/config/config.h"
#include "catalogue/db/database.h"
#include "catalogue/db/drivers/mysql/driver.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "signin/loginguard/loginguard.h"
#include "kit/secretbox/secretbox.h"
#include "server/seed.h"

namespace tavmo::cmd {

base::Status runSettingsReseed(const std::string& config_path, const std::vector<std::string>& keys, bool all,
                               bool external, std::ostream& out) {
  auto cfg = TRY(loadConfig(config_path));
  setupLogger(cfg);
  if (auto st = config::EnsureDataDir(cfg); !st) return st;
  db::sqlite::Register();
  db::mysql::Register();
  db::postgres::Register();
  base::Context ctx = base::Background();
  db::Database catalogue = TRY(db::Database::Open(ctx, cfg.DB.Driver, cfg.DB.DSN));
  base::Defer close{[&] { (void)catalogue.Close(); }};
  if (auto st = catalogue.Migrate(ctx); !st) return st;
  auto store = TRY(catalogue.NewStore());
  base::Defer closeStore{[s = store.get()] { (void)s->Close(); }};
  auto box = TRY(secretbox::Box::New(cfg.SecretKey));

  server::ReseedResult res =
      server::ReseedFromConfig(ctx, *store, keys, all, external, cfg, box, loginguard::ReseedTrustedProxies);
  for (const auto& k : res.Keys) out << "reseeded " << k << "\n";
  if (!res.Err) return res.Err;
  if (res.Keys.empty()) {
    out << "nothing to reseed: the environment sets none of these\n";
  } else {
    out << "Restart tavmo for the settings read at start to apply.\n";
  }
  return base::Ok();
}

}  // namespace tavmo::cmd
