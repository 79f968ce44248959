// How soon what one server ends is refused by another on the same
// PostgreSQL catalogue: two real executables A and B share a scratch
// database of the private cluster; B keeps the sign-ins it checked until
// the catalogue's notification tells of a change. Over 100 trials each: a
// session signed out on A, an API token revoked on A, and a password
// changed on A (which ends the person's other sessions) are each asked of
// B right after A's answer and again until B refuses; the delays from A's
// answer to B's refusal are printed (largest, median; goal: the largest
// under 1 s). Then 20 trials with B's notification connection cut first
// (its backend ended on the server): B must refuse the signed-out session
// on the very first ask, reading the catalogue while it listens no more.
//
// Needs TAVMO_TEST_POSTGRES naming a folder made by
//   scripts/postgres-private.sh start DIR
// The executable is TAVMO_BIN, else build/src/cmd/tavmo/tavmo.
//
// bench-deps: tavmo_base tavmo_lib_sql

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/tavmo_proc.h"
#include "bench_net.h"
#include "result_line.h"
#include "base/context.h"
#include "lib/sql/postgres_testing.h"
#include "lib/sql/sql.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavmo::testproc::Send;

constexpr const char* kRevPassword = "revocation bench password";

std::string revSession(int port, const std::string& password = kRevPassword) {
  auto login = Send(port, "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                    std::string(R"({"email":"bench@example.test","password":")") + password + "\"}");
  auto at = login.body.find("\"token\":\"");
  if (login.status != 200 || at == std::string::npos) return "";
  return "Cookie: tavmo_session=" + login.body.substr(at + 9, 64) + "\r\n";
}

// B asked three times (so it keeps the answer); false unless each was 200.
bool revKept(int port, const std::string& headers) {
  for (int i = 0; i < 3; ++i)
    if (Send(port, "GET", "/api/auth/me", headers).status != 200) return false;
  return true;
}

// Microseconds from since until B refuses headers; nothing after 5 s.
std::optional<double> revRefused(int port, const std::string& headers, Clock::time_point since) {
  while (Clock::now() < since + 5s) {
    if (Send(port, "GET", "/api/auth/me", headers).status == 401)
      return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
  }
  return std::nullopt;
}

void revPrint(const char* what, std::vector<double> us, int lost) {
  std::sort(us.begin(), us.end());
  if (us.empty()) {
    std::printf("%-28s no trial refused (%d never)\n", what, lost);
    return;
  }
  std::printf("%-28s %zu trials: largest %.0f us, median %.0f us%s (goal: largest < 1 s: %s)\n", what, us.size(),
              us.back(), us[us.size() / 2], lost > 0 ? ", some never refused" : "",
              lost == 0 && us.back() < 1e6 ? "met" : "NOT met");
  std::string told = what;
  if (!told.empty() && told.back() == ':') told.pop_back();
  std::string measure = "Two servers: " + told + ", refused on B (largest delay, s)";
  tavmo::bench::ResultLine(measure.c_str(), lost > 0 ? -1 : us.back() / 1e6, "< 1", 1, true);
}

std::string revSQL(const std::string& dsn, const std::string& q) {
  auto db = tavmo::sql::Open("postgres", dsn);
  if (!db) return "error";
  std::string out;
  auto st = db->QueryRow(tavmo::base::Background(), q).Scan(out);
  (void)db->Close();
  return st ? out : "error: " + st.error().message();
}

}  // namespace

int main() {
  if (std::getenv("TAVMO_TEST_POSTGRES") == nullptr) {
    std::printf("needs TAVMO_TEST_POSTGRES (scripts/postgres-private.sh start DIR): skipped\n");
    return 0;
  }
  auto server = tavmo::sql::postgres::testing::FindPrivateServer();
  if (server.dsn.empty()) {
    std::printf("no PostgreSQL cluster: %s\n", server.skip.c_str());
    return 1;
  }
  auto scratch = tavmo::sql::postgres::testing::ScratchDatabase::Create(server.dsn, "bench_revocation");
  if (!scratch) {
    std::printf("scratch database: %s\n", scratch.error().message().c_str());
    return 1;
  }
  const char* bin = std::getenv("TAVMO_BIN");
  const std::string exe = bin != nullptr ? bin : "build/src/cmd/tavmo/tavmo";
  const std::vector<std::string> env = {"TAVMO_ADMIN_EMAIL=bench@example.test",
                                        std::string("TAVMO_ADMIN_PASSWORD=") + kRevPassword,
                                        "TAVMO_SECRET_KEY=revocation bench key 32 bytes ok",
                                        "TAVMO_LOG_LEVEL=error", "TAVMO_DB_DRIVER=postgres",
                                        "TAVMO_DB_DSN=" + scratch->DSN()};
  // Ports of their own: the log, at "error", names none.
  auto listen = [&env] {
    std::vector<std::string> e = env;
    e.push_back("TAVMO_LISTEN=127.0.0.1:" + std::to_string(tavmo::testproc::FreePort()));
    return e;
  };
  tavmo::testproc::Process a(exe, tavmo::testproc::Options{listen(), {"serve"}, "revocation-a", std::nullopt});
  if (!a.WaitReady()) {
    std::printf("server A did not start: %s\n", a.Log().c_str());
    return 1;
  }
  tavmo::testproc::Process b(exe, tavmo::testproc::Options{listen(), {"serve"}, "revocation-b", std::nullopt});
  if (!b.WaitReady()) {
    std::printf("server B did not start: %s\n", b.Log().c_str());
    return 1;
  }
  constexpr int kTrials = 100;
  std::vector<double> logout, token, password;
  int lost_logout = 0, lost_token = 0, lost_password = 0;
  for (int i = 0; i < kTrials; ++i) {
    std::string cookie = revSession(a.port());
    if (cookie.empty() || !revKept(b.port(), cookie)) {
      std::printf("trial %d: no session kept on B\n", i);
      return 1;
    }
    auto out = Send(a.port(), "POST", "/api/auth/logout", cookie + "Content-Type: application/json\r\n", "{}");
    auto d = revRefused(b.port(), cookie, Clock::now());
    if (out.status != 200 || !d) ++lost_logout;
    else logout.push_back(*d);
  }
  const std::string owner = revSession(a.port());
  for (int i = 0; i < kTrials; ++i) {
    auto made = Send(a.port(), "POST", "/api/tokens", owner + "Content-Type: application/json\r\n",
                     R"({"scopes":"read","label":"revocation"})");
    auto t = made.body.find("\"token\":\"");
    auto id = made.body.find("\"id\":");
    if (made.status != 201 || t == std::string::npos || id == std::string::npos) {
      std::printf("token %d: %d %s\n", i, made.status, made.body.c_str());
      return 1;
    }
    const std::string text = made.body.substr(t + 9, made.body.find('"', t + 9) - t - 9);
    const std::string header = "X-Tavmo-Token: " + text + "\r\n";
    const std::string row = std::to_string(std::atoll(made.body.c_str() + id + 5));
    if (!revKept(b.port(), header)) {
      std::printf("token %d not kept on B\n", i);
      return 1;
    }
    auto del = Send(a.port(), "DELETE", "/api/tokens/" + row, owner);
    auto d = revRefused(b.port(), header, Clock::now());
    if (del.status != 200 || !d) ++lost_token;
    else token.push_back(*d);
  }
  std::string current = kRevPassword;
  for (int i = 0; i < kTrials; ++i) {
    const std::string here = revSession(a.port(), current), other = revSession(a.port(), current);
    if (here.empty() || other.empty() || !revKept(b.port(), other)) {
      std::printf("password trial %d: no sessions\n", i);
      return 1;
    }
    const std::string next = std::string(kRevPassword) + " " + std::to_string(i);
    auto changed = Send(a.port(), "POST", "/api/auth/password", here + "Content-Type: application/json\r\n",
                        "{\"current_password\":\"" + current + "\",\"new_password\":\"" + next + "\"}");
    auto d = revRefused(b.port(), other, Clock::now());
    if (changed.status != 200 || !d) ++lost_password;
    else password.push_back(*d);
    if (changed.status == 200) current = next;
  }
  std::printf("catalogue: PostgreSQL; load: %s", benchnet::Run("cut -d' ' -f1-3 /proc/loadavg").c_str());
  revPrint("signed out on A:", logout, lost_logout);
  revPrint("token revoked on A:", token, lost_token);
  revPrint("password changed on A:", password, lost_password);

  // B's serving process names its listener.
  std::string ss = benchnet::Run("ss -Hltnp 'sport = :" + std::to_string(b.port()) + "' 2>/dev/null");
  auto pid_at = ss.find("pid=");
  if (pid_at == std::string::npos) {
    std::printf("B's serving process not found: cut trials skipped\n");
    return 0;
  }
  const std::string listener =
      "application_name = 'tavmo-signin-" + std::to_string(std::atoi(ss.c_str() + pid_at + 4)) + "'";
  int refused_at_once = 0, cut_trials = 0;
  for (int i = 0; i < 20; ++i) {
    std::string cookie = revSession(a.port(), current);
    if (cookie.empty() || !revKept(b.port(), cookie)) break;
    if (revSQL(scratch->DSN(), "SELECT count(*)::text FROM pg_stat_activity WHERE " + listener) != "1") {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    (void)revSQL(scratch->DSN(), "SELECT bool_and(pg_terminate_backend(pid))::text FROM pg_stat_activity WHERE " + listener);
    for (int k = 0; k < 200 && revSQL(scratch->DSN(), "SELECT count(*)::text FROM pg_stat_activity WHERE " + listener) != "0"; ++k)
      std::this_thread::sleep_for(5ms);
    (void)Send(a.port(), "POST", "/api/auth/logout", cookie + "Content-Type: application/json\r\n", "{}");
    ++cut_trials;
    if (Send(b.port(), "GET", "/api/auth/me", cookie).status == 401) ++refused_at_once;
    std::this_thread::sleep_for(300ms);  // B listens again
  }
  std::printf("notification connection cut: %d of %d signed-out sessions refused by B on the first ask (goal: all: %s)\n",
              refused_at_once, cut_trials, cut_trials > 0 && refused_at_once == cut_trials ? "met" : "NOT met");
  tavmo::bench::ResultLine("Two servers, notifications cut: sign-outs refused on the first ask (share)",
                           cut_trials > 0 ? static_cast<double>(refused_at_once) / cut_trials : -1, ">= 1", 1, false);
  return 0;
}
