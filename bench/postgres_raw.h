// The raw side of the PostgreSQL benchmarks: one libpq connection running
// statements each prepared once, and the readers of its text results
// (numbers, timestamptz in the session's UTC ISO form) a caller filling a
// record would write.
#pragma once

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "lib/sql/postgres.h"

namespace tavmo::bench {

[[noreturn]] inline void PgDie(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline int64_t PgNum(const PGresult* r, int row, int col) {
  int64_t v = 0;
  const char* s = PQgetvalue(r, row, col);
  std::from_chars(s, s + PQgetlength(r, row, col), v);
  return v;
}

// A timestamptz ("2006-01-02 15:04:05[.999999]+00"), or nothing for NULL.
inline std::optional<base::Time> PgTime(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  const char* s = PQgetvalue(r, row, col);
  auto field = [&](int at, int n) {
    int v = 0;
    std::from_chars(s + at, s + at + n, v);
    return v;
  };
  using namespace std::chrono;
  auto day = sys_days(year(field(0, 4)) / field(5, 2) / field(8, 2));
  auto t = day + hours(field(11, 2)) + minutes(field(14, 2)) + seconds(field(17, 2));
  int micros = 0;
  if (s[19] == '.') {
    int n = 0;
    while (s[20 + n] >= '0' && s[20 + n] <= '9') ++n;
    micros = field(20, n);
    for (int i = n; i < 6; ++i) micros *= 10;
  }
  return base::Time(t + microseconds(micros));
}

class PgRaw {
 public:
  explicit PgRaw(const std::string& dsn) {
    c_ = PQconnectdb(dsn.c_str());
    if (PQstatus(c_) != CONNECTION_OK) PgDie(std::string("raw connect: ") + PQerrorMessage(c_));
    Exec("SET TimeZone = 'UTC'");
  }
  ~PgRaw() { PQfinish(c_); }
  PgRaw(const PgRaw&) = delete;
  PgRaw& operator=(const PgRaw&) = delete;

  // Prepares a statement written with "?" marks under a name.
  void Prepare(const std::string& name, const std::string& stmt) {
    PGresult* r = PQprepare(c_, name.c_str(), sql::postgres::NumberMarks(stmt).c_str(), 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) PgDie("raw prepare " + name + ": " + PQerrorMessage(c_));
    PQclear(r);
  }
  // Runs a prepared statement (an absent argument is NULL); the caller
  // clears the result.
  PGresult* Run(const std::string& name, const std::vector<std::optional<std::string>>& args) {
    std::vector<const char*> v;
    v.reserve(args.size());
    for (const auto& a : args) v.push_back(a ? a->c_str() : nullptr);
    PGresult* r = PQexecPrepared(c_, name.c_str(), static_cast<int>(v.size()), v.data(), nullptr, nullptr, 0);
    auto st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) PgDie("raw " + name + ": " + PQerrorMessage(c_));
    return r;
  }
  void Exec(const std::string& q) {
    PGresult* r = PQexec(c_, q.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) PgDie("raw " + q + ": " + PQerrorMessage(c_));
    PQclear(r);
  }

 private:
  PGconn* c_ = nullptr;
};

}  // namespace tavmo::bench
