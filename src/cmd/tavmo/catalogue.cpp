#include "cmd/tavmo/catalogue.h"

#include "base/context.h"
#include "catalogue/db/drivers/mysql/driver.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/store.h"

namespace tavmo::cmd {

base::Result<std::unique_ptr<directCatalogue>> directCatalogue::Open(const config::Config& cfg, bool bare) {
  db::sqlite::Register();
  db::mysql::Register();
  db::postgres::Register();
  if (!bare) TRY(config::EnsureDataDir(cfg));
  std::unique_ptr<directCatalogue> c(new directCatalogue());
  c->db_ = TRY(db::Database::Open(base::Background(), cfg.DB.Driver, cfg.DB.DSN));
  if (bare) return c;
  TRY(c->db_.Migrate(base::Background()));
  c->store_ = TRY(c->db_.NewStore());
  return c;
}

directCatalogue::~directCatalogue() {
  if (store_) (void)store_->Close();
  (void)db_.Close();
}

}  // namespace tavmo::cmd
