// Account creation with a password through the real executable against
// the bcrypt hashing it is bound by, side by side in one run: the first
// administrator signs in, then 50 POST /api/admin/users, each with its own
// address and password (checked under the account rules, hashed at cost
// 10, stored, read back and answered), against Apache's
// `htpasswd -nbB -C 10` hashing 50 passwords, one process each. Three
// rounds alternate the two sides; the best round of each is compared.
// Prints both times and tavmo/htpasswd (goal: at most 1.30).
//
// The executable is TAVMO_BIN, else build/src/cmd/tavmo/tavmo. Needs
// htpasswd (apache2-utils).
//
// bench-deps: tavmo_base

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "../tests/support/tavmo_proc.h"
#include "bench_net.h"

namespace {

constexpr int kCreations = 50;
constexpr int kRounds = 3;
constexpr const char* kAdminPassword = "users bench admin password";
using Clock = std::chrono::steady_clock;

int fail(const std::string& what) {
  std::fprintf(stderr, "users_create_bench: %s\n", what.c_str());
  return 1;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main() {
  if (!benchnet::Have("htpasswd")) return fail("htpasswd is missing (apache2-utils; scripts/deps.sh installs it)");
  std::string exe = std::getenv("TAVMO_BIN") ? std::getenv("TAVMO_BIN") : "";
  if (exe.empty()) {
    exe = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/cmd/tavmo/tavmo").string();
  }
  tavmo::testproc::Process srv(
      exe, tavmo::testproc::Options{{"TAVMO_ADMIN_EMAIL=bench@example.test",
                                     std::string("TAVMO_ADMIN_PASSWORD=") + kAdminPassword, "TAVMO_LOG_LEVEL=warn"},
                                    {"serve"},
                                    "users-bench",
                                    std::nullopt});
  if (!srv.WaitReady()) return fail("the server did not start: " + srv.Log());
  auto login = tavmo::testproc::Send(srv.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                                     std::string(R"({"email":"bench@example.test","password":")") + kAdminPassword +
                                         "\"}");
  auto at = login.body.find("\"token\":\"");
  if (login.status != 200 || at == std::string::npos) return fail("sign-in failed: " + login.body);
  std::string cookie = "Cookie: tavmo_session=" + login.body.substr(at + 9, 64) + "\r\n";

  int made = 0;
  auto create = [&](const std::string& tag) -> std::string {
    std::string email = "u" + std::to_string(made) + "-" + tag + "@bench.test";
    std::string body = R"({"email":")" + email + R"(","password":"bench password )" + std::to_string(made) + "\"}";
    ++made;
    auto a = tavmo::testproc::Send(srv.port(), "POST", "/api/admin/users",
                                   cookie + "Content-Type: application/json\r\n", body);
    if (a.status != 200 || a.body.find("\"email\":\"" + email + "\"") == std::string::npos) {
      return "creating " + email + " answered " + std::to_string(a.status) + ": " + a.body;
    }
    return "";
  };
  int hashed = 0;
  auto hash = [&]() -> std::string {
    std::string user = "u" + std::to_string(hashed);
    std::string out = benchnet::Run("htpasswd -nbB -C 10 " + user + " " +
                                           quoted("bench password " + std::to_string(hashed)));
    ++hashed;
    if (!out.starts_with(user + ":$2y$10$")) return "htpasswd said: " + out;
    return "";
  };

  // One of each first, untimed: connections, caches and the page cache warm.
  if (auto e = create("warm"); !e.empty()) return fail(e);
  if (auto e = hash(); !e.empty()) return fail(e);

  double ours = 1e100, ref = 1e100;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kCreations; ++i) {
      if (auto e = create("r" + std::to_string(round)); !e.empty()) return fail(e);
    }
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    for (int i = 0; i < kCreations; ++i) {
      if (auto e = hash(); !e.empty()) return fail(e);
    }
    ref = std::min(ref, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("%d account creations with a password: tavmo %.2f s (%.1f ms each), htpasswd -nbB -C 10 x%d %.2f s "
              "(%.1f ms each), tavmo/htpasswd time %.2f (goal <= 1.30)\n",
              kCreations, ours, ours * 1e3 / kCreations, kCreations, ref, ref * 1e3 / kCreations, ours / ref);
  return 0;
}
