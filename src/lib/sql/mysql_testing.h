// Test support: the private MariaDB server of the test run and scratch
// databases on it.
//
// The test command starts one server (scripts/mariadb-private.sh) and names
// its folder in TAVMO_TEST_MARIADB; the folder holds "dsn" (the server's
// "user:password@tcp(127.0.0.1:port)/") or "skip" (why there is no server).
// A ScratchDatabase is a database of its own for one test process or case,
// dropped when the object goes. Not for production code.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "lib/sql/sql.h"

namespace tavmo::sql::mysql::testing {

struct PrivateServer {
  std::string dsn;   // base DSN without database; empty when there is none
  std::string skip;  // why there is none
};

inline PrivateServer FindPrivateServer() {
  PrivateServer out;
  const char* dir = std::getenv("TAVMO_TEST_MARIADB");
  if (dir == nullptr || *dir == '\0') {
    out.skip =
        "no private MariaDB server: run through ctest (fixture mariadb) or start one with "
        "scripts/mariadb-private.sh start DIR and set TAVMO_TEST_MARIADB=DIR";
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
    if (out.skip.empty()) out.skip = std::string("no private MariaDB server: ") + dir + "/dsn is missing";
    else out.skip = "no private MariaDB server: " + out.skip;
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
      (void)admin_.Exec(base::Background(), "DROP DATABASE IF EXISTS `" + name_ + "`");
      (void)admin_.Close();
    }
  }

  // Creates a database named prefix_<pid>_<n> on the server of base_dsn.
  static base::Result<ScratchDatabase> Create(const std::string& base_dsn, const std::string& prefix) {
    static std::atomic<int> counter{0};
    ScratchDatabase out;
    out.base_ = base_dsn;
    out.name_ = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    out.admin_ = TRY(sql::Open("mysql", base_dsn));
    base::Context ctx = base::Background();
    TRY(out.admin_.Exec(ctx, "DROP DATABASE IF EXISTS `" + out.name_ + "`"));
    TRY(out.admin_.Exec(ctx, "CREATE DATABASE `" + out.name_ + "` CHARACTER SET utf8mb4"));
    return out;
  }

  const std::string& Name() const { return name_; }
  // The DSN of this database, with params ("parseTime=true&...") if any.
  std::string DSN(std::string_view params = {}) const {
    std::string d = base_ + name_;
    if (!params.empty()) d += "?" + std::string(params);
    return d;
  }

 private:
  sql::DB admin_;
  std::string base_;
  std::string name_;
};

}  // namespace tavmo::sql::mysql::testing
