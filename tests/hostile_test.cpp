// Runs the real tavmo executable and attacks it the way hostile clients on
// the internet do, one attack after another. After each the health route
// must answer within a second and the process's threads and resident
// memory must come back near their idle values. Then stalled bodies and a
// flood from one address, while another address is served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/hostile.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using tavmo::testproc::Get;
using tavmo::testproc::Sock;
using namespace std::chrono_literals;

// The descriptor limit the server runs with: its connection cap follows.
constexpr int kFileLimit = 1024;

// The address of the i-th attacking connection: the attacks come from 32
// addresses, so that they test the server's cap and not its cap per
// client address.
const char* Attacker(size_t i) {
  static const auto kAddrs = [] {
    std::vector<std::string> a;
    for (int k = 0; k < 32; k++) a.push_back("127.0.1." + std::to_string(10 + k));
    return a;
  }();
  return kAddrs[i % kAddrs.size()].c_str();
}


// The server under attack, with a descriptor limit its connection cap
// follows.
class Tavmo : public tavmo::testproc::Process {
 public:
  Tavmo() : Process(TAVMO_BIN, tavmo::testproc::Options{{}, {"serve"}, "hostile", kFileLimit}) {}
  bool Healthy(std::chrono::milliseconds d = 1000ms) { return tavmo::testproc::Healthy(port(), d); }
};

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process holds a connection per server descriptor at the end.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 4 * kFileLimit) {
      rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4 * kFileLimit);
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    ASSERT_TRUE(watch_.Settle()) << t_.Log();
  }
  void Recovered(const std::string& attack) { watch_.Recovered(attack); }

  Tavmo t_;
  tavmo::testproc::RecoveryWatch watch_{t_};
};

TEST_F(Hostile, SurvivesOneAttackAfterAnother) {
  const int port = t_.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // 1. Oversized header fields (also through Host and X-Forwarded-For)
  //    and an oversized header block: 431, and the process lives.
  for (const std::string& req : {
           "GET /healthz HTTP/1.1\r\n" + host + "X-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n",
           "GET /healthz HTTP/1.1\r\nHost: " + std::string(70 << 10, 'h') + "\r\n\r\n",
           "GET /healthz HTTP/1.1\r\n" + host + "X-Forwarded-For: " + std::string(70 << 10, '1') + "\r\n\r\n",
       }) {
    Sock s(port);
    ASSERT_TRUE(s.Send(req));
    EXPECT_EQ(s.Status(), 431);
  }
  {
    Sock s(port);
    std::string block = "GET /healthz HTTP/1.1\r\n" + host;
    for (int i = 0; i < 1060; i++) block += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    (void)s.Send(block);
    EXPECT_EQ(s.Status(), 431);
  }
  Recovered("oversized header");

  // 2. 256 requests whose body never comes.
  {
    std::vector<std::unique_ptr<Sock>> socks;
    for (size_t i = 0; i < 256; i++) {
      socks.push_back(std::make_unique<Sock>(port, 10s, Attacker(i)));
      ASSERT_TRUE(socks.back()->Send("POST /x HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n"));
    }
    EXPECT_TRUE(t_.Healthy());
    for (auto& s : socks) {
      EXPECT_GT(s->Status(), 0);
      EXPECT_TRUE(s->ClosedByPeer());
    }
  }
  Recovered("256 stalled bodies");

  // 3. A chunk extension that never ends (the server must not buffer it).
  {
    Sock s(port);
    ASSERT_TRUE(s.Send("POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1;x="));
    std::string filler(1 << 20, 'e');
    int sent = 0;
    while (sent < 400 && s.Send(filler)) sent++;
    EXPECT_LT(sent, 400);  // cut long before 400 MiB
  }
  Recovered("endless chunk extension");

  // 4. 500 slowloris connections dripping a header.
  {
    std::vector<std::unique_ptr<Sock>> socks;
    for (size_t i = 0; i < 500; i++) {
      socks.push_back(std::make_unique<Sock>(port, 10s, Attacker(i)));
      (void)socks.back()->Send("GET /healthz HTTP/1.1\r\n");
    }
    for (int round = 0; round < 3; round++) {
      for (auto& s : socks) (void)s->Send("X-A: b\r\n");
      EXPECT_TRUE(t_.Healthy()) << "slowloris round " << round;
      std::this_thread::sleep_for(300ms);
    }
  }
  Recovered("500 slowloris connections");

  // 5. 20 clients that pipeline requests and never read the answers.
  {
    std::string pipeline;
    for (int i = 0; i < 2000; i++) pipeline += Get(port, "/healthz");
    std::vector<std::unique_ptr<Sock>> socks;
    for (int i = 0; i < 20; i++) {
      socks.push_back(std::make_unique<Sock>(port));
      int small = 4096;
      ::setsockopt(socks.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ::send(socks.back()->fd(), pipeline.data(), pipeline.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    // While they stay connected: the server answers others and holds no
    // thread for them (their answers wait on the I/O threads).
    Recovered("20 pipelining non-readers");
  }
  Recovered("20 pipelining non-readers gone");

  // 6. 300 connections whose requests run on workers, two each (so the
  //    worker keeps the connection and waits on it), then half drip a
  //    header that never ends and half go idle: the dripping ones are cut
  //    at the header deadline, and the descriptors of all come back (the
  //    next attack fills the server up to its cap).
  {
    std::vector<std::unique_ptr<Sock>> socks;
    for (size_t i = 0; i < 300; i++) {
      auto s = std::make_unique<Sock>(port, 10s, Attacker(i));
      for (int j = 0; j < 2; j++) {
        ASSERT_TRUE(s->Send(Get(port, "/api/auth/whoami")));
        ASSERT_GT(s->Status(), 0);
      }
      socks.push_back(std::move(s));
    }
    for (size_t i = 0; i < socks.size(); i += 2) (void)socks[i]->Send("GET /api/auth/whoami HTTP/1.1\r\n");
    for (int round = 0; round < 3; round++) {
      for (size_t i = 0; i < socks.size(); i += 2) (void)socks[i]->Send("X-A: b\r\n");
      EXPECT_TRUE(t_.Healthy()) << "worker-held drip round " << round;
      std::this_thread::sleep_for(300ms);
    }
  }
  Recovered("300 worker-held connections");

  // 7. Connections up to the cap (below the descriptor limit), each idle
  //    after one request; more are still served (an idle one makes room)
  //    and nothing runs out of descriptors.
  {
    std::vector<std::unique_ptr<Sock>> socks;
    for (size_t i = 0; i < kFileLimit; i++) {
      auto s = std::make_unique<Sock>(port, 5000ms, Attacker(i));
      if (!s->ok() || !s->Send(Get(port, "/healthz")) || s->Status() != 200) break;
      socks.push_back(std::move(s));
    }
    EXPECT_GE(socks.size(), size_t{kFileLimit / 2});
    EXPECT_TRUE(t_.Healthy());
    EXPECT_TRUE(t_.Alive());
  }
  Recovered("connections up to the cap");
  EXPECT_EQ(t_.Log().find("terminate"), std::string::npos) << t_.Log();
}

// A non-blocking connection from a loopback address of its own, still
// connecting; -1 when it could not be started.
int ConnectFrom(const char* from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // The port is chosen at connect, from the whole range.
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// 300 connections stalled mid-body on the sign-in route, and 20,000
// connections from one address that send nothing (reopened as the server
// cuts them), while another address asks GET /api/auth/whoami on fresh
// connections: waiting for a body holds no worker and one address cannot
// fill the server, so a worker answers another address while the stalled
// bodies wait, and every whoami's answer comes.
TEST(HostileClients, StalledBodiesAndASilentFloodStarveNoOtherAddress) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  constexpr int kServerFiles = 8192, kFlood = 20000, kStalled = 300;
  // Flood connections the server has not cut yet: more than the address
  // may hold (an eighth of the server's cap), fewer than the kernel's
  // queues of connections being set up, which every address shares.
  constexpr size_t kOpenAtMost = 1500;
  ASSERT_GE(rl.rlim_cur, static_cast<rlim_t>(kOpenAtMost + kStalled + 100)) << "this process needs room for the flood";
  tavmo::testproc::Process t(TAVMO_BIN, tavmo::testproc::Options{{}, {"serve"}, "hostile_addr", kServerFiles});
  tavmo::testproc::RecoveryWatch watch(t);
  ASSERT_TRUE(watch.Settle()) << t.Log();
  const int port = t.port();

  std::vector<std::unique_ptr<Sock>> stalled;
  const std::string login = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: 60000\r\n\r\n{";
  for (int i = 0; i < kStalled; i++) {
    stalled.push_back(std::make_unique<Sock>(port, 30000ms));
    ASSERT_TRUE(stalled.back()->Send(login)) << i;
  }

  // A request a worker answers (whoami is one of the few answered on the
  // I/O thread), from another address: starved, it waits for a worker,
  // which a stalled body holds until its end, and that end answers the
  // body first. Served, it is answered while every stalled body waits.
  {
    Sock s(port, 60000ms, "127.0.0.2");
    ASSERT_TRUE(s.Send("GET /api/auth/me/permissions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(s.Status(), 401);
    std::vector<pollfd> held;
    for (auto& h : stalled) held.push_back({h->fd(), POLLIN, 0});
    EXPECT_EQ(::poll(held.data(), held.size(), 0), 0) << "a worker's answer came only once a stalled body was answered";
  }

  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::vector<pollfd> open;
    // Closes what the server cut.
    auto sweep = [&](int wait_ms) {
      if (open.empty() || ::poll(open.data(), open.size(), wait_ms) <= 0) return;
      std::erase_if(open, [](pollfd& p) {
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
        ::close(p.fd);
        return true;
      });
    };
    while (!stop && opened < kFlood) {
      if (open.size() >= kOpenAtMost) {
        sweep(10);
        continue;
      }
      int fd = ConnectFrom("127.0.0.3", port);
      if (fd < 0) {
        sweep(10);
        continue;
      }
      open.push_back({fd, POLLIN, 0});
      if (++opened % 100 == 0) sweep(0);
    }
    while (!stop) sweep(50);
    for (auto& p : open) ::close(p.fd);
  });

  std::vector<double> ms;
  int failed = 0;
  const std::string whoami = "GET /api/auth/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  std::optional<std::chrono::steady_clock::time_point> flooded;
  while (std::chrono::steady_clock::now() < give_up) {
    auto now = std::chrono::steady_clock::now();
    if (!flooded && opened >= kFlood) flooded = now;
    if (ms.size() >= 200 && flooded && now > *flooded + 2s) break;
    // Failing is getting no answer within 30 s, or not a 200.
    Sock s(port, 30000ms, "127.0.0.2");
    int status = s.Send(whoami) ? s.Status() : 0;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - now).count());
    if (status != 200) failed++;
  }
  stop = true;
  flood.join();
  std::sort(ms.begin(), ms.end());
  const double p50 = ms[ms.size() / 2], p99 = ms[ms.size() * 99 / 100];
  std::printf("whoami from another address during the attack: %zu requests, p50 %.1f ms, p99 %.1f ms, max %.1f ms, "
              "%d failed; %d silent connections opened\n",
              ms.size(), p50, p99, ms.back(), failed, opened.load());
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(opened.load(), kFlood);
  // The stalled bodies are refused once their time is up.
  for (auto& s : stalled) {
    int status = s->Status();
    EXPECT_TRUE(status >= 400 && status < 500) << status;
  }
  stalled.clear();
  watch.Recovered("stalled bodies and a silent flood");
}

}  // namespace
