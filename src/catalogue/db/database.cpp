#include "catalogue/db/database.h"

#include "catalogue/db/migrate.h"

#include "catalogue/db/driver.h"
#include "lib/sql/sql.h"

namespace tavmo::db {

void SetStatementTimeout(base::Duration timeout) { sql::SetDefaultStatementTimeout(timeout); }

base::Context WithJobStatements(const base::Context& ctx) {
  return sql::WithStatementTimeout(ctx, sql::kLongStatementTimeout);
}

struct Database::state {
  std::unique_ptr<Driver> driver;
  sql::DB handle;
};

namespace {

base::Error notOpen() { return base::Error("db: catalogue database not open"); }

}  // namespace

base::Result<Database> Database::Open(const base::Context& ctx, std::string_view driver, std::string_view dsn) {
  auto s = std::make_shared<state>();
  s->driver = TRY(Get(driver));
  s->handle = TRY(s->driver->Open(ctx, dsn));
  Database d;
  d.state_ = std::move(s);
  return d;
}

std::string Database::DriverName() const { return state_ ? state_->driver->Name() : std::string(); }

base::Status Database::Migrate(const base::Context& ctx, const base::Logger& log) const {
  if (!state_) return base::Fail(notOpen());
  return db::Migrate(ctx, *state_->driver, state_->handle, log);
}

base::Status Database::MigrateDown(const base::Context& ctx, const base::Logger& log) const {
  if (!state_) return base::Fail(notOpen());
  return db::MigrateDown(ctx, *state_->driver, state_->handle, log);
}

base::Result<std::vector<MigrationState>> Database::MigrationStates(const base::Context& ctx) const {
  if (!state_) return base::Fail(notOpen());
  auto runner = TRY(MigrationRunner::New(&state_->driver->MigrationsFS(), state_->driver->Dialect()));
  return runner.Status(ctx, state_->handle, ".");
}

base::Result<std::shared_ptr<Store>> Database::NewStore() const {
  if (!state_) return base::Fail(notOpen());
  return state_->driver->NewStore(state_->handle);
}

std::any Database::Handle() const {
  if (!state_) return {};
  return state_->handle;
}

const sql::DB& Database::SQL() const {
  static const sql::DB none;
  return state_ ? state_->handle : none;
}

base::Status Database::Close() const {
  if (!state_) return base::Ok();
  return state_->handle.Close();
}

}  // namespace tavmo::db
