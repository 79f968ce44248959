// Test support: the private PostgreSQL cluster of the test run and scratch
// databases on it.
//
// The test command starts one cluster (scripts/postgres-private.sh) and
// names its folder in TAVMO_TEST_POSTGRES; the folder holds "dsn" (a libpq
// connection string without a database name) or "skip" (why there is no
// cluster). A ScratchDatabase is a database of its own for one test process
// or case, dropped when the object goes. Not for production code.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "lib/sql/sql.h"

namespace tavmo::sql::postgres::testing {

struct PrivateServer {
  std::string dsn;   // connection string without a database; empty when there is none
  std::string skip;  // why there is none
};

inline PrivateServer FindPrivateServer() {
  PrivateServer out;
  const char* dir = std::getenv("TAVMO_TEST_POSTGRES");
  if (dir == nullptr || *dir == '\0') {
    out.skip =
        "no private PostgreSQL cluster: run through ctest (fixture postgres) or start one with "
        "scripts/postgres-private.sh start DIR and set TAVMO_TEST_POSTGRES=DIR";
    return out;
  }
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  };
  out.dsn = read(std::string(dir) + "/dsn");
  if (out.dsn.empty()) {
    out.skip = read(std::string(dir) + "/skip");
    if (out.skip.empty()) out.skip = std::string("no private PostgreSQL cluster: ") + dir + "/dsn is missing";
    else out.skip = "no private PostgreSQL cluster: " + out.skip;
  }
  return out;
}

class ScratchDatabase {
 public:
  ScratchDatabase() = default;
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;
  ScratchDatabase(ScratchDatabase&& o) noexcept : admin_(std::move(o.admin_)), base_(o.base_), name_(o.name_) {
    o.admin_ = sql::DB();
  }
  ScratchDatabase& operator=(ScratchDatabase&& o) noexcept {
    std::swap(admin_, o.admin_);
    std::swap(base_, o.base_);
    std::swap(name_, o.name_);
    return *this;
  }
  ~ScratchDatabase() {
    if (admin_) {
      (void)admin_.Exec(base::Background(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      (void)admin_.Close();
    }
  }

  // Creates a database named prefix_<pid>_<n> on the cluster of base_dsn
  // from template0; options follow CREATE DATABASE's own ("LOCALE_PROVIDER
  // icu ICU_LOCALE 'und'", "ENCODING 'LATIN1' LOCALE 'C'"), UTF8 by default.
  static base::Result<ScratchDatabase> Create(const std::string& base_dsn, const std::string& prefix,
                                              std::string_view options = "ENCODING 'UTF8'") {
    static std::atomic<int> counter{0};
    ScratchDatabase out;
    out.base_ = base_dsn;
    out.name_ = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    out.admin_ = TRY(sql::Open("postgres", base_dsn + " dbname=postgres"));
    out.admin_.SetMaxOpenConns(1);
    base::Context ctx = base::Background();
    TRY(out.admin_.Exec(ctx, "DROP DATABASE IF EXISTS " + out.name_ + " WITH (FORCE)"));
    TRY(out.admin_.Exec(ctx, "CREATE DATABASE " + out.name_ + " TEMPLATE template0 " + std::string(options)));
    return out;
  }

  const std::string& Name() const { return name_; }
  // The connection string of this database.
  std::string DSN() const { return base_ + " dbname=" + name_; }

 private:
  sql::DB admin_;
  std::string base_;
  std::string name_;
};

}  // namespace tavmo::sql::postgres::testing
