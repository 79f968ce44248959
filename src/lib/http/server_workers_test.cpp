// Worker threads: bounded, taken in turn by client when all are busy, not
// held by taken-over connections; an idle server does not wake.
#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "lib/http/hijack_impl.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/testclient_test.h"
#include "lib/http/worker_pool.h"

namespace tavmo::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

std::unique_ptr<Server> StartWorkersServer(Handler h, ServerOptions o = {}) {
  o.handler = std::move(h);
  auto s = Server::Listen(std::move(o));
  EXPECT_TRUE(s) << s.error().message();
  (*s)->Start();
  return std::move(*s);
}

bool WorkersWithin(const std::function<bool()>& f, std::chrono::milliseconds d = 20s) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Releases the handlers waiting on it.
struct WorkersGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// At the cap, tasks are taken from each lane in turn, in their order.
TEST(WorkerPool, QueuedTasksTakeTurnsByLane) {
  auto pool = std::make_shared<WorkerPool>(1, 256 * 1024);
  WorkersGate gate;
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<bool> started{false};
  pool->Post("x", [&] {
    started = true;
    gate.Wait();
  });
  ASSERT_TRUE(WorkersWithin([&] { return started.load(); }));
  auto note = [&](std::string s) {
    return [&, s] {
      std::lock_guard lock(mu);
      order.push_back(s);
    };
  };
  for (auto s : {"a1", "a2", "a3"}) pool->Post("a", note(s));
  pool->Post("b", note("b1"));
  pool->Post("c", note("c1"));
  pool->Post("b", note("b2"));
  EXPECT_EQ(pool->Queued(), 6u);
  EXPECT_TRUE(pool->Backlogged());
  gate.Open();
  ASSERT_TRUE(WorkersWithin([&] {
    std::lock_guard lock(mu);
    return order.size() == 6;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
  EXPECT_FALSE(pool->Backlogged());
  EXPECT_EQ(pool->Stop(5s), 0);
}

// A task that detaches leaves the cap: the next task gets a thread of its
// own while the detached one still runs.
TEST(WorkerPool, DetachedTaskLeavesTheCap) {
  auto pool = std::make_shared<WorkerPool>(1, 256 * 1024);
  WorkersGate gate;
  std::atomic<bool> detached{false}, second{false};
  pool->Post([&] {
    detached = pool->Detach();
    gate.Wait();
  });
  ASSERT_TRUE(WorkersWithin([&] { return detached.load(); }));
  EXPECT_FALSE(pool->Detach());  // not from one of its tasks
  pool->Post([&] { second = true; });
  EXPECT_TRUE(WorkersWithin([&] { return second.load(); }));
  EXPECT_EQ(pool->Threads(), 1);
  EXPECT_EQ(pool->Detached(), 1);
  gate.Open();
  EXPECT_TRUE(WorkersWithin([&] { return pool->Detached() == 0; }));
  EXPECT_EQ(pool->Stop(5s), 0);
}

// With every worker busy, a connection's pipelined requests wait their
// turn behind another client's request instead of keeping the worker.
TEST(ServerWorkers, BusyWorkersServeClientsInTurn) {
  WorkersGate gate;
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<bool> a0_running{false};
  Router rt;
  rt.Get("/{name}", [&](ResponseWriter& w, Request& r) {
    std::string name = r.PathValue("name");
    if (name == "a0") {
      a0_running = true;
      gate.Wait();
    }
    {
      std::lock_guard lock(mu);
      order.push_back(name);
    }
    (void)w.Write(name);
  });
  ServerOptions o;
  o.max_workers = 1;
  auto srv = StartWorkersServer(rt, o);
  RawConn a(srv->Port());
  std::string pipelined;
  for (int i = 0; i < 6; i++) pipelined += "GET /a" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(a.Send(pipelined));
  ASSERT_TRUE(WorkersWithin([&] { return a0_running.load(); }));
  RawConn b(srv->Port());
  ASSERT_TRUE(b.Send("GET /b HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(WorkersWithin([&] { return srv->QueuedRequests() == 1; }));
  gate.Open();
  auto rb = b.Read();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->body, "b");
  for (int i = 0; i < 6; i++) {
    auto ra = a.Read();
    ASSERT_TRUE(ra) << i;
    EXPECT_EQ(ra->body, "a" + std::to_string(i));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(order[0], "a0");
  EXPECT_EQ(order[1], "b");
}

// Connections taken over by their handler (WebSockets) keep their thread
// outside the worker cap: requests are still served at the cap.
TEST(ServerWorkers, TakenOverConnectionsDoNotHoldRequestsBack) {
  WorkersGate gate;
  std::atomic<int> taken{0};
  Router rt;
  rt.Get("/take", [&](ResponseWriter& w, Request&) {
    auto hc = Hijack(w);
    if (!hc) return;
    taken++;
    gate.Wait();
  });
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  ServerOptions o;
  o.max_workers = 2;
  auto srv = StartWorkersServer(rt, o);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_TRUE(held.back()->Send("GET /take HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  ASSERT_TRUE(WorkersWithin([&] { return taken == 4; }));
  RawConn k(srv->Port());
  ASSERT_TRUE(k.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = k.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
  EXPECT_LE(srv->WorkerThreads(), 2);
  gate.Open();
}

// Voluntary context switches of this process's threads, by thread id.
std::map<std::string, int64_t> WorkersThreadSwitches() {
  std::map<std::string, int64_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[e->d_name] = std::stoll(line.substr(24));
  }
  ::closedir(d);
  return out;
}

// A server with an idle keep-alive connection and idle workers sleeps:
// none of its threads wakes on a timer.
TEST(ServerWorkers, IdleServerDoesNotWake) {
  auto earlier = WorkersThreadSwitches();  // threads that are not the server's
  Router rt;
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  auto srv = StartWorkersServer(rt);
  RawConn k(srv->Port());
  ASSERT_TRUE(k.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(k.Read());
  std::this_thread::sleep_for(300ms);  // the worker's keep-alive wait ends
  auto before = WorkersThreadSwitches();
  std::this_thread::sleep_for(1s);
  auto after = WorkersThreadSwitches();
  int64_t woke = 0;
  int server_threads = 0;
  for (const auto& [tid, n] : after) {
    if (earlier.contains(tid)) continue;
    server_threads++;
    woke += n - (before.contains(tid) ? before[tid] : 0);
  }
  EXPECT_GT(server_threads, 0);
  // A watchdog ticking every 25 ms would add 40.
  EXPECT_LE(woke, 2);
}

}  // namespace
}  // namespace tavmo::http
