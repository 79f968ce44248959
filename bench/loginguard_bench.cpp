// Sign-in under a password-guessing flood, against the real executable.
//
// The loopback peer is a trusted proxy, so X-Forwarded-For gives each
// request its client address. 8 threads send 10,000 wrong sign-ins within
// at most 60 seconds from 250 addresses at 100 accounts (the guard locks
// each address after 10 failures and each account after 5); meanwhile a
// legitimate user signs in with the right password from another address
// every 100 ms. Prints the legitimate sign-in's latency when idle and
// during the flood (median and p99), their ratio, how many legitimate
// sign-ins succeeded and how the flood was answered. The executable is
// TAVMO_BIN, else build/src/cmd/tavmo/tavmo.
//
// bench-deps: tavmo_base

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/tavmo_proc.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kGuardBenchPassword = "guard bench password 123";

tavmo::testproc::Answer guardBenchLogin(int port, const std::string& email, const std::string& password,
                                        const std::string& ip) {
  std::string body = "{\"email\":\"" + email + "\",\"password\":\"" + password + "\"}";
  return tavmo::testproc::Send(port, "POST", "/api/auth/login",
                               "Content-Type: application/json\r\nX-Forwarded-For: " + ip + "\r\n", body);
}

double guardBenchPct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One legitimate sign-in: milliseconds, and whether it was let in.
std::pair<double, bool> guardBenchLegit(int port) {
  auto t0 = Clock::now();
  auto a = guardBenchLogin(port, "owner@example.test", kGuardBenchPassword, "192.0.2.200");
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return {ms, a.status == 200};
}

}  // namespace

int main() {
  const char* bin = std::getenv("TAVMO_BIN");
  std::string exe = bin != nullptr ? bin : "build/src/cmd/tavmo/tavmo";
  tavmo::testproc::Options o;
  o.env = {"TAVMO_ADMIN_EMAIL=owner@example.test", std::string("TAVMO_ADMIN_PASSWORD=") + kGuardBenchPassword,
           "TAVMO_TRUSTED_PROXIES=loopback", "TAVMO_LOG_LEVEL=error"};
  o.name = "loginguard-bench";
  tavmo::testproc::Process t(exe, std::move(o));
  if (!t.WaitReady()) {
    std::fprintf(stderr, "tavmo did not start:\n%s\n", t.Log().c_str());
    return 1;
  }
  int port = t.port();

  std::vector<double> idle;
  int idleOK = 0;
  for (int i = 0; i < 30; ++i) {
    auto [ms, ok] = guardBenchLegit(port);
    idle.push_back(ms);
    idleOK += ok;
  }

  constexpr int kFlood = 10'000;
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> statuses;
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(60);
  std::vector<std::thread> flood;
  for (int w = 0; w < 8; ++w) {
    flood.emplace_back([&] {
      std::map<int, int> mine;
      for (;;) {
        int i = next.fetch_add(1);
        if (i >= kFlood || Clock::now() >= deadline) break;
        std::string ip = "10.77." + std::to_string(i % 250 / 100) + "." + std::to_string(i % 250 % 100 + 1);
        auto a = guardBenchLogin(port, "victim" + std::to_string(i % 100) + "@example.test", "guess-" + std::to_string(i),
                                 ip);
        ++mine[a.status];
      }
      std::lock_guard lock(mu);
      for (auto [s, n] : mine) statuses[s] += n;
    });
  }
  std::vector<double> busy;
  int busyOK = 0;
  std::thread legit([&] {
    while (!stop.load()) {
      auto [ms, ok] = guardBenchLegit(port);
      busy.push_back(ms);
      busyOK += ok;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (auto& f : flood) f.join();
  double floodSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  legit.join();

  int sent = 0;
  for (auto [s, n] : statuses) sent += n;
  std::printf("flood: %d wrong sign-ins in %.1f s from 250 addresses at 100 accounts;", sent, floodSeconds);
  for (auto [s, n] : statuses) std::printf(" %d x%d", n, s);
  std::printf("\n");
  std::printf("legitimate sign-in, idle:        median %.1f ms, p99 %.1f ms (%d/%zu let in)\n",
              guardBenchPct(idle, 0.5), guardBenchPct(idle, 0.99), idleOK, idle.size());
  std::printf("legitimate sign-in, under flood: median %.1f ms, p99 %.1f ms (%d/%zu let in)\n",
              guardBenchPct(busy, 0.5), guardBenchPct(busy, 0.99), busyOK, busy.size());
  double ratio = guardBenchPct(idle, 0.99) > 0 ? guardBenchPct(busy, 0.99) / guardBenchPct(idle, 0.99) : 0;
  std::printf("p99 under flood / p99 idle: %.2f\n", ratio);
  return busyOK == static_cast<int>(busy.size()) && idleOK == static_cast<int>(idle.size()) ? 0 : 1;
}
