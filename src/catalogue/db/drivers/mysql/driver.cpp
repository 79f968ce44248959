#include "catalogue/db/drivers/mysql/driver.h"

#include <chrono>
#include <mutex>

#include "catalogue/db/drivers/mysql/mysql_migrations.h"
#include "catalogue/db/sqlstore/store.h"
#include "lib/sql/mysql.h"

namespace tavmo::db::mysql {
namespace {

constexpr std::pair<std::string_view, std::string_view> kForced[] = {
    {"parseTime", "true"},
    {"loc", "UTC"},
    {"time_zone", "%27%2B00%3A00%27"},
};

// Whether the parameter text sets a parameter of this name.
bool SetsParam(std::string_view params, std::string_view name) {
  size_t start = 0;
  while (start <= params.size()) {
    size_t amp = params.find('&', start);
    std::string_view item = params.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=') return true;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return false;
}

// Registered while the program initialises.
const bool kRegistered = (Register(), true);

}  // namespace

std::string NormalizeDSN(std::string_view dsn) {
  std::string out(dsn);
  std::string_view params;
  bool has_params = false;
  if (auto parsed = sql::mysql::ParseDSN(dsn); parsed && parsed->params_pos != std::string::npos) {
    params = dsn.substr(parsed->params_pos);
    has_params = true;
  } else if (!parsed) {
    // Not a DSN the client takes (Open refuses it): only the text after the
    // last "?" can be parameters.
    if (auto q = dsn.rfind('?'); q != std::string_view::npos) {
      params = dsn.substr(q + 1);
      has_params = true;
    }
  }
  const std::string own(params);
  for (const auto& [name, value] : kForced) {
    if (has_params && SetsParam(own, name)) continue;
    out += has_params ? '&' : '?';
    has_params = true;
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

const MigrationFS& Driver::MigrationsFS() const { return embedded::mysql_migrations(); }

base::Result<std::shared_ptr<db::Store>> Driver::NewStore(const sql::DB& db) const {
  return std::shared_ptr<db::Store>(sqlstore::newStore(db, sqlstore::Engine::kMySQL));
}

base::Result<sql::DB> Driver::Open(const base::Context& ctx, std::string_view dsn) const {
  if (dsn.empty()) return base::Fail("mysql: empty DSN");
  auto db = sql::Open("mysql", NormalizeDSN(dsn));
  if (!db) return base::Fail(base::Wrap(db.error(), "mysql: open"));
  db->SetMaxOpenConns(20);
  db->SetMaxIdleConns(4);
  db->SetConnMaxIdleTime(std::chrono::minutes(5));
  return *db;
}

void Register() {
  (void)kRegistered;
  static std::once_flag once;
  std::call_once(once, [] { db::Register("mysql", [] { return std::make_unique<Driver>(); }); });
}

}  // namespace tavmo::db::mysql
