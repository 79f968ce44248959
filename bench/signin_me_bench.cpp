// The signed-in account read against the health route, side by side in one
// run of the real executable: the first administrator signs in, and an
// ordinary account (with a permission override) and an API token of the
// administrator are added to the server's database, as another process
// would; then wrk (at most 4 threads) asks GET /api/auth/me through the
// whole chain (global middleware, sign-in, verb guard, tenant scope,
// audit, handler and catalogue) and GET /healthz, each at 1, 8 and 64
// connections, with the administrator's cookie, with four administrator
// sessions (one per wrk thread, so concurrent sign-in reads look up
// different keys), with the ordinary account's cookie and with the API
// token, for a few rounds. Prints requests per second, each round's
// ratios and the median ratios (goals at 64 connections: /me with the
// cookie and with the token at least 0.70 of /healthz on SQLite, 0.60 on
// PostgreSQL, where the server keeps checked sign-ins until the catalogue
// tells of a change; the token request at least 0.90 of the session
// request).
//
// With TAVMO_BIN_REF naming a second executable (another build), each
// round takes every figure of both, one right after the other, each with
// its own server and data folder, and the medians of tavmo/reference are
// printed per figure too: the only comparison of two builds that holds on
// a loaded machine.
//
// The executable is TAVMO_BIN, else build/src/cmd/tavmo/tavmo;
// TAVMO_BENCH_ROUNDS sets the rounds (default 3). With TAVMO_TEST_POSTGRES
// naming a folder made by
//   scripts/postgres-private.sh start DIR
// the catalogue is a scratch database of that cluster (made and dropped
// here, one per executable) rather than the data folder's SQLite file.
// Needs wrk.
//
// bench-deps: tavmo_base tavmo_db tavmo_db_drivers_sqlite tavmo_db_drivers_postgres tavmo_lib_sql tavmo_auth_drivers_local tavmo_auth_drivers_apitoken

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bench_net.h"
#include "../tests/support/tavmo_proc.h"
#include "result_line.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "signin/auth/drivers/local/local.h"
#include "base/context.h"
#include "catalogue/db/store.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "lib/sql/postgres_testing.h"

namespace {

// Requests per second of path; header is one header line, or "@file" for
// a wrk script; clients is the number of connections (at most 4 threads).
double meWrk(int port, const std::string& path, const std::string& header, int clients = 8) {
  std::string h = header.empty()           ? ""
                  : header.starts_with("@") ? " -s '" + header.substr(1) + "'"
                                            : " -H '" + header + "'";
  std::string conns = " -t" + std::to_string(std::min(clients, 4)) + " -c" + std::to_string(clients);
  std::string out = benchnet::Run("wrk" + conns + " -d3s" + h + " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
  std::fprintf(stderr, "wrk said: %s\n", out.c_str());
  return 0;
}

// What the bench adds to the server's database (the PostgreSQL one when
// dsn is not empty), as another process would: an ordinary account with one
// permission override and its session, and an API token of the first
// administrator. Empty texts on failure.
struct meAdded {
  std::string member_session;
  std::string admin_token;
};
meAdded meAdd(const std::filesystem::path& data, const std::string& dsn) {
  using namespace tavmo;
  base::Context ctx = base::Background();
  db::sqlite::Driver sqlite;
  db::postgres::Driver postgres;
  const db::Driver& driver = dsn.empty() ? static_cast<const db::Driver&>(sqlite) : postgres;
  auto handle = driver.Open(ctx, dsn.empty() ? (data / "instance.sqlite").string() : dsn);
  if (!handle) return {};
  auto made = driver.NewStore(*handle);
  if (!made) return {};
  auto store = *made;
  meAdded out;
  auto admin = store->GetUserByEmail(ctx, "bench@example.test");
  auto user = store->CreateUser(ctx, "member@example.test", "", "user", "en", "UTC");
  if (!admin || !user) return {};
  if (!store->SetUserPermissionOverrides(ctx, user->ID, {{"files.purge", "deny"}}, std::nullopt)) return {};
  auto session = auth::local::IssueSession(ctx, *store, user->ID);
  if (!session) return {};
  model::APIToken t;
  t.UserID = admin->ID;
  t.Label = "bench";
  t.TokenHash = auth::apitoken::HashToken("bench-token-0123456789abcdef");
  t.Scopes = "read,write";
  if (!store->CreateAPIToken(ctx, t)) return {};
  out.member_session = *session;
  out.admin_token = "bench-token-0123456789abcdef";
  (void)store->Close();
  return out;
}

// A wrk script giving each of its threads one of the session tokens.
std::string meSessionsScript(const std::filesystem::path& dir, const std::vector<std::string>& tokens) {
  std::string lua = "local tokens = {";
  for (const auto& t : tokens) lua += "\"" + t + "\", ";
  lua += "}\nlocal n = 0\n"
         "function setup(thread)\n  n = n + 1\n  thread:set(\"cookie\", \"tavmo_session=\" .. tokens[(n - 1) % #tokens + 1])\nend\n"
         "function request()\n  return wrk.format(\"GET\", nil, {[\"Cookie\"] = cookie})\nend\n";
  std::filesystem::path file = dir / "sessions.lua";
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "w"), std::fclose);
  if (!f || std::fwrite(lua.data(), 1, lua.size(), f.get()) != lua.size()) return "";
  return "@" + file.string();
}

double meMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One executable under test: its server, and the request headers of each
// kind of caller.
struct meSide {
  std::unique_ptr<tavmo::testproc::Process> proc;
  std::string admin, several, member, token;
};

// Starts exe and signs in; an error text, or empty.
std::string meStart(meSide& side, const std::string& exe, const std::vector<std::string>& env,
                    const std::string& dsn) {
  // A port of its own: the log, at "error", names none.
  std::vector<std::string> with_port = env;
  with_port.push_back("TAVMO_LISTEN=127.0.0.1:" + std::to_string(tavmo::testproc::FreePort()));
  side.proc = std::make_unique<tavmo::testproc::Process>(
      exe, tavmo::testproc::Options{with_port, {"serve"}, "signin-bench", std::nullopt});
  auto& t = *side.proc;
  if (!t.WaitReady()) return "the server did not start: " + t.Log();
  // Five sign-ins: five sessions of the administrator.
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; i++) {
    auto login = tavmo::testproc::Send(t.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                                       R"({"email":"bench@example.test","password":"bench password 123"})");
    auto at = login.body.find("\"token\":\"");
    if (login.status != 200 || at == std::string::npos)
      return "sign-in failed (" + std::to_string(login.status) + "): " + login.body;
    tokens.push_back(login.body.substr(at + 9, 64));
  }
  side.admin = "Cookie: tavmo_session=" + tokens.front();
  side.several = meSessionsScript(t.dir(), std::vector<std::string>(tokens.begin() + 1, tokens.end()));
  meAdded added = meAdd(t.data(), dsn);
  if (added.member_session.empty() || side.several.empty())
    return "could not add the ordinary account and the token or write the wrk script";
  side.member = "Cookie: tavmo_session=" + added.member_session;
  side.token = "X-Tavmo-Token: " + added.admin_token;
  for (const auto* h : {&side.admin, &side.member, &side.token}) {
    auto me = tavmo::testproc::Send(t.port(), "GET", "/api/auth/me", *h + "\r\n");
    if (me.status != 200) return "GET /api/auth/me answered " + std::to_string(me.status) + " for " + *h;
  }
  return "";
}

// The figures of one round, in this order.
struct meFigure {
  const char* name;
  const char* path;
  std::string meSide::*header;  // nullptr: none
  int clients;
};
const meFigure kFigures[] = {
    {"me@1", "/api/auth/me", &meSide::admin, 1},
    {"healthz@1", "/healthz", nullptr, 1},
    {"me@8", "/api/auth/me", &meSide::admin, 8},
    {"healthz@8", "/healthz", nullptr, 8},
    {"me@64", "/api/auth/me", &meSide::admin, 64},
    {"healthz@64", "/healthz", nullptr, 64},
    {"me 4 sessions@8", "/api/auth/me", &meSide::several, 8},
    {"me ordinary@8", "/api/auth/me", &meSide::member, 8},
    {"me token@8", "/api/auth/me", &meSide::token, 8},
    {"me token@64", "/api/auth/me", &meSide::token, 64},
};
constexpr size_t kFigureCount = sizeof kFigures / sizeof kFigures[0];
// The ratios printed: numerator and denominator figures.
struct meRatio {
  const char* name;
  size_t num, den;
};
const meRatio kRatios[] = {
    {"me/healthz @1", 0, 1},          {"me/healthz @8", 2, 3},     {"me/healthz @64", 4, 5},
    {"4 sessions/healthz @8", 6, 3}, {"ordinary/healthz @8", 7, 3}, {"token/session @8", 8, 2},
    {"token/healthz @64", 9, 5},
};

}  // namespace

int main() {
  if (benchnet::Run("command -v wrk").empty()) {
    std::printf("wrk not available: skipped\n");
    return 0;
  }
  const char* bin = std::getenv("TAVMO_BIN");
  std::vector<std::string> exes = {bin != nullptr ? bin : "build/src/cmd/tavmo/tavmo"};
  if (const char* ref = std::getenv("TAVMO_BIN_REF"); ref != nullptr && *ref != '\0') exes.push_back(ref);
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));

  std::vector<std::string> env = {"TAVMO_ADMIN_EMAIL=bench@example.test", "TAVMO_ADMIN_PASSWORD=bench password 123",
                                  "TAVMO_LOG_LEVEL=error"};
  // With PostgreSQL each executable has a scratch database of its own.
  std::vector<tavmo::sql::postgres::testing::ScratchDatabase> scratch;
  std::vector<std::string> dsns(exes.size());
  if (std::getenv("TAVMO_TEST_POSTGRES") != nullptr) {
    auto server = tavmo::sql::postgres::testing::FindPrivateServer();
    if (server.dsn.empty()) {
      std::printf("no PostgreSQL cluster: %s\n", server.skip.c_str());
      return 1;
    }
    for (size_t i = 0; i < exes.size(); ++i) {
      auto made = tavmo::sql::postgres::testing::ScratchDatabase::Create(server.dsn, "bench_signin");
      if (!made) {
        std::printf("scratch database: %s\n", made.error().message().c_str());
        return 1;
      }
      scratch.push_back(std::move(*made));
      dsns[i] = scratch.back().DSN();
    }
  }
  std::printf("catalogue: %s\n", scratch.empty() ? "SQLite" : "PostgreSQL");
  std::vector<meSide> sides(exes.size());
  for (size_t i = 0; i < exes.size(); ++i) {
    std::printf("%s: %s\n", i == 0 ? "tavmo" : "reference", exes[i].c_str());
    std::vector<std::string> side_env = env;
    if (!dsns[i].empty()) {
      side_env.push_back("TAVMO_DB_DRIVER=postgres");
      side_env.push_back("TAVMO_DB_DSN=" + dsns[i]);
    }
    if (std::string err = meStart(sides[i], exes[i], side_env, dsns[i]); !err.empty()) {
      std::printf("%s\n", err.c_str());
      return 1;
    }
  }

  // rps[side][figure][round]
  std::vector<std::vector<std::vector<double>>> rps(sides.size(), std::vector<std::vector<double>>(kFigureCount));
  for (int round = 0; round < rounds; round++) {
    for (size_t f = 0; f < kFigureCount; ++f) {
      const meFigure& fig = kFigures[f];
      for (size_t i = 0; i < sides.size(); ++i) {
        std::string header = fig.header != nullptr ? sides[i].*fig.header : std::string();
        rps[i][f].push_back(meWrk(sides[i].proc->port(), fig.path, header, fig.clients));
      }
    }
    for (size_t i = 0; i < sides.size(); ++i) {
      std::printf("round %d %s:", round + 1, i == 0 ? "tavmo" : "reference");
      for (size_t f = 0; f < kFigureCount; ++f) std::printf(" %s %.0f", kFigures[f].name, rps[i][f].back());
      std::printf(" (req/s)\n");
    }
  }
  for (size_t i = 0; i < sides.size(); ++i) {
    std::printf("median ratios, %s:", i == 0 ? "tavmo" : "reference");
    for (const meRatio& r : kRatios) {
      std::vector<double> v;
      for (int k = 0; k < rounds; ++k) v.push_back(rps[i][r.den][k] > 0 ? rps[i][r.num][k] / rps[i][r.den][k] : 0);
      std::printf(" %s %.2f;", r.name, meMedian(v));
    }
    std::printf(" (goals: me/healthz and token/healthz @64 >= %s, token/session >= 0.90)\n",
                scratch.empty() ? "0.70 on SQLite" : "0.60 on PostgreSQL");
    if (i != 0) continue;
    // The goals' figures for bench/run-all's table.
    const bool pg = !scratch.empty();
    const double goal = pg ? 0.60 : 0.70;
    for (const meRatio& r : kRatios) {
      std::string name = r.name;
      if (name != "me/healthz @64" && name != "token/healthz @64") continue;
      std::vector<double> v;
      for (int k = 0; k < rounds; ++k) v.push_back(rps[i][r.den][k] > 0 ? rps[i][r.num][k] / rps[i][r.den][k] : 0);
      std::string measure = std::string("GET /api/auth/me with ") + (name[0] == 't' ? "an API token" : "a session") +
                            ", 64 connections, " + (pg ? "PostgreSQL" : "SQLite") + " (rate / /healthz)";
      tavmo::bench::ResultLine(measure.c_str(), meMedian(v), pg ? ">= 0.6" : ">= 0.7", goal, false);
    }
  }
  if (sides.size() == 2) {
    std::printf("median tavmo/reference per figure (same round):");
    for (size_t f = 0; f < kFigureCount; ++f) {
      std::vector<double> v;
      for (int k = 0; k < rounds; ++k) v.push_back(rps[1][f][k] > 0 ? rps[0][f][k] / rps[1][f][k] : 0);
      std::printf(" %s %.2f;", kFigures[f].name, meMedian(v));
    }
    std::printf("\n");
  }
  return 0;
}
