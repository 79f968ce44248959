// The signed-in account read against the health route, side by side in one
// run of the real executable: the first administrator signs in, and an
// ordinary account (with a permission override) is added to the server's
// database and given a session, as another process would; then wrk
// (4 threads, 8 connections) asks GET /api/auth/me with the
// administrator's cookie, with four administrator sessions (one per wrk
// thread, so concurrent sign-in reads look up different keys) and with the
// ordinary account's cookie, through
// the whole chain (global middleware, sign-in, verb guard, tenant scope,
// audit, handler and catalogue), and GET /healthz, alternating for a few
// rounds; each round also times the administrator's /me and /healthz with
// one client (1 thread, 1 connection), where no two requests meet in the
// sign-in read. Prints requests per second of each, each round's ratios
// and the median ratios (goal: at least 0.50). The executable is TAVMO_BIN, else
// build/src/cmd/tavmo/tavmo; TAVMO_BENCH_ROUNDS sets the rounds (default 3).
// With TAVMO_TEST_POSTGRES naming a folder made by
//   scripts/postgres-private.sh start DIR
// the catalogue is a scratch database of that cluster (made and dropped
// here) rather than the data folder's SQLite file.
// Needs wrk.
//
// bench-deps: tavmo_base tavmo_db tavmo_db_drivers_sqlite tavmo_db_drivers_postgres tavmo_lib_sql tavmo_auth_drivers_local

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../tests/support/tavmo_proc.h"
#include "signin/auth/drivers/local/local.h"
#include "base/context.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "lib/sql/postgres_testing.h"

namespace {

std::string meRun(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// Requests per second of path; header is one header line, or "@file" for
// a wrk script; clients is the number of connections (at most 4 threads).
double meWrk(int port, const std::string& path, const std::string& header, int clients = 8) {
  std::string h = header.empty()           ? ""
                  : header.starts_with("@") ? " -s '" + header.substr(1) + "'"
                                            : " -H '" + header + "'";
  std::string conns = " -t" + std::to_string(std::min(clients, 4)) + " -c" + std::to_string(clients);
  std::string out = meRun("wrk" + conns + " -d3s" + h + " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
  std::fprintf(stderr, "wrk said: %s\n", out.c_str());
  return 0;
}

// An ordinary account with one permission override, written straight into
// the server's database (the PostgreSQL one when dsn is not empty); its
// session token, or empty on failure.
std::string meOrdinarySession(const std::filesystem::path& data, const std::string& dsn) {
  using namespace tavmo;
  base::Context ctx = base::Background();
  db::sqlite::Driver sqlite;
  db::postgres::Driver postgres;
  const db::Driver& driver = dsn.empty() ? static_cast<const db::Driver&>(sqlite) : postgres;
  auto handle = driver.Open(ctx, dsn.empty() ? (data / "instance.sqlite").string() : dsn);
  if (!handle) return "";
  auto made = driver.NewStore(*handle);
  if (!made) return "";
  auto store = *made;
  auto user = store->CreateUser(ctx, "member@example.test", "", "user", "en", "UTC");
  if (!user) return "";
  if (!store->SetUserPermissionOverrides(ctx, user->ID, {{"files.purge", "deny"}}, std::nullopt)) return "";
  auto session = auth::local::IssueSession(ctx, *store, user->ID);
  return session ? *session : "";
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

}  // namespace

int main() {
  if (meRun("command -v wrk").empty()) {
    std::printf("wrk not available: skipped\n");
    return 0;
  }
  const char* bin = std::getenv("TAVMO_BIN");
  std::string exe = bin != nullptr ? bin : "build/src/cmd/tavmo/tavmo";
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));

  std::vector<std::string> env = {"TAVMO_ADMIN_EMAIL=bench@example.test", "TAVMO_ADMIN_PASSWORD=bench password 123",
                                  "TAVMO_LOG_LEVEL=error"};
  std::optional<tavmo::sql::postgres::testing::ScratchDatabase> scratch;
  std::string dsn;
  if (std::getenv("TAVMO_TEST_POSTGRES") != nullptr) {
    auto server = tavmo::sql::postgres::testing::FindPrivateServer();
    if (server.dsn.empty()) {
      std::printf("no PostgreSQL cluster: %s\n", server.skip.c_str());
      return 1;
    }
    auto made = tavmo::sql::postgres::testing::ScratchDatabase::Create(server.dsn, "bench_signin");
    if (!made) {
      std::printf("scratch database: %s\n", made.error().message().c_str());
      return 1;
    }
    scratch = std::move(*made);
    dsn = scratch->DSN();
    env.push_back("TAVMO_DB_DRIVER=postgres");
    env.push_back("TAVMO_DB_DSN=" + dsn);
  }
  std::printf("catalogue: %s\n", dsn.empty() ? "SQLite" : "PostgreSQL");
  tavmo::testproc::Process t(exe, tavmo::testproc::Options{env, {"serve"}, "signin-bench", std::nullopt});
  if (!t.WaitReady()) {
    std::printf("the server did not start: %s\n", t.Log().c_str());
    return 1;
  }
  // Five sign-ins: five sessions of the administrator.
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; i++) {
    auto login = tavmo::testproc::Send(t.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                                       R"({"email":"bench@example.test","password":"bench password 123"})");
    auto at = login.body.find("\"token\":\"");
    if (login.status != 200 || at == std::string::npos) {
      std::printf("sign-in failed (%d): %s\n", login.status, login.body.c_str());
      return 1;
    }
    tokens.push_back(login.body.substr(at + 9, 64));
  }
  std::string admin = "Cookie: tavmo_session=" + tokens.front();
  std::string several = meSessionsScript(t.dir(), std::vector<std::string>(tokens.begin() + 1, tokens.end()));
  std::string token = meOrdinarySession(t.data(), dsn);
  if (token.empty() || several.empty()) {
    std::printf("could not add the ordinary account or write the wrk script\n");
    return 1;
  }
  std::string member = "Cookie: tavmo_session=" + token;
  for (const auto* cookie : {&admin, &member}) {
    auto me = tavmo::testproc::Send(t.port(), "GET", "/api/auth/me", *cookie + "\r\n");
    std::printf("GET /api/auth/me (%s) answers %d%s\n", cookie == &admin ? "administrator" : "ordinary account",
                me.status, me.status == 200 ? "" : " (not the account: the figure measures that answer)");
  }

  std::vector<double> admin_ratios, several_ratios, member_ratios, single_ratios;
  for (int i = 0; i < rounds; i++) {
    double a = meWrk(t.port(), "/api/auth/me", admin);
    double s4 = meWrk(t.port(), "/api/auth/me", several);
    double m = meWrk(t.port(), "/api/auth/me", member);
    double ref = meWrk(t.port(), "/healthz", "");
    admin_ratios.push_back(ref > 0 ? a / ref : 0);
    several_ratios.push_back(ref > 0 ? s4 / ref : 0);
    member_ratios.push_back(ref > 0 ? m / ref : 0);
    std::printf("round %d: /api/auth/me administrator %.0f req/s, 4 administrator sessions %.0f req/s, "
                "ordinary %.0f req/s, /healthz %.0f req/s, ratios %.2f / %.2f / %.2f\n",
                i + 1, a, s4, m, ref, admin_ratios.back(), several_ratios.back(), member_ratios.back());
    double a1 = meWrk(t.port(), "/api/auth/me", admin, 1);
    double ref1 = meWrk(t.port(), "/healthz", "", 1);
    single_ratios.push_back(ref1 > 0 ? a1 / ref1 : 0);
    std::printf("round %d, one client: /api/auth/me administrator %.0f req/s, /healthz %.0f req/s, ratio %.2f\n", i + 1,
                a1, ref1, single_ratios.back());
  }
  std::printf("median ratio /api/auth/me over /healthz: administrator %.2f, 4 administrator sessions %.2f, "
              "ordinary account %.2f (goal >= 0.50)\n",
              meMedian(admin_ratios), meMedian(several_ratios), meMedian(member_ratios));
  std::printf("median ratio with one client: administrator %.2f\n", meMedian(single_ratios));
  return 0;
}
